#pragma once
// The objects that main owns for the life of the process. Kept free of any
// GLFW/OpenGL call so that tests can drive whole frames without a window.

#include <cstdint>
#include <memory>

#include "Ondari/core.h"
#include "Ondari/token/token.h"
#include "data/guarded_network.h"
#include "shell/app_state.h"

struct App {
    // main's. They change only when words are added or removed
    // (AddWordsToVocabulary, RemoveWordsFromVocabulary), on the UI thread and
    // only while no background thread runs, so that no thread reads them
    // meanwhile.
    Tokenizer& tok;
    Embedder& emb;
    std::unique_ptr<NeuralNetwork> nn;
    // The sizes the graph and the report last followed (see RefreshSizesIfChanged).
    int32_t lastContext = 0;
    int32_t lastEmbed = 0;
    int32_t lastVocab = 0;

    App(Tokenizer& t, Embedder& e) : tok(t), emb(e) {}
};

// The network with its lock, to pass down; app.nn must exist.
inline GuardedNetwork Network(App& app) { return {*app.nn, ui.engineMtx}; }
