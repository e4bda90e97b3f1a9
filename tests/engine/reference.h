#pragma once
// Plain C++ version of the compute shader's arithmetic, in double precision,
// for checking the GPU results of small and default-sized networks. It reads
// the network's own layout, so that it checks the arithmetic, not the layout.

#include <cmath>
#include <cstdint>
#include <vector>

#include "Ondari/core.h"

struct ReferenceNet {
    std::vector<LayerStructure_t> layers;
    NetworkLayout layout;
    std::vector<double> W, B, O, E;

    // Copies the layout and the host copies of the parameters.
    explicit ReferenceNet(const NeuralNetwork& nn)
        : layers(nn.layers()),
          layout(nn.layout()),
          W(nn.getWeights().begin(), nn.getWeights().end()),
          B(nn.getBiases().begin(), nn.getBiases().end()),
          O(static_cast<size_t>(layout.values), 0.0),
          E(O.size(), 0.0) {}

    int size(size_t i) const { return layers[i].size; }
    int totalIn(size_t i) const { return static_cast<int>(layout.layers[i].inputWidth); }
    size_t first(size_t i) const { return static_cast<size_t>(layout.layers[i].firstValue); }
    size_t window(size_t i) const { return static_cast<size_t>(layout.layers[i].windowStart); }
    bool isInput(size_t i) const { return layout.layers[i].isInput; }

    void stage(const NetworkInput& inputs) {
        for (const auto& [layer, values] : inputs)
            for (size_t k = 0; k < values.size() && k < static_cast<size_t>(size(layer)); ++k)
                O[first(layer) + k] = static_cast<float>(values[k]);
    }

    double& weight(size_t i, int j, int k) {
        return W[static_cast<size_t>(layout.layers[i].firstWeight) + static_cast<size_t>(j) * totalIn(i) + k];
    }
    double& bias(size_t i, int j) { return B[static_cast<size_t>(layout.layers[i].firstBias) + j]; }
    double input(size_t i, int k) const { return O[window(i) + k]; }

    void forwardLayer(size_t i) {
        const int n = size(i), in = totalIn(i);
        std::vector<double> z(n);
        for (int j = 0; j < n; ++j) {
            double s = bias(i, j);
            for (int k = 0; k < in; ++k) s += weight(i, j, k) * input(i, k);
            z[j] = s;
        }
        const Activation a = layout.layers[i].activation;
        double m = -INFINITY, sum = 0.0;
        for (double v : z) m = std::max(m, v);
        for (double v : z) sum += std::exp(v - m);
        for (int j = 0; j < n; ++j)
            O[first(i) + j] = a == Activation::Softmax ? std::exp(z[j] - m) / sum : Apply(a, z[j]);
    }

    // What a hidden layer's activation makes of score z.
    static double Apply(Activation a, double z) {
        switch (a) {
            case Activation::ReLU: return z > 0.0 ? z : 0.0;
            case Activation::Sigmoid: return 1.0 / (1.0 + std::exp(-z));
            case Activation::Linear: return z;
            default: return std::tanh(z);
        }
    }

    // Its derivative, from the value y it gave.
    static double Slope(Activation a, double y) {
        switch (a) {
            case Activation::ReLU: return y > 0.0 ? 1.0 : 0.0;
            case Activation::Sigmoid: return y * (1.0 - y);
            case Activation::Linear: return 1.0;
            default: return 1.0 - y * y;
        }
    }

    // The activation of the layer that holds value v.
    Activation ActivationAt(size_t v) const {
        size_t layer = 0;
        while (layer + 1 < layers.size() && first(layer + 1) <= v) ++layer;
        return layout.layers[layer].activation;
    }

    std::vector<double> forward(const NetworkInput& inputs) {
        stage(inputs);
        for (size_t i = 0; i < layers.size(); ++i)
            if (!isInput(i)) forwardLayer(i);
        return output();
    }

    std::vector<double> output() const {
        const size_t last = layers.size() - 1;
        return std::vector<double>(O.begin() + first(last), O.begin() + first(last) + size(last));
    }

    void backwardLayer(size_t i) {
        const int n = size(i), in = totalIn(i);
        for (int k = 0; k < in; ++k) {
            double s = 0.0;
            for (int j = 0; j < n; ++j) s += weight(i, j, k) * E[first(i) + j];
            const size_t v = window(i) + k;
            E[v] = Slope(ActivationAt(v), O[v]) * s;
        }
    }

    void updateLayer(size_t i, double lr) {
        const int n = size(i), in = totalIn(i);
        for (int j = 0; j < n; ++j) {
            const double g = lr * E[first(i) + j];
            for (int k = 0; k < in; ++k) weight(i, j, k) -= g * input(i, k);
            bias(i, j) -= g;
        }
    }

    // The mean absolute change the last step gave layer i's weights and
    // biases: lr * sum|e| * (sum|x| + 1) / (n * (m + 1)), which shows its
    // errors however small they are next to its weights.
    double meanUpdate(size_t i, double lr) const {
        const int n = size(i), in = totalIn(i);
        double errors = 0.0, values = 0.0;
        for (int j = 0; j < n; ++j) errors += std::fabs(E[first(i) + j]);
        for (int k = 0; k < in; ++k) values += std::fabs(input(i, k));
        return std::fabs(static_cast<float>(lr)) * errors * (values + 1.0) / (double(n) * double(in + 1));
    }

    // One training step; returns the outputs of its forward phase.
    std::vector<double> train(const NetworkInput& inputs, const std::vector<double>& target, double lr) {
        const std::vector<double> out = forward(inputs);
        const size_t last = layers.size() - 1;
        for (int j = 0; j < size(last); ++j) E[first(last) + j] = out[j] - target[j];
        for (size_t i = layers.size(); i-- > 0;)
            if (!isInput(i)) backwardLayer(i);
        for (size_t i = 0; i < layers.size(); ++i)
            if (!isInput(i)) updateLayer(i, static_cast<float>(lr));
        return out;
    }
};
