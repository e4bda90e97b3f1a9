#pragma once
// The one global application state `ui` and the global size settings.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Ondari/core.h"
#include "data/dataset.h"
#include "editor/node_editor.h"
#include "training/evaluation.h"
#include "training/loss_history.h"

extern int32_t UI_CONTEXT;
extern int32_t UI_EMBED;
extern int32_t UI_VOCAB;
extern int32_t MAX_RESPONSE_TOKENS;

struct ChatMessage {
    std::string role;
    std::string content;
};

struct ChatSession {
    std::string name;
    std::vector<ChatMessage> messages;
    int32_t id;
    ChatSession(int id_, const std::string& name_) : name(name_), id(id_) {}
};

struct UIState {
    std::vector<ChatSession> chats;
    int32_t activeChat = 0;
    char inputBuf[512] = {};
    bool scrollChat = true;
    TrainStatus lastStatus;
    std::mutex mtx;
    // Shared with the training thread: written by the UI, read by the task.
    std::atomic<float> lr{0.01f};
    std::atomic<int32_t> epochs{10};
    int32_t doneEpochs = 0;
    double tokensPerSecond = 0.0;
    double generationTokensPerSecond = 0.0;
    int32_t totalTokensTrained = 0;
    std::chrono::steady_clock::time_point trainingStartTime{};
    char dsBuf[524288] = {};
    std::vector<TrainingSample> parsedSamples;
    bool datasetLoaded = false;
    std::atomic<bool> training{false};
    std::atomic<bool> stop{false};
    std::vector<LayerStructure_t> layers;
    NodeEditor::GraphState graph;
    std::string architectureText;
    char archFilePath[256] = "architecture.txt";
    char datasetFilePath[256] = "dataset.txt";

    // Serialises every pass of the one network between the training thread
    // and chat replies on the UI thread: held around each train/feedForward.
    std::mutex engineMtx;
    // The error that ended the last training run, "" when it ended normally.
    // Guarded by mtx.
    std::string trainingError;
    // True from START (or "Evaluate") until the background thread has done
    // its last access to shared state, so that shutdown knows when the
    // network may go. One such thread runs at a time.
    std::atomic<bool> workerRunning{false};

    // Names the next chat made by "+ New Chat" when not empty.
    char newChatName[64] = {};
    // Why the last "Load Dataset from File" failed, "" after a success.
    std::string datasetLoadError;
    // The curve of the current or last training run. Guarded by mtx.
    LossHistory lossHistory;
    // "Evaluate": whether it runs, the samples done, and the figures of the
    // last one (or why it failed). Guarded by mtx.
    bool evaluating = false;
    int evaluationDone = 0;
    int evaluationTotal = 0;
    Evaluation evaluation;
    std::string evaluationError;
    // The trained weights' file for "Save Weights" and "Load Weights"; a
    // relative path is taken in the folder of archFilePath.
    char weightsFilePath[256] = "weights.bin";
};

extern UIState ui;

// A background thread trains or evaluates the network: whatever it reads
// (the network, the samples, the layers, the sizes) stays as it is.
inline bool NetworkInUse() { return ui.training || ui.workerRunning; }

// The start of the message that says why a control is off while the network
// is in use: what the user can do about it.
inline const char* FreeTheNetworkFirst() { return ui.training ? "Stop training" : "Wait for the evaluation"; }
