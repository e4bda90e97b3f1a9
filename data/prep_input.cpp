#include "data/prep_input.h"

#include <algorithm>

#include "Ondari/token/token.h"
#include "data/settings.h"

namespace {

// The values of one input layer: `windowLength` token slots taken from
// `first` onward, real tokens first, then zero slots.
std::vector<double> LayerWindow(const std::vector<int>& toks, const Embedder& emb, int first, int windowLength) {
    std::vector<double> values;
    values.reserve(static_cast<size_t>(UI_CONTEXT) * static_cast<size_t>(UI_EMBED));
    const int n = static_cast<int>(toks.size());
    int taken = 0;
    for (int j = first; j < n && taken < windowLength; ++j, ++taken) {
        const std::vector<double> row = emb.get(toks[j]);
        values.insert(values.end(), row.begin(), row.end());
    }
    for (; taken < windowLength; ++taken) values.insert(values.end(), static_cast<size_t>(UI_EMBED), 0.0);
    return values;
}

}  // namespace

NetworkInput PrepInput(const std::vector<LayerStructure_t>& layers, const std::vector<int>& toks, const Embedder& emb) {
    NetworkInput inputs;
    const int n = static_cast<int>(toks.size());
    for (size_t i = 0; i < layers.size(); ++i) {
        const LayerStructure_t& layer = layers[i];
        if (!layer.sources.empty()) continue;
        // A branched input sees half the context: branch 1 the newer half,
        // any other branch the older half.
        const int windowLength = layer.branch == -1 ? UI_CONTEXT : UI_CONTEXT / 2;
        const int shift = layer.branch == 1 ? UI_CONTEXT / 2 : 0;
        const int first = std::max(0, n - UI_CONTEXT + shift);
        inputs[static_cast<int>(i)] = LayerWindow(toks, emb, first, windowLength);
    }
    return inputs;
}

void AppendToContext(std::vector<int>& context, int id) {
    context.push_back(id);
    if (static_cast<int>(context.size()) > UI_CONTEXT) context.erase(context.begin());
}
