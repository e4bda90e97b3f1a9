#include "shell/architecture_panel.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <new>

#include <imgui.h>

#include "data/vocabulary.h"
#include "editor/model/graph.h"
#include "editor/view/canvas.h"
#include "editor/view/keys.h"
#include "editor/view/palette.h"
#include "formats/weights_file.h"
#include "shell/app_state.h"
#include "shell/close_question.h"
#include "shell/dialog_buttons.h"
#include "shell/status_notice.h"
#include "shell/vocabulary_panel.h"
#include "shell/weights_panel.h"
#include "shell/worker.h"

namespace {

std::string ArchPath() { return ui.architecture.filePath; }

void RegenerateReport() {
    ui.architecture.text = NodeEditor::GenerateArchitectureText(ui.architecture.graph, ui.architecture.graphCheck,
                                                                ui.architecture.layers, ui.settings);
    ui.architecture.reportedProblemNode = ui.architecture.graphCheck.problemNode;
    ui.architecture.reportedProblemText = ui.architecture.graphCheck.problemText;
}

bool ReportNamesCurrentProblem() {
    return ui.architecture.reportedProblemNode == ui.architecture.graphCheck.problemNode &&
           ui.architecture.reportedProblemText == ui.architecture.graphCheck.problemText;
}

// Replaces the network by one built from ui.architecture.layers; the reason on failure.
std::string BuildNetwork(App& app, IfEngineUnavailable ifEngineUnavailable) {
    ui.stepTimer.Wait();
    app.nn.reset();
    try {
        app.nn = std::make_unique<NeuralNetwork>(ui.architecture.layers.data(),
                                                 static_cast<int>(ui.architecture.layers.size()), true);
        return "";
    } catch (const std::bad_alloc&) {
        return "not enough memory";
    } catch (const EngineUnavailable& e) {
        if (ifEngineUnavailable == IfEngineUnavailable::Throw) throw;
        return e.what();
    } catch (const std::exception& e) {
        return e.what();
    }
}

// ui.architecture.layers becomes `list` and the network is rebuilt from it;
// on failure the previous list and a network built from it are back. Returns
// the failure.
std::string AdoptLayers(App& app, const std::vector<LayerStructure_t>& list) {
    const std::vector<LayerStructure_t> previous = ui.architecture.layers;
    ui.architecture.layers = list;
    return RebuildNetwork(app, previous);
}

int64_t LayerWeights(const std::vector<LayerStructure_t>& list, size_t i) {
    return NodeEditor::LayerParameters(list, i) - (list[i].sources.empty() ? 0 : list[i].size);
}

// Why this device cannot hold a network of `list`, "" when it can, as the
// engine would refuse it. Asked before the user is asked to give up trained
// weights for a network that would not be built.
std::string DeviceCannotHold(const App& app, const std::vector<LayerStructure_t>& list) {
    const std::string reason = app.nn ? app.nn->deviceCannotHold(list) : "";
    return reason.empty() ? "" : "this device cannot hold it: " + reason;
}

std::string BuildFailureNotice(const std::string& reason) {
    return "Could not build the network: " + reason +
           ". The previous architecture was rebuilt instead, with fresh weights.";
}

// The Output layer has a unit per entry: added words are what can make it too large.
std::string VocabularyShare(const App& app) {
    if (ui.architecture.layers.empty() || app.tok.size() <= BUILT_IN_ENTRIES ||
        ui.architecture.layers.back().size != app.tok.size())
        return "";
    return " Its Output layer has a unit for each of the vocabulary's " + std::to_string(app.tok.size()) +
           " entries, " + std::to_string(app.tok.size() - BUILT_IN_ENTRIES) + " of them the words of \"" +
           PathBesideArchitecture(kVocabularyFileName) + "\".";
}

std::string NotLoaded(const std::string& path, const std::string& problem) {
    return "Not loaded: \"" + path + "\": " + problem + ".";
}

// Reads the file and checks the list; the reason when it cannot be used.
std::string ReadUsableLayers(const std::string& path, std::vector<LayerStructure_t>& list) {
    const std::string problem = NodeEditor::ReadUsableArchitectureFile(list, path, ui.settings);
    if (!problem.empty()) return NotLoaded(path, problem);
    return "";
}

// ReadUsableLayers, and a list that this device can hold.
std::string ReadBuildableLayers(const App& app, const std::string& path, std::vector<LayerStructure_t>& list) {
    const std::string unusable = ReadUsableLayers(path, list);
    if (!unusable.empty()) return unusable;
    const std::string tooLarge = DeviceCannotHold(app, list);
    if (!tooLarge.empty()) return NotLoaded(path, tooLarge);
    return "";
}

// The graph takes the positions of the layout file beside the architecture
// file, when they fit; else it keeps the rebuilt layout.
void TakeKeptLayout(const std::string& path) {
    NodeEditor::ApplyLayoutFile(ui.architecture.graph, ui.architecture.layers, NodeEditor::LayoutPathFor(path),
                                ui.settings);
    ui.architecture.keptLayout = NodeEditor::NodePositions(ui.architecture.graph);
}

void KeepLayout(const std::string& path) {
    const std::string layoutPath = NodeEditor::LayoutPathFor(path);
    const std::string unsaved = NodeEditor::WriteLayoutFile(ui.architecture.graph, layoutPath);
    if (unsaved.empty())
        ui.architecture.keptLayout = NodeEditor::NodePositions(ui.architecture.graph);
    else
        std::cerr << "Could not keep the node layout in " << layoutPath << ": " << unsaved << "\n";
}

// A layout the user arranged after applying is kept too, once a drag ends,
// while the graph still gives the network's layer list and the file holds it.
void KeepMovedLayout() {
    if (!ui.architecture.canvas.nodeDrags.empty() || ui.architecture.layersUnsaved ||
        !NodeEditor::CheckedListIs(ui.architecture.graphCheck, ui.architecture.layers))
        return;
    if (NodeEditor::SamePositions(ui.architecture.keptLayout, NodeEditor::NodePositions(ui.architecture.graph))) return;
    std::error_code error;
    if (!std::filesystem::is_regular_file(ArchPath(), error)) return;
    KeepLayout(ArchPath());
}

// The graph is rebuilt from the layer list, in the layout kept beside the
// architecture file at `path` when that fits.
void ShowLayersInGraph(const std::string& path) {
    // A wrong file is one undo away from the graph before it.
    ui.architecture.graphHistory.Record(ui.architecture.graph);
    NodeEditor::SyncFromConfigs(ui.architecture.graph, ui.architecture.layers, ui.settings);
    TakeKeptLayout(path);
    NodeEditor::NodesReplaced(ui.architecture.canvas);
    NodeEditor::UpdateProblemMark(ui.architecture.graph, ui.architecture.graphCheck, ui.settings);
}

// Loads the file into the layer list, the network and the graph; the notice on failure.
std::string LoadFromFile(App& app, const std::string& path) {
    std::vector<LayerStructure_t> list;
    const std::string unusable = ReadBuildableLayers(app, path, list);
    if (!unusable.empty()) return unusable;
    const std::string failure = AdoptLayers(app, list);
    if (!failure.empty()) return BuildFailureNotice(failure);
    ui.architecture.layersUnsaved = false;
    ShowLayersInGraph(path);
    return "";
}

bool ArchitectureFileHolds(const std::vector<LayerStructure_t>& list) {
    std::vector<LayerStructure_t> inFile;
    return NodeEditor::ReadArchitectureFile(inFile, ArchPath()).empty() && LayerListDifference(inFile, list).empty();
}

// Why the studio cannot build the network of a model, "" when it can: what
// a list read from the architecture file must pass too.
std::string ModelNetworkProblem(const App& app, const std::vector<LayerStructure_t>& list) {
    const std::string fault = NodeEditor::OutputFromInputFault(list, ui.settings).text;
    return fault.empty() ? DeviceCannotHold(app, list) : fault;
}

// Reads and checks the model of the ONNX File field into
// ui.architecture.modelToImport; false, with the reason shown, when it cannot
// be imported.
bool ReadModelToImport(const App& app) {
    ModelToImport read;
    std::string problem = ReadOnnxModel(app, read);
    if (problem.empty()) {
        const std::string unbuildable = ModelNetworkProblem(app, read.model.layers);
        if (!unbuildable.empty()) problem = read.path + ": " + unbuildable;
    }
    if (!problem.empty()) {
        ReportFileResult("ONNX model not imported: " + problem + ".", true);
        return false;
    }
    ui.architecture.modelToImport = std::move(read);
    return true;
}

// In pieces, as "Load Weights" writes them: the network keeps no host copy.
void WriteParameters(App& app, const WeightsFile& model) {
    Network(app).Pass([&](NeuralNetwork& nn) {
        nn.writeParameters(0, model.weights.size(), model.weights.data());
        nn.writeParameters(model.weights.size(), model.biases.size(), model.biases.data());
    });
}

std::string ImportedText(const ModelToImport& imported) {
    std::string text = "Imported ONNX model from " + imported.path;
    if (!imported.note.empty()) text += " (" + imported.note + ")";
    if (ui.architecture.layersUnsaved) text += "; its architecture is not saved in " + ArchPath();
    return text;
}

// The layer list, the network with the model's parameters, the graph and the
// report become the model's. The architecture file stays as it is: the
// graph shows the network as after an edit that is not applied yet.
void ImportModel(App& app) {
    if (!ui.architecture.modelToImport) return;
    const ModelToImport imported = std::move(*ui.architecture.modelToImport);
    ui.architecture.modelToImport.reset();
    const std::string failure = AdoptLayers(app, imported.model.layers);
    if (!failure.empty()) {
        ui.architecture.notice = BuildFailureNotice(failure);
        ReportFileResult("ONNX model not imported: " + ui.architecture.notice, true);
        return;
    }
    WriteParameters(app, imported.model);
    NoteNetworkChanged();
    ui.architecture.layersUnsaved = !ArchitectureFileHolds(ui.architecture.layers);
    ShowLayersInGraph(ArchPath());
    ui.architecture.notice.clear();
    RegenerateReport();
    ReportFileResult(ImportedText(imported), false);
}

}  // namespace

