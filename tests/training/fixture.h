#pragma once
// A tiny network over the first ids of the vocabulary, a trainer of its own,
// and the settings its jobs get.

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "Ondari/core.h"
#include "Ondari/token/token.h"
#include "data/dataset.h"
#include "data/guarded_network.h"
#include "data/settings.h"
#include "training/train_task.h"
#include "training/trainer.h"

class TinyNetworkTest : public ::testing::Test {
protected:
    // Ids 0 to 11 have outputs: "[EOS]" ... " " (4) ... "как" (8), "дела" (9), "?" (10), "Привет" (11).
    static constexpr int kOutputs = 12;

    void SetUp() override {
        settings.UI_CONTEXT = 4;
        settings.UI_EMBED = 2;
        settings.UI_VOCAB = kOutputs;
        settings.MAX_RESPONSE_TOKENS = 128;
        settings.epochs = 1;
        UseLayers(6, kOutputs);
    }
    void TearDown() override {
        trainer.RequestStop();
        trainer.Wait();
    }

    void UseLayers(int hidden, int outputs) {
        layers = {LayerStructure_t(settings.UI_CONTEXT * settings.UI_EMBED, {}), LayerStructure_t(hidden, {0}),
                  LayerStructure_t(outputs, {1})};
    }

    // A window and hidden layer big enough to learn a few short dialogues.
    void UseLearningNetwork() {
        settings.UI_CONTEXT = 8;
        settings.UI_EMBED = 4;
        emb = Embedder(kOutputs, settings.UI_EMBED);
        UseLayers(32, kOutputs);
        settings.lr = 0.05f;
    }

    // Networks made with the same seed start from the same weights.
    std::unique_ptr<NeuralNetwork> MakeNetwork(unsigned seed = 1) {
        std::srand(seed);
        return std::make_unique<NeuralNetwork>(layers.data(), static_cast<int>(layers.size()), true);
    }

    GuardedNetwork Guarded(NeuralNetwork& nn) { return {nn, passLock}; }

    // A training run of `samples` with `settings` on the background thread, as START starts it.
    void StartTraining(NeuralNetwork& nn) {
        trainer.Start(Activity::Training, TrainingJob{samples, layers, settings},
                      [this, &nn] { RunTraining(trainer, Guarded(nn), tok, emb); });
    }
    // The same, waited for.
    void Train(NeuralNetwork& nn) {
        StartTraining(nn);
        trainer.Wait();
    }

    Tokenizer tok;
    Embedder emb{kOutputs, 2};
    std::vector<LayerStructure_t> layers;
    std::vector<TrainingSample> samples;
    Settings settings;
    std::mutex passLock;
    Trainer trainer;
};
