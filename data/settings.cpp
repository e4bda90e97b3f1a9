#include "data/settings.h"

int32_t UI_CONTEXT = 512;
int32_t UI_EMBED = 128;
int32_t UI_VOCAB = 300;
int32_t MAX_RESPONSE_TOKENS = 128;

namespace {

constexpr int32_t kDefaultHiddenSize = 512;

}  // namespace

std::vector<LayerStructure_t> DefaultLayerList() {
    std::vector<LayerStructure_t> layers;
    layers.emplace_back(UI_CONTEXT * UI_EMBED, std::vector<int32_t>{});
    layers.emplace_back(kDefaultHiddenSize, std::vector<int32_t>{0});
    layers.emplace_back(UI_VOCAB, std::vector<int32_t>{1});
    layers[0].branch = -1;
    return layers;
}