std::string RebuildNetwork(App& app, const std::vector<LayerStructure_t>& fallback,
                           IfEngineUnavailable ifEngineUnavailable) {
    // Whichever list it is built from, the network starts untrained.
    ui.trainedSinceWeightsKept = false;
    NoteNetworkChanged();
    ++ui.networkBuilds;
    ui.networkBuiltAt = Clock::now();
    const std::string reason = BuildNetwork(app, ifEngineUnavailable);
    if (reason.empty()) return "";
    ui.architecture.layers = fallback;
    const std::string fallbackReason = BuildNetwork(app, ifEngineUnavailable);
    // At start-up the fallback is the list that failed: its reason once is enough.
    if (!fallbackReason.empty() && fallbackReason != reason)
        return reason + "; the previous architecture failed too: " + fallbackReason;
    return reason;
}

void CheckEditedGraph() {
    NodeEditor::UpdateProblemMark(ui.architecture.graph, ui.architecture.graphCheck, ui.settings);
    // Empty only until the first frame: the tab shows the report from the start.
    if (!ReportNamesCurrentProblem() || ui.architecture.text.empty()) RegenerateReport();
    KeepMovedLayout();
}

namespace {

// The architecture notice when there is one, else what was done.
void PostArchitectureOutcome(const std::string& done) {
    if (ui.architecture.notice.empty())
        PostStatusNotice(done, Outcome::Done);
    else
        PostStatusNotice(ui.architecture.notice, Outcome::Failed);
}

// "" when applied, else why not; the report follows on the next frame, and a
// refused apply leaves it alone.
std::string ApplyGraph(App& app) {
    NodeEditor::UpdateProblemMark(ui.architecture.graph, ui.architecture.graphCheck, ui.settings);
    if (!ui.architecture.graphCheck.problemText.empty()) {
        const NodeEditor::Node* n = NodeEditor::ProblemNode(ui.architecture.graph, ui.architecture.graphCheck);
        const std::string where = n ? NodeEditor::NodeName(*n) + ": " : "";
        return "Not applied: " + where + ui.architecture.graphCheck.problemText + ".";
    }
    std::vector<LayerStructure_t> list;
    NodeEditor::SyncToConfigs(ui.architecture.graph, list, ui.settings);
    const std::string tooLarge = DeviceCannotHold(app, list);
    if (!tooLarge.empty()) return "Not applied: " + tooLarge + ".";
    // Built before saving, so that the file never holds a list the device could not take.
    const std::string failure = AdoptLayers(app, list);
    if (!failure.empty()) return BuildFailureNotice(failure);
    const std::string path = ArchPath();
    const std::string unsaved = NodeEditor::WriteArchitectureFile(ui.architecture.layers, path);
    ui.architecture.layersUnsaved = !unsaved.empty();
    RegenerateReport();
    if (unsaved.empty()) {
        KeepLayout(path);
        return "";
    }
    return "Could not write \"" + path + "\": " + unsaved + ". The network was rebuilt from the graph all the same.";
}

}  // namespace

