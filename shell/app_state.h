#pragma once
// The window's state `ui`. Every field belongs to the UI thread. A background
// thread never reads `ui`: what it works on is copied into the trainer's job
// when it starts, and it shares only `trainer` and `engineMtx`, which guard
// themselves.

#include <mutex>
#include <string>
#include <vector>

#include "data/dataset.h"
#include "data/settings.h"
#include "editor/model/graph.h"
#include "training/trainer.h"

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

// The result line of the last weights action: what it did, or why it failed.
struct Notice {
    std::string text;
    bool failed = false;
};

struct UIState {
    // Chat column.
    std::vector<ChatSession> chats;
    int32_t activeChat = 0;
    char inputBuf[512] = {};
    bool scrollChat = true;
    char newChatName[64] = {};       // names the next "+ New Chat" when not empty
    std::string replyError;          // why the last reply failed, "" when it did not
    double generationTokensPerSecond = 0.0;

    // Dataset.
    char dsBuf[524288] = {};
    std::vector<TrainingSample> parsedSamples;
    bool datasetLoaded = false;
    char datasetFilePath[256] = "dataset.txt";
    std::string datasetLoadError;  // why the last "Load Dataset from File" failed, "" after a success

    // Architecture and weights.
    std::vector<LayerStructure_t> layers;
    NodeEditor::GraphState graph;
    std::string architectureText;
    char archFilePath[256] = "architecture.txt";
    std::string architectureNotice;  // why the last architecture action fell short, "" after a clean one
    // The graph's problem as the report last named it.
    int32_t reportedProblemNode = -1;
    std::string reportedProblemText;
    // A relative path is taken in the folder of archFilePath.
    char weightsFilePath[256] = "weights.bin";
    Notice weightsNotice;

    // Serialises the passes of the network that main owns; passed down with
    // it wherever it goes (see GuardedNetwork). Declared before the trainer,
    // so that it outlives a thread the trainer's destructor waits for.
    std::mutex engineMtx;
    // Training and evaluation on the background thread.
    Trainer trainer;
};

extern UIState ui;

// A background thread trains or evaluates the network: whatever it reads
// (the network, the sizes) stays as it is.
inline bool NetworkInUse() { return ui.trainer.Busy(); }

// The start of the message that says why a control is off while the network
// is in use: what the user can do about it.
inline const char* FreeTheNetworkFirst() { return ui.trainer.Training() ? "Stop training" : "Wait for the evaluation"; }
