// PrepInput with random windows: random token ids (out-of-range ones too),
// small random UI_CONTEXT and UI_EMBED, an embedding table whose width may
// differ from UI_EMBED, and random layer lists with branched inputs. Every
// input layer gets one value per neuron: the embeddings of the tokens its
// window takes (cut at the layer's size), then zeros.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Ondari/token/token.h"
#include "data/prep_input.h"
#include "data/settings.h"

namespace {

// Makes a feed-forward list: layer i draws only on layers before it, and sources and
// sourceBranches grow in step. A layer without sources is an input layer, so one list can hold
// several.
std::vector<LayerStructure_t> RandomLayers(FuzzedDataProvider& in) {
    std::vector<LayerStructure_t> layers(in.ConsumeIntegralInRange<size_t>(1, 5));
    for (size_t i = 0; i < layers.size(); ++i) {
        layers[i].size = in.ConsumeIntegralInRange<int32_t>(1, 64);
        layers[i].branch = in.ConsumeIntegralInRange<int32_t>(-1, 2);
        const size_t sourceCount = i == 0 ? 0 : in.ConsumeIntegralInRange<size_t>(0, i);
        for (size_t k = 0; k < sourceCount; ++k) {
            layers[i].sources.push_back(static_cast<int32_t>(k));
            layers[i].sourceBranches.push_back(layers[k].branch);
        }
    }
    return layers;
}

// Works out the window independently of PrepInput: with context 8 and 10 tokens, branch -1 takes
// tokens 2 to 9, branch 0 takes 2 to 5 and branch 1 takes 6 to 9.
void CheckWindow(const std::vector<double>& values, const std::vector<int>& toks, const Embedder& emb,
                 const LayerStructure_t& layer, int32_t context) {
    const int n = static_cast<int>(toks.size());
    const int length = layer.branch == -1 ? context : context / 2;
    // The start stops at 0, so on short input the halves overlap: 6 tokens in a context of 8 give
    // branch 0 tokens 0 to 3 and branch 1 tokens 2 to 5.
    const int first = std::max(0, n - context + (layer.branch == 1 ? context / 2 : 0));
    const int taken = std::min(length, std::max(0, n - first));
    const size_t width = emb.matrix[0].size();
    // A layer can end inside an embedding: 4 tokens of width 3 offer 12 values, and a layer of 10
    // keeps just the first value of the last token.
    const size_t real = std::min(static_cast<size_t>(taken) * width, values.size());
    if (values.size() != static_cast<size_t>(layer.size)) std::abort();
    for (size_t k = 0; k < real; ++k)
        if (values[k] != emb.get(toks[first + static_cast<int>(k / width)])[k % width]) std::abort();
    if (std::any_of(values.begin() + real, values.end(), [](double v) { return v != 0.0; })) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    Settings settings;
    settings.UI_CONTEXT = in.ConsumeIntegralInRange<int32_t>(1, 64);
    settings.UI_EMBED = in.ConsumeIntegralInRange<int32_t>(1, 16);
    const int rows = in.ConsumeIntegralInRange<int>(1, 40);
    const int width = in.ConsumeBool() ? settings.UI_EMBED : in.ConsumeIntegralInRange<int>(1, 16);
    Embedder emb(rows, width);
    const std::vector<LayerStructure_t> layers = RandomLayers(in);

    std::vector<int> toks;
    // Each turn uses up input, so the loop ends. The narrow range reaches two ids beyond either
    // end of the table.
    while (in.remaining_bytes() > 0 && toks.size() < 256)
        toks.push_back(in.ConsumeBool() ? in.ConsumeIntegral<int>() : in.ConsumeIntegralInRange<int>(-2, rows + 1));

    const NetworkInput inputs = PrepInput(layers, toks, emb, settings.UI_CONTEXT);
    size_t inputLayers = 0;
    for (size_t i = 0; i < layers.size(); ++i) {
        if (!layers[i].sources.empty()) continue;
        ++inputLayers;
        const auto entry = inputs.find(static_cast<int>(i));
        if (entry == inputs.end()) std::abort();
        CheckWindow(entry->second, toks, emb, layers[i], settings.UI_CONTEXT);
    }
    // Each input layer was found above, so equal counts mean that no layer with sources got an
    // entry.
    if (inputs.size() != inputLayers) std::abort();
    return 0;
}
