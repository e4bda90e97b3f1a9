#pragma once
// The objects that main owns for the life of the process, and the steps of
// the frame that the shell's panels provide. Kept free of any GLFW/OpenGL
// call so that tests can drive whole frames without a window.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Ondari/core.h"
#include "Ondari/token/token.h"

struct App {
    Tokenizer& tok;
    Embedder& emb;
    std::unique_ptr<NeuralNetwork> nn;
    int32_t lastContext = 0;
    int32_t lastEmbed = 0;
    int32_t lastVocab = 0;

    App(Tokenizer& t, Embedder& e) : tok(t), emb(e) {}
};

// The start-up architecture: an input of UI_CONTEXT x UI_EMBED values, 512
// hidden neurons fed by it, UI_VOCAB outputs fed by those.
std::vector<LayerStructure_t> DefaultLayerList();

// Start-up steps 6 to 11 (default layers and graph, "Chat 1", network,
// architecture file, size copies). tok and emb already exist.
void StartUp(App& app);
// Everything between ImGui::NewFrame and ImGui::Render.
void DrawFrame(App& app);
// Stops a running training or evaluation and waits for its thread, then
// destroys the network.
void ShutDown(App& app);
// Waits until the background thread has made its last write (it clears
// ui.workerRunning after everything else).
void WaitForWorkerThread();
// Runs `task` on the background thread once the previous one is gone:
// `prepare` sets the shared state the task starts from, on this thread.
using WorkerTask = void (*)(NeuralNetwork*, Tokenizer*, Embedder*);
void StartWorker(App& app, const std::function<void()>& prepare, WorkerTask task);

// Replaces the network by one built from ui.layers. When the new network
// cannot be built, rebuilds from `fallback` (the list that worked before)
// and returns the reason; returns "" on success.
std::string RebuildNetwork(App& app, const std::vector<LayerStructure_t>& fallback);

// File menu and Architecture tab, the start-up architecture load and the
// size refresh that follows the Training tab's size fields.
void DrawFileMenu(App& app);
void DrawArchitectureTab(App& app);
void LoadArchitectureAtStartUp(App& app);
void RefreshSizesIfChanged(App& app);

// Status line, Training tab and Dataset tab.
void DrawStatusLine();
void DrawTrainingTab(App& app);
void DrawDatasetTab(App& app);

// The Training tab's loss chart and its "Evaluate" section.
void DrawLossChart();
void DrawEvaluation(App& app);

// Chat column.
void DrawChatPanel(App& app);
