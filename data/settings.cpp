/*
 * Builds the start-up layer list and makes room for a grown vocabulary, in the settings and in the
 * last layer of an existing list.
 */
#include "data/settings.h"

#include <algorithm>

namespace {

constexpr int32_t kDefaultHiddenSize = 512;

}  // namespace

std::vector<LayerStructure_t> DefaultLayerList(const Settings& settings) {
    std::vector<LayerStructure_t> layers;
    layers.emplace_back(settings.UI_CONTEXT * settings.UI_EMBED, std::vector<int32_t>{});
    layers.emplace_back(kDefaultHiddenSize, std::vector<int32_t>{0});
    layers.emplace_back(settings.UI_VOCAB, std::vector<int32_t>{1});
    layers[0].branch = -1;
    return layers;
}

Settings CoveringVocabulary(Settings settings, int32_t entries) {
    settings.UI_VOCAB = std::max(settings.UI_VOCAB, entries);
    return settings;
}

bool GrowOutputToCover(std::vector<LayerStructure_t>& layers, const Settings& settings, int32_t entries) {
    // The new size is UI_VOCAB rather than `entries`, so the settings must already cover the
    // vocabulary, as CoveringVocabulary makes them.
    if (layers.empty() || layers.back().size >= entries) return false;
    layers.back().size = settings.UI_VOCAB;
    return true;
}
