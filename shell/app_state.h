#pragma once
// The window's state `ui`: a part per panel (`ui.chat`, `ui.dataset`, ...)
// beside what several of them share. Every field belongs to the UI thread. A
// background thread never reads `ui`: what it works on is copied into the
// trainer's job when it starts, and it shares only `trainer` and `engineMtx`,
// which guard themselves.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "data/chat_file.h"
#include "data/chats_writer.h"
#include "data/dataset.h"
#include "data/file_io.h"
#include "data/settings.h"
#include "editor/model/graph.h"
#include "editor/model/graph_history.h"
#include "editor/view/canvas.h"
#include "formats/weights_file.h"
#include "training/activity.h"
#include "training/reply.h"
#include "training/step_timer.h"
#include "training/trainer.h"

// The result line of an action: what it did, or why it failed.
struct Notice {
    std::string text;
    bool failed = false;
    double shownAt = 0.0;  // ImGui::GetTime() when it was first drawn on the status line
};

// An action that replaces the network, held while the user is asked whether
// the trained weights may go.
enum class ArchitectureAction { None, ApplyAndSave, Load, ImportOnnx, AddWords, RemoveAllWords, RemoveUnusedWords };

// A model that File > "Import ONNX" read and checked, held while the user is
// asked, so that what is imported is what was checked.
struct ModelToImport {
    std::string path;
    std::string note;  // what reading it says of it (a layer list inferred), "" mostly
    WeightsFile model;
};

// Where a request to close the window stands: it is asked about while the
// network holds training that no file keeps.
enum class Closing { No, Asking, Confirmed };

// The chat column's.
struct ChatState {
    std::vector<ChatSession> chats;
    int32_t activeChat = 0;
    char inputBuf[512] = {};
    bool inputLineCut = false;  // the last edit of the line was cut to what inputBuf holds
    bool scrollChat = true;
    char newChatName[64] = {};  // names the next "+ New Chat" when not empty
    std::string replyError;     // why the last reply failed, "" when it did not
    // False when chats.txt could not be read at start-up, or another studio
    // keeps the chats of the folder: the file is then left as it was.
    bool chatsSaved = true;
    std::string chatsNotice;  // why the chats are not kept, "" while they are
    ChatsFileWriter chatsWriter;
    uint64_t chatsWritesSeen = 0;  // the writer's writes whose result chatsNotice follows
    // Held while this studio keeps the chats of its folder, so that a second
    // studio there learns that it cannot.
    FolderLock chatsFolderLock;
    // The row whose context menu asked to rename or delete it; -1 for none.
    int32_t renamingChat = -1;
    char renameBuf[64] = {};
    int32_t deletingChat = -1;
    double generationTokensPerSecond = 0.0;
    // How replies choose their words. A seed of 0 asks for a new one for
    // each drawn reply, which the reply then shows.
    Sampling sampling;
    bool tintReplies = false;  // each reply token coloured by its probability
};

// The dataset's text and samples.
struct DatasetState {
    char dsBuf[524288] = {};
    std::vector<TrainingSample> parsedSamples;
    bool loaded = false;
    char filePath[256] = "dataset.txt";
    std::string loadError;         // why the last "Load Dataset from File" failed, "" after a success
    size_t replacedSequences = 0;  // invalid UTF-8 sequences the last loaded file held
    size_t linesOutside = 0;       // lines of the samples' text that no sample holds
    // The samples came from the whole file, but dsBuf holds only its first
    // shownBytes (the buffer's size, or a zero byte, ended the copy).
    bool shownInPart = false;
    size_t shownBytes = 0;
};

// The user's own words beside the samples.
struct VocabularyState {
    // The words of the samples as last parsed that are not in the vocabulary,
    // in order of first appearance.
    std::vector<std::string> wordsNotInVocabulary;
    // The added words whose ids those samples do not hold, in id order.
    std::vector<std::string> unusedAddedWords;
    std::string notice;  // why vocabulary.txt was refused or not written, "" when it was not
    // True when vocabulary.txt was refused at start-up: it is then left as it was.
    bool fileRefused = false;
};