void ApplyAndSaveArchitecture(App& app) {
    ui.architecture.notice = ApplyGraph(app);
    PostArchitectureOutcome("Applied the graph and saved it to " + ArchPath());
}

void LoadArchitecture(App& app) {
    ui.architecture.notice = LoadFromFile(app, ArchPath());
    if (ui.architecture.notice.empty()) RegenerateReport();
    PostArchitectureOutcome("Loaded architecture from " + ArchPath());
}

void GrowOutputToVocabulary(App& app) {
    std::vector<LayerStructure_t> list = ui.architecture.layers;
    if (!GrowOutputToCover(list, ui.settings, app.tok.size())) return;
    const std::string failure = AdoptLayers(app, list);
    if (!failure.empty()) ui.architecture.notice = BuildFailureNotice(failure);
}

void LoadArchitectureAtStartUp(App& app) {
    const std::string path = ArchPath();
    std::vector<LayerStructure_t> list;
    if (!ReadUsableLayers(path, list).empty()) return;
    const std::string tooLarge = DeviceCannotHold(app, list);
    if (!tooLarge.empty()) {
        ui.architecture.notice = NotLoaded(path, tooLarge);
        return;
    }
    const std::string failure = AdoptLayers(app, list);
    if (!failure.empty()) {
        ui.architecture.notice = BuildFailureNotice(failure);
        return;
    }
    // Whatever kept the default network from being built no longer holds.
    ui.architecture.notice.clear();
    NodeEditor::SyncFromConfigs(ui.architecture.graph, ui.architecture.layers, ui.settings);
    TakeKeptLayout(path);
    std::cout << "Loaded architecture from " << path << "\n" << std::flush;
}

