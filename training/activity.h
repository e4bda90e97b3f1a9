#pragma once
// What the network's computed layers did in its latest pass or step, read
// from the values the engine leaves in its buffers after every pass and step:
// nothing is computed again for it.

#include <cstdint>
#include <vector>

#include "training/stopwatch.h"

class NeuralNetwork;

struct LayerActivity {
    int layer = -1;
    std::vector<float> values;  // in neuron order
    // From a training step: the mean absolute change of the layer's weights
    // and biases (see NeuralNetwork::lastMeanUpdate).
    bool hasUpdate = false;
    double meanUpdate = 0.0;
};

struct NetworkActivity {
    std::vector<LayerActivity> layers;  // the layers with sources, in list order
    Clock::time_point readAt{};         // the clock's epoch when nothing was read
};

// How often a running training reads it at most: the window shows it at
// the rate it redraws its live figures.
constexpr double kActivitySeconds = 0.25;

// Read under the caller's hold of the network's lock, right after the pass
// or step. `meanUpdates` (one per layer, or empty for a forward pass) are
// the step's.
NetworkActivity ReadActivity(const NeuralNetwork& nn, const std::vector<double>& meanUpdates);

// The step's mean absolute update of each layer (0 for input layers), at
// the rate it was given.
std::vector<double> MeanUpdates(const NeuralNetwork& nn, double lr);
