#pragma once
// The objects that main owns for the life of the process, and the steps of
// the frame that the shell's panels provide. Kept free of any GLFW/OpenGL
// call so that tests can drive whole frames without a window.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Ondari/core.h"
#include "Ondari/token/token.h"
#include "training/guarded_network.h"
#include "training/trainer.h"

struct App {
    Tokenizer& tok;
    Embedder& emb;
    std::unique_ptr<NeuralNetwork> nn;
    int32_t lastContext = 0;
    int32_t lastEmbed = 0;
    int32_t lastVocab = 0;

    App(Tokenizer& t, Embedder& e) : tok(t), emb(e) {}
};

// The network with its lock, to pass down; app.nn must exist.
GuardedNetwork Network(App& app);

// Start-up steps 6 to 11 (default layers and graph, the chats, network,
// architecture file, size copies). tok and emb already exist. When the engine
// can build no network here (EngineUnavailable, as without its shader), the
// studio cannot run: the process ends with status 1 after "ERROR: " and the
// engine's reason on standard error.
void StartUp(App& app);
// Everything between ImGui::NewFrame and ImGui::Render.
void DrawFrame(App& app);
// Stops a running training or evaluation and waits for its thread, then
// destroys the network.
void ShutDown(App& app);
// Runs a training or an evaluation of the current network on ui.parsedSamples
// on the background thread, once the previous one has ended.
void StartWorker(App& app, Activity activity);

// The training thread's body: trains nn on the job that ui.trainer was
// started with.
void TrainTask(NeuralNetwork* nn, Tokenizer* tk, Embedder* eb);

// Replaces the network by one built from ui.layers. When the new network
// cannot be built, rebuilds from `fallback` (the list that worked before)
// and returns the reason; returns "" on success. An EngineUnavailable is
// such a failure too, unless the caller asks for it to be thrown on.
enum class IfEngineUnavailable { Report, Throw };
std::string RebuildNetwork(App& app, const std::vector<LayerStructure_t>& fallback,
                           IfEngineUnavailable ifEngineUnavailable = IfEngineUnavailable::Report);

// File menu and Architecture tab, the start-up architecture load and the
// size refresh that follows the Training tab's size fields.
void DrawFileMenu(App& app);
void DrawArchitectureTab(App& app);
void LoadArchitectureAtStartUp(App& app);
void RefreshSizesIfChanged(App& app);

// Status line, Training tab and Dataset tab.
void DrawStatusLine(const TrainerReport& report);
void DrawTrainingTab(App& app, const TrainerReport& report);
void DrawDatasetTab(App& app);

// The Training tab's loss chart and its "Evaluate" section.
void DrawLossChart(const TrainerReport& report);
void DrawEvaluation(App& app, const TrainerReport& report);

// Chat column. The chats are kept in chats.txt in the working folder: read
// at start-up (when it cannot be read it is left alone and nothing is saved
// in this run), written after every change and at shut-down.
void DrawChatPanel(App& app);
void LoadChatsAtStartUp(App& app);
void SaveChats();
