#pragma once
// Plain C++ version of the compute shader's arithmetic, in double precision,
// for checking the GPU results of small and default-sized networks.

#include <cmath>
#include <cstdint>
#include <vector>

#include "Ondari/core.h"

struct ReferenceNet {
    std::vector<int32_t> sizes;
    std::vector<std::vector<int32_t>> sources;
    std::vector<uint32_t> wOff, bOff, oOff;
    std::vector<double> W, B, O, E;

    // Copies the layout and the host copies of the parameters.
    explicit ReferenceNet(const NeuralNetwork& nn)
        : sizes(nn.getSizes()),
          sources(nn.getLayerSources()),
          wOff(nn.getWeightOffsets()),
          bOff(nn.getBiasOffsets()),
          oOff(nn.getValueOffsets()),
          W(nn.getWeights().begin(), nn.getWeights().end()),
          B(nn.getBiases().begin(), nn.getBiases().end()),
          O(oOff.back() + sizes.back(), 0.0),
          E(O.size(), 0.0) {}

    int totalIn(size_t i) const {
        int n = 0;
        for (int32_t s : sources[i]) n += sizes[s];
        return n;
    }

    void stage(const NetworkInput& inputs) {
        for (const auto& [layer, values] : inputs)
            for (size_t k = 0; k < values.size() && k < static_cast<size_t>(sizes[layer]); ++k)
                O[oOff[layer] + k] = static_cast<float>(values[k]);
    }

    double weight(size_t i, int j, int k) const { return W[wOff[i] + static_cast<size_t>(j) * totalIn(i) + k]; }
    double input(size_t i, int k) const { return O[oOff[sources[i][0]] + k]; }

    void forwardLayer(size_t i) {
        const int n = sizes[i], in = totalIn(i);
        std::vector<double> z(n);
        for (int j = 0; j < n; ++j) {
            double s = B[bOff[i] + j];
            for (int k = 0; k < in; ++k) s += weight(i, j, k) * input(i, k);
            z[j] = s;
        }
        const bool isOutput = oOff[i] + n == O.size();
        double m = -INFINITY, sum = 0.0;
        for (double v : z) m = std::max(m, v);
        for (double v : z) sum += std::exp(v - m);
        for (int j = 0; j < n; ++j) O[oOff[i] + j] = isOutput ? std::exp(z[j] - m) / sum : std::tanh(z[j]);
    }

    std::vector<double> forward(const NetworkInput& inputs) {
        stage(inputs);
        for (size_t i = 0; i < sizes.size(); ++i)
            if (!sources[i].empty()) forwardLayer(i);
        return output();
    }

    std::vector<double> output() const {
        return std::vector<double>(O.begin() + oOff.back(), O.begin() + oOff.back() + sizes.back());
    }

    void backwardLayer(size_t i) {
        const int n = sizes[i], in = totalIn(i);
        const uint32_t window = oOff[sources[i][0]];
        for (int k = 0; k < in; ++k) {
            double s = 0.0;
            for (int j = 0; j < n; ++j) s += weight(i, j, k) * E[oOff[i] + j];
            const double x = O[window + k];
            E[window + k] = (1.0 - x * x) * s;
        }
    }

    void updateLayer(size_t i, double lr) {
        const int n = sizes[i], in = totalIn(i);
        for (int j = 0; j < n; ++j) {
            const double g = lr * E[oOff[i] + j];
            for (int k = 0; k < in; ++k) W[wOff[i] + static_cast<size_t>(j) * in + k] -= g * input(i, k);
            B[bOff[i] + j] -= g;
        }
    }

    // The mean absolute change the last step gave layer i's weights and
    // biases: lr * sum|e| * (sum|x| + 1) / (n * (m + 1)), which shows its
    // errors however small they are next to its weights.
    double meanUpdate(size_t i, double lr) const {
        const int n = sizes[i], in = totalIn(i);
        double errors = 0.0, window = 0.0;
        for (int j = 0; j < n; ++j) errors += std::fabs(E[oOff[i] + j]);
        for (int k = 0; k < in; ++k) window += std::fabs(input(i, k));
        return std::fabs(static_cast<float>(lr)) * errors * (window + 1.0) / (double(n) * double(in + 1));
    }

    // One training step; returns the outputs of its forward phase.
    std::vector<double> train(const NetworkInput& inputs, const std::vector<double>& target, double lr) {
        const std::vector<double> out = forward(inputs);
        const size_t last = sizes.size() - 1;
        for (int j = 0; j < sizes[last]; ++j) E[oOff[last] + j] = out[j] - target[j];
        for (size_t i = sizes.size(); i-- > 0;)
            if (!sources[i].empty()) backwardLayer(i);
        for (size_t i = 0; i < sizes.size(); ++i)
            if (!sources[i].empty()) updateLayer(i, static_cast<float>(lr));
        return out;
    }
};