// The layer list, its graph and its file.
struct ArchitectureState {
    std::vector<LayerStructure_t> layers;
    NodeEditor::GraphState graph;
    // Beside the graph: what its check found, its edits that can be undone,
    // and how the canvas shows it and is being used.
    NodeEditor::GraphCheck graphCheck;
    NodeEditor::GraphHistory graphHistory;
    NodeEditor::CanvasState canvas;
    std::string text;
    char filePath[256] = "architecture.txt";
    // The node positions that the layout file beside it holds.
    std::vector<ImVec2> keptLayout;
    std::string notice;  // why the last architecture action fell short, "" after a clean one
    // The architecture file does not hold the layer list (an imported
    // model's, or one whose saving failed): the node layout beside the file
    // is then not the graph's.
    bool layersUnsaved = false;
    // The graph's problem as the report last named it.
    int32_t reportedProblemNode = -1;
    std::string reportedProblemText;
    ArchitectureAction confirmingAction = ArchitectureAction::None;
    std::optional<ModelToImport> modelToImport;
};

// The weights and ONNX files' fields and the last result of their actions.
struct WeightsState {
    // A relative path is taken in the architecture file's folder.
    char filePath[256] = "weights.bin";
    char onnxFilePath[256] = "model.onnx";  // beside the weights, in the same way
    Notice notice;
};

// The Training tab's own.
struct TrainingTabState {
    // Why the last START did not start, and networkVersion then: a network
    // rebuilt since may have what it lacked.
    std::string startRefusal;
    int32_t startRefusalVersion = 0;
    // The last START was refused for words that are not in the vocabulary;
    // the refusal shows while any of them is missing.
    bool startRefusedForWords = false;
};

struct UIState {
    ChatState chat;

    // The Training tab's settings. A job on the background thread gets a
    // copy when it starts; a running training follows a changed rate and
    // epoch count through the trainer (Trainer::SetLearningRate).
    Settings settings;
    // The kept settings' file as last read or written, so that an unchanged
    // frame writes nothing.
    std::string keptSettingsText;

    DatasetState dataset;
    VocabularyState vocabulary;
    ArchitectureState architecture;
    WeightsState weights;
    TrainingTabState training;

    Notice statusNotice;  // the last file or network action's result, on the status line for a few seconds
    // The network has trained since it was built or its weights were last
    // saved or loaded: replacing it would lose what it learned.
    bool trainedSinceWeightsKept = false;
    Closing closing = Closing::No;
    bool quitChosen = false;       // File > "Quit" or Ctrl+Q, since the frame loop last asked
    std::string closeSaveFailure;  // why "Save" in the close question failed, "" otherwise
    // Counts the changes of the network's parameters (built, loaded, trained)
    // so that the figures measured before the last one can say so.
    int32_t networkVersion = 0;
    int32_t evaluatedVersion = 0;  // networkVersion when the last evaluation started
    int32_t trainedVersion = 0;    // networkVersion as the last training started it
    int32_t trainedOutputs = 0;    // the Output layer's units in that training
    // The "Validation %" that the last training and the last evaluation
    // parted the samples by.
    int32_t trainedValidationPercent = 0;
    int32_t evaluatedValidationPercent = 0;

    // Serialises the passes of the network that main owns; passed down with
    // it wherever it goes (see GuardedNetwork). Declared before the trainer,
    // so that it outlives a thread the trainer's destructor waits for.
    std::mutex engineMtx;
    // Training and evaluation on the background thread.
    Trainer trainer;

    // One training step's time on this device, measured once per network
    // built (networkBuilds counts them; timedNetworkBuild is the one the
    // timer measured or measures), on a thread of its own.
    StepTimer stepTimer;
    int32_t networkBuilds = 0;
    int32_t timedNetworkBuild = 0;
    // When the current network was built: activity read before it is the old one's.
    Clock::time_point networkBuiltAt{};
    // The layers' activity in the last chat reply's last pass.
    NetworkActivity chatActivity;
};

extern UIState ui;

inline void NoteNetworkChanged() { ++ui.networkVersion; }

// The last run's figures (learned replies, cross-entropy, the outcome, the
// charts) describe a network that was rebuilt or given other weights since.
inline bool RunWasOnAnEarlierNetwork(const TrainerReport& report) {
    return report.epochsRun > 0 && ui.trainedVersion != ui.networkVersion;
}

// A background thread trains or evaluates the network: whatever it reads
// (the network, the sizes) stays as it is.
inline bool NetworkInUse() { return ui.trainer.Busy(); }

// The start of the message that says why a control is off while the network
// is in use: what the user can do about it.
inline const char* FreeTheNetworkFirst() { return ui.trainer.Training() ? "Stop training" : "Wait for the evaluation"; }
