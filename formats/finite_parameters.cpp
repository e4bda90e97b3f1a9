/*
 * Finds the first NaN or infinity among a network's parameters and describes it by layer, kind and
 * index. The constructor works out each block's place once; Check then compares a piece of the
 * parameters with those places, so a long array can be tested in parts.
 */
#include "formats/finite_parameters.h"

#include <algorithm>
#include <cmath>

namespace {

// Expects a value already known not to be finite: what is neither NaN nor positive is taken as
// "-inf".
std::string ValueText(float value) {
    if (std::isnan(value)) return "nan";
    return value > 0 ? "inf" : "-inf";
}

size_t InputWidth(const std::vector<LayerStructure_t>& layers, size_t i) {
    size_t width = 0;
    for (int32_t s : layers[i].sources) width += static_cast<size_t>(layers[static_cast<size_t>(s)].size);
    return width;
}

}  // namespace

std::string NonFiniteParameterProblem(size_t layer, bool biases, const float* values, size_t count, size_t first) {
    const float* found = std::find_if(values, values + count, [](float v) { return !std::isfinite(v); });
    if (found == values + count) return "";
    return "layer " + std::to_string(layer) + "'s " + (biases ? "bias " : "weight ") +
           std::to_string(first + static_cast<size_t>(found - values)) + " is " + ValueText(*found) +
           ", not a finite number (a network cannot compute with it)";
}

// Layers of 4, 8 and 2, each fed by the one before, give weights at 0 (32) and 32 (16), then
// biases at 48 (8) and 56 (2). Layers without sources have no block.
FiniteParameterCheck::FiniteParameterCheck(const std::vector<LayerStructure_t>& layers) {
    size_t start = 0;
    for (const bool biases : {false, true})
        for (size_t i = 0; i < layers.size(); ++i) {
            if (layers[i].sources.empty()) continue;
            const size_t count = (biases ? 1 : InputWidth(layers, i)) * static_cast<size_t>(layers[i].size);
            blocks.push_back({i, start, count, biases});
            start += count;
        }
}

std::string FiniteParameterCheck::Check(size_t first, const float* values, size_t count) const {
    for (const Block& b : blocks) {
        // The overlap of two half-open ranges: a piece of 10 from index 30 meets a block starting
        // at 32 in 32 to 40, so reading begins at values + 2 and the block's index 0.
        const size_t from = std::max(first, b.start), to = std::min(first + count, b.start + b.count);
        if (from >= to) continue;
        const std::string problem =
            NonFiniteParameterProblem(b.layer, b.biases, values + (from - first), to - from, from - b.start);
        if (!problem.empty()) return problem;
    }
    return "";
}
