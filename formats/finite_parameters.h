#pragma once
// A NaN or an infinity in a parameter poisons every output it reaches, and
// training cannot recover from it: files that hold one are refused before
// they reach a network, with the layer it is in.

#include <cstddef>
#include <string>
#include <vector>

#include "Ondari/core.h"

// "" when every value of layer `layer`'s weights (or biases, `biases`) is
// finite, or which one is not; `values` start at index `first` of the block.
std::string NonFiniteParameterProblem(size_t layer, bool biases, const float* values, size_t count, size_t first = 0);

// The same over the parameters of a layer list as the engine lays them out,
// all weights and then all biases, one block per layer with sources in list
// order, given in pieces.
class FiniteParameterCheck {
public:
    explicit FiniteParameterCheck(const std::vector<LayerStructure_t>& layers);
    // `values` are the parameters from index `first` on.
    std::string Check(size_t first, const float* values, size_t count) const;

private:
    struct Block {
        size_t layer, start, count;
        bool biases;
    };
    std::vector<Block> blocks;  // in run order
};
