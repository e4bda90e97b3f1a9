#pragma once
// The settings that the window's Training tab edits. The window owns the one
// record that the tab edits; everything below it receives a copy, or the few
// numbers it needs, so that a background job keeps the values it started with
// while the user edits the tab.

#include <cstdint>
#include <vector>

#include "Ondari/core.h"

struct Settings {
    int32_t UI_CONTEXT = 512;           // tokens in the window given to the network
    int32_t UI_EMBED = 128;             // values per token
    int32_t UI_VOCAB = 300;             // embedding rows and outputs
    int32_t MAX_RESPONSE_TOKENS = 128;  // tokens generated for one reply at most
    float lr = 0.01f;                   // learning rate of a training step
    int32_t epochs = 10;                // epochs of a training run
    int32_t validationPercent = 0;      // the share of the samples that training holds out (data/held_out.h)
};

// The start-up architecture: an input of UI_CONTEXT x UI_EMBED values, 512
// hidden neurons fed by it, UI_VOCAB outputs fed by those.
std::vector<LayerStructure_t> DefaultLayerList(const Settings& settings);

// `settings` with UI_VOCAB raised to a vocabulary of `entries` where it is
// smaller, so that the output layer and the embedding table have a place for
// every id.
Settings CoveringVocabulary(Settings settings, int32_t entries);

// Raises the last layer of `layers` to settings.UI_VOCAB units when it has
// fewer than a vocabulary of `entries` (a list written before words were
// added); returns whether it did.
bool GrowOutputToCover(std::vector<LayerStructure_t>& layers, const Settings& settings, int32_t entries);
