#pragma once
// Shared helpers of the engine tests: layer lists, inputs, comparisons.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "Ondari/core.h"

inline std::vector<LayerStructure_t> Layers(const std::vector<std::pair<int32_t, std::vector<int32_t>>>& shape) {
    std::vector<LayerStructure_t> layers;
    for (const auto& [size, sources] : shape) layers.emplace_back(size, sources);
    return layers;
}

inline std::vector<LayerStructure_t> DefaultLayers() { return Layers({{65536, {}}, {512, {0}}, {300, {1}}}); }

// Values in [-1, 1] with about zeroShare of them exactly 0, scattered.
inline std::vector<double> RandomValues(size_t n, unsigned seed, double zeroShare = 0.3) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> value(-1.0, 1.0), pick(0.0, 1.0);
    std::vector<double> v(n);
    for (double& x : v) x = pick(gen) < zeroShare ? 0.0 : value(gen);
    return v;
}

// Random values with zero runs: [n/16, n/4) and everything past 3n/5 are 0.
inline std::vector<double> ValuesWithZeroRuns(size_t n, unsigned seed) {
    std::vector<double> v = RandomValues(n, seed, 0.0);
    for (size_t k = 0; k < n; ++k)
        if ((k >= n / 16 && k < n / 4) || k >= 3 * n / 5) v[k] = 0.0;
    return v;
}

// Random values for every input layer of the list.
inline NetworkInput RandomInputs(const std::vector<LayerStructure_t>& layers, unsigned seed) {
    NetworkInput inputs;
    for (size_t i = 0; i < layers.size(); ++i)
        if (layers[i].sources.empty()) inputs[static_cast<int>(i)] = RandomValues(layers[i].size, seed + 7 * i);
    return inputs;
}

inline std::vector<double> OneHot(size_t n, size_t hot) {
    std::vector<double> t(n, 0.0);
    t[hot] = 1.0;
    return t;
}

inline double Mse(const std::vector<double>& out, const std::vector<double>& target) {
    double s = 0.0;
    for (size_t k = 0; k < out.size(); ++k) s += (target[k] - out[k]) * (target[k] - out[k]);
    return s / out.size();
}

// Element-wise |a - b| <= tol, reporting the first and the number of misses
// rather than one failure per element of a large array.
template <typename A, typename B>
::testing::AssertionResult AllNear(const A& a, const B& b, double tol) {
    if (a.size() != b.size())
        return ::testing::AssertionFailure() << "sizes differ: " << a.size() << " vs " << b.size();
    size_t misses = 0, first = 0;
    for (size_t i = 0; i < a.size(); ++i)
        if (!(std::fabs(double(a[i]) - double(b[i])) <= tol) && misses++ == 0) first = i;
    if (misses == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << misses << " of " << a.size() << " elements differ by more than " << tol
                                         << "; first at " << first << ": " << double(a[first]) << " vs "
                                         << double(b[first]);
}