std::string DefaultNetworkFailureNotice(const App& app, const std::string& reason) {
    return "Could not build the default network: " + reason + "." + VocabularyShare(app) +
           " There is no network until an architecture that the device can hold is applied or loaded.";
}

void RefreshSizesIfChanged(App& app) {
    const Settings& s = ui.settings;
    if (s.UI_CONTEXT == app.lastContext && s.UI_EMBED == app.lastEmbed && s.UI_VOCAB == app.lastVocab) return;
    app.lastContext = s.UI_CONTEXT;
    app.lastEmbed = s.UI_EMBED;
    app.lastVocab = s.UI_VOCAB;
    // The sizes that input layers must have follow the settings too.
    ui.architecture.graphCheck.checked = false;
    for (NodeEditor::Node& n : ui.architecture.graph.nodes) n.TakeFixedSize(s);
    RegenerateReport();
}

namespace {

const char* const kConfirmTitle = "Discard trained weights?";

bool RemovesWords(ArchitectureAction action) {
    return action == ArchitectureAction::RemoveAllWords || action == ArchitectureAction::RemoveUnusedWords;
}

// The same layer list, with fresh weights: the words' ids changed under the
// outputs and embedding rows that had learned them.
void RebuildForNewIds(App& app) {
    const std::string failure = RebuildNetwork(app, ui.architecture.layers);
    if (!failure.empty()) {
        ui.architecture.notice = BuildFailureNotice(failure);
        PostStatusNotice(ui.architecture.notice, Outcome::Failed);
    }
}

void Run(App& app, ArchitectureAction action) {
    if (action == ArchitectureAction::ApplyAndSave) ApplyAndSaveArchitecture(app);
    if (action == ArchitectureAction::Load) LoadArchitecture(app);
    if (action == ArchitectureAction::ImportOnnx) ImportModel(app);
    if (action == ArchitectureAction::AddWords && AddWordsToVocabulary(app)) {
        // The report that the refresh regenerates shows the grown layer list.
        GrowOutputToVocabulary(app);
        RefreshSizesIfChanged(app);
    }
    if (RemovesWords(action)) {
        // Asked before the words go: afterwards no word follows a removed one.
        const bool rebuilds = RemovingWordsRebuildsNetwork(app, action);
        if (RemoveWordsFromVocabulary(app, action) && rebuilds) RebuildForNewIds(app);
    }
}

// Whether the action would replace the network: a refused one changes nothing.
bool WouldReplaceNetwork(const App& app, ArchitectureAction action) {
    if (action == ArchitectureAction::ImportOnnx) return ui.architecture.modelToImport.has_value();
    if (action == ArchitectureAction::AddWords) return AddingWordsRebuildsNetwork(app);
    if (RemovesWords(action)) return RemovingWordsRebuildsNetwork(app, action);
    std::vector<LayerStructure_t> list;
    if (action == ArchitectureAction::ApplyAndSave) {
        NodeEditor::UpdateProblemMark(ui.architecture.graph, ui.architecture.graphCheck, ui.settings);
        if (!ui.architecture.graphCheck.problemText.empty()) return false;
        NodeEditor::SyncToConfigs(ui.architecture.graph, list, ui.settings);
        return DeviceCannotHold(app, list).empty();
    }
    return ReadBuildableLayers(app, ArchPath(), list).empty();
}

const char* ActionName(ArchitectureAction action) {
    if (action == ArchitectureAction::ImportOnnx) return "\"Import ONNX\"";
    if (action == ArchitectureAction::AddWords) return "Adding the words";
    if (RemovesWords(action)) return "Removing the words";
    return action == ArchitectureAction::Load ? "\"Load Arch\"" : "\"Apply & Save Arch\"";
}

const char* ConfirmationText(ArchitectureAction action) {
    if (action == ArchitectureAction::ImportOnnx) return "\"Import ONNX\" builds a new network from the model.";
    if (action == ArchitectureAction::AddWords)
        return "Adding the words builds a new network with an Output unit for each of them.";
    if (RemovesWords(action))
        return "Removing the words gives the added words after them new ids, so it builds a new network.";
    return action == ArchitectureAction::Load ? "\"Load Arch\" builds a new network from the file."
                                              : "\"Apply & Save Arch\" builds a new network from the graph.";
}

}  // namespace

