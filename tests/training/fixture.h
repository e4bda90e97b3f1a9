#pragma once
// A tiny network over the first ids of the vocabulary, with the global
// settings and the training state of `ui` restored after each test.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <vector>

#include "Ondari/core.h"
#include "Ondari/token/token.h"
#include "shell/app_state.h"

class TinyNetworkTest : public ::testing::Test {
protected:
    // Ids 0 to 11 have outputs: "[EOS]" ... " " (4) ... "как" (8), "дела" (9), "?" (10), "Привет" (11).
    static constexpr int kOutputs = 12;

    void SetUp() override {
        saved = {UI_CONTEXT, UI_EMBED, UI_VOCAB, MAX_RESPONSE_TOKENS};
        savedLayers = ui.layers;
        savedLr = ui.lr;
        savedEpochs = ui.epochs;
        UI_CONTEXT = 4;
        UI_EMBED = 2;
        UI_VOCAB = kOutputs;
        MAX_RESPONSE_TOKENS = 128;
        UseLayers(6, kOutputs);
        ui.lr = 0.01f;
        ui.epochs = 1;
        ResetTrainingState();
    }
    void TearDown() override {
        UI_CONTEXT = saved[0];
        UI_EMBED = saved[1];
        UI_VOCAB = saved[2];
        MAX_RESPONSE_TOKENS = saved[3];
        ui.layers = savedLayers;
        ui.lr = savedLr;
        ui.epochs = savedEpochs;
        ResetTrainingState();
    }

    static void UseLayers(int hidden, int outputs) {
        ui.layers = {LayerStructure_t(UI_CONTEXT * UI_EMBED, {}), LayerStructure_t(hidden, {0}),
                     LayerStructure_t(outputs, {1})};
    }
    static void ResetTrainingState() {
        ui.parsedSamples.clear();
        ui.training = false;
        ui.stop = false;
        ui.doneEpochs = 0;
        ui.lastStatus = TrainStatus{};
        ui.totalTokensTrained = 0;
        ui.tokensPerSecond = 0.0;
        ui.trainingError.clear();
    }

    // Networks made with the same seed start from the same weights.
    static std::unique_ptr<NeuralNetwork> MakeNetwork(unsigned seed = 1) {
        std::srand(seed);
        return std::make_unique<NeuralNetwork>(ui.layers.data(), static_cast<int>(ui.layers.size()), true);
    }

    Tokenizer tok;
    Embedder emb{kOutputs, 2};

private:
    std::vector<int32_t> saved;
    std::vector<LayerStructure_t> savedLayers;
    float savedLr = 0.0f;
    int32_t savedEpochs = 0;
};
