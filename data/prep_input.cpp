#include "data/prep_input.h"

#include <algorithm>

#include "Ondari/token/token.h"

namespace {

// The values of one input layer of `layerSize` neurons: the embeddings of up
// to `windowLength` tokens taken from `first` onward, then zeros. Every value
// is written, whatever the sizes settings say since the layer was built, so
// that no value of an earlier pass stays in the layer.
std::vector<double> LayerWindow(const std::vector<int>& toks, const Embedder& emb, int first, int windowLength,
                                int32_t layerSize) {
    const size_t size = static_cast<size_t>(std::max(layerSize, 0));
    std::vector<double> values;
    values.reserve(size);
    const int n = static_cast<int>(toks.size());
    for (int j = first, taken = 0; j < n && taken < windowLength && values.size() < size; ++j, ++taken) {
        const std::vector<double> row = emb.get(toks[j]);
        values.insert(values.end(), row.begin(), row.begin() + std::min(row.size(), size - values.size()));
    }
    values.resize(size, 0.0);
    return values;
}

}  // namespace

NetworkInput PrepInput(const std::vector<LayerStructure_t>& layers, const std::vector<int>& toks, const Embedder& emb,
                       int32_t contextLength) {
    NetworkInput inputs;
    const int n = static_cast<int>(toks.size());
    for (size_t i = 0; i < layers.size(); ++i) {
        const LayerStructure_t& layer = layers[i];
        if (!layer.sources.empty()) continue;
        // A branched input sees half the context: branch 1 the newer half,
        // any other branch the older half.
        const int windowLength = layer.branch == -1 ? contextLength : contextLength / 2;
        const int shift = layer.branch == 1 ? contextLength / 2 : 0;
        const int first = std::max(0, n - contextLength + shift);
        inputs[static_cast<int>(i)] = LayerWindow(toks, emb, first, windowLength, layer.size);
    }
    return inputs;
}

void AppendToContext(std::vector<int>& context, int id, int32_t contextLength) {
    context.push_back(id);
    if (static_cast<int>(context.size()) > contextLength) context.erase(context.begin());
}