void RequestArchitectureAction(App& app, ArchitectureAction action) {
    // The menu items are off meanwhile, but the shortcuts are not.
    if (NetworkInUse()) {
        PostStatusNotice(std::string(ActionName(action)) + " refused: " + FreeTheNetworkFirst() + " first.",
                         Outcome::Failed);
        return;
    }
    // Read and checked before anything is asked: a model that cannot be
    // imported costs nothing.
    if (action == ArchitectureAction::ImportOnnx && !ReadModelToImport(app)) return;
    if (ui.trainedSinceWeightsKept && WouldReplaceNetwork(app, action))
        ui.architecture.confirmingAction = action;
    else
        Run(app, action);
}

void DrawArchitectureConfirmation(App& app) {
    if (ui.architecture.confirmingAction != ArchitectureAction::None && !ImGui::IsPopupOpen(kConfirmTitle))
        ImGui::OpenPopup(kConfirmTitle);
    if (!ImGui::BeginPopupModal(kConfirmTitle, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) return;
    ImGui::TextUnformatted(UnkeptTrainingNote());
    ImGui::TextUnformatted(ConfirmationText(ui.architecture.confirmingAction));
    ImGui::TextUnformatted("What it learned is lost unless \"Save Weights\" keeps it first.");
    ImGui::Spacing();
    const DialogAnswer answer = DialogButtons("Discard Weights", "Cancel");
    const ArchitectureAction chosen =
        answer == DialogAnswer::Default ? ui.architecture.confirmingAction : ArchitectureAction::None;
    if (answer != DialogAnswer::None || ui.architecture.confirmingAction == ArchitectureAction::None) {
        ui.architecture.confirmingAction = ArchitectureAction::None;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
    if (!NetworkInUse()) Run(app, chosen);
    // A model read for a question that was declined goes with it.
    if (ui.architecture.confirmingAction == ArchitectureAction::None) ui.architecture.modelToImport.reset();
}

void HandleArchitectureShortcuts(App& app) {
    if (!NodeEditor::KeysFree() || ui.architecture.confirmingAction != ArchitectureAction::None) return;
    if (NodeEditor::CtrlKey(NodeEditor::LetterPressed('S')))
        RequestArchitectureAction(app, ArchitectureAction::ApplyAndSave);
    else if (NodeEditor::CtrlKey(NodeEditor::LetterPressed('O')))
        RequestArchitectureAction(app, ArchitectureAction::Load);
}

void DrawFileMenu(App& app) {
    if (!ImGui::BeginMenu("File", true)) return;
    // These items replace the network.
    const bool idle = !NetworkInUse();
    if (ImGui::MenuItem("Apply & Save Arch", "Ctrl+S", false, idle))
        RequestArchitectureAction(app, ArchitectureAction::ApplyAndSave);
    if (ImGui::MenuItem("Load Arch", "Ctrl+O", false, idle)) RequestArchitectureAction(app, ArchitectureAction::Load);
    DrawWeightsMenuItems(app);
    if (ImGui::MenuItem("Import ONNX", nullptr, false, idle))
        RequestArchitectureAction(app, ArchitectureAction::ImportOnnx);
    ImGui::Separator();
    if (ImGui::MenuItem("Quit", "Ctrl+Q")) ChooseQuit();
    ImGui::EndMenu();
}

namespace {

struct FigureLine {
    std::string text;
    const ImVec4* colour = nullptr;  // the text's own when none
};

int64_t WeightCount(const std::vector<LayerStructure_t>& list) {
    int64_t weights = 0;
    for (size_t i = 0; i < list.size(); ++i) weights += LayerWeights(list, i);
    return weights;
}

size_t LargestLayer(const std::vector<LayerStructure_t>& list) {
    size_t largest = 0;
    for (size_t i = 1; i < list.size(); ++i)
        if (LayerWeights(list, i) > LayerWeights(list, largest)) largest = i;
    return largest;
}

// The weights are bound in ranges of at most the device's storage-buffer
// range: a layer's inside one where it fits, a larger one's through several
// ranges of whole rows, so the largest layer says how it is bound.
FigureLine WeightBufferLine(const App& app, const std::vector<LayerStructure_t>& list) {
    const std::string buffer = "Weight buffer: " + NodeEditor::BytesText(4.0 * static_cast<double>(WeightCount(list)));
    const uint64_t limit = app.nn ? app.nn->storageBufferLimit() : 0;
    if (limit == 0) return {buffer + " (no device to compare it with)"};
    const size_t layer = LargestLayer(list);
    const double largest = list.empty() ? 0.0 : 4.0 * static_cast<double>(LayerWeights(list, layer));
    const double share = largest / static_cast<double>(limit);
    char percent[32];
    std::snprintf(percent, sizeof percent, " (%.1f%%)", 100 * share);
    const std::string ranges = ", bound in ranges of at most the " + NodeEditor::BytesText(static_cast<double>(limit)) +
                               " that the device allows a storage buffer; its largest layer takes " +
                               NodeEditor::BytesText(largest) + percent;
    if (share <= 1) return {buffer + ranges};
    const uint64_t pieces = WeightRangesOfLayer(static_cast<uint64_t>(list[layer].size),
                                                static_cast<uint64_t>(NodeEditor::LayerInputWidth(list, layer)), limit);
    if (pieces > 0)
        return {buffer + ranges + ", bound through " + std::to_string(pieces) +
                " ranges of whole rows, a dispatch each"};
    return {buffer + ranges + ", and " + std::to_string(kRowsPerWorkgroup) +
                " of its rows take more than one range holds: this device cannot build it",
            &kAmber};
}

FigureLine StepTimeLine(const App& app) {
    const std::string step = "One training step of the applied network: ";
    if (!app.nn) return {step + "not measured: there is no network", &kLightRed};
    const StepTiming& timing = ui.stepTimer.Result();
    if (ui.stepTimer.Measuring() || ui.timedNetworkBuild != ui.networkBuilds) return {step + "being measured"};
    if (!timing.measured) return {step + "not measured: " + timing.error, &kLightRed};
    char figure[160];
    std::snprintf(figure, sizeof figure,
                  "%.1f ms on this device (the median of %d steps at learning rate 0 on a %d-token window)",
                  1000 * timing.seconds, kTimedSteps, kTimingWindowIds);
    return {step + figure};
}

// Beside the report, not in it: the graph's totals as edited, its weight
// buffer against the device's limit, and the step time of the network.
std::vector<FigureLine> CostFigures(const App& app) {
    const std::vector<LayerStructure_t>& list = ui.architecture.graphCheck.layers;
    const int64_t total = NodeEditor::TotalParameters(list);
    return {{"Graph as edited: " + std::to_string(total) + " parameters, " + NodeEditor::CostText(total)},
            WeightBufferLine(app, list),
            StepTimeLine(app)};
}

float WrappedHeight(const std::vector<FigureLine>& lines) {
    const float width = ImGui::GetContentRegionAvail().x;
    float height = 0;
    for (const FigureLine& line : lines)
        height += ImGui::CalcTextSize(line.text.c_str(), nullptr, false, width).y + ImGui::GetStyle().ItemSpacing.y;
    return height;
}

void DrawFigures(const std::vector<FigureLine>& lines) {
    ImGui::PushTextWrapPos(0.0f);
    for (const FigureLine& line : lines) {
        if (line.colour) ImGui::PushStyleColor(ImGuiCol_Text, *line.colour);
        ImGui::TextUnformatted(line.text.c_str());
        if (line.colour) ImGui::PopStyleColor();
    }
    ImGui::PopTextWrapPos();
}

}  // namespace

void DrawArchitectureTab(App& app) {
    if (ImGui::Button("Refresh")) RegenerateReport();
    ImGui::SameLine();
    ImGui::InputText("Arch File", ui.architecture.filePath, sizeof ui.architecture.filePath);
    DrawWeightsFileSection(ui.weights);
    if (NetworkInUse())
        ImGui::TextColored(kLightOrange, "%s to change the architecture or load weights.", FreeTheNetworkFirst());
    ImGui::Separator();
    const std::vector<FigureLine> figures = CostFigures(app);
    ImGui::BeginChild("ArchText", ImVec2(0, -WrappedHeight(figures)), true);
    ImGui::PushTextWrapPos(0.0f);
    if (!ui.architecture.notice.empty()) {
        ImGui::PushStyleColor(ImGuiCol_Text, kLightRed);
        ImGui::TextUnformatted(ui.architecture.notice.c_str());
        ImGui::PopStyleColor();
        ImGui::Separator();
    }
    // Unformatted: a formatted text would be cut at the library's buffer size.
    ImGui::TextUnformatted(ui.architecture.text.c_str(), ui.architecture.text.c_str() + ui.architecture.text.size());
    ImGui::PopTextWrapPos();
    ImGui::EndChild();
    DrawFigures(figures);
}
