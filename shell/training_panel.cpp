#include "shell/training_panel.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include <imgui.h>

#include "editor/model/graph.h"
#include "editor/view/canvas.h"
#include "editor/view/palette.h"
#include "shell/app_state.h"
#include "shell/architecture_panel.h"
#include "shell/dataset_panel.h"
#include "shell/evaluation_panel.h"
#include "shell/loss_chart.h"
#include "shell/status_notice.h"
#include "shell/vocabulary_panel.h"
#include "shell/worker.h"
#include "shell/wrapped_text.h"

namespace {

const ImVec2 kTrainButtonSize(-1, 45);
const char* const kUntilLearned = "Until learned";
const char* const kNoNetwork = "The network is unavailable: apply or load a valid architecture.";

void InputIntAtLeastOne(const char* label, int32_t* value) {
    ImGui::InputInt(label, value, 1, 100);
    if (*value < 1) *value = 1;
}

// How far the network is from knowing its replies, in figures a user can
// read: a count of replies, and a loss that is ln(outputs) for a guess and 0
// for certainty.
// Beside them, those of the samples the run held out: whether the network
// answers what it was not taught.
void DrawLearning(const TrainerReport& report) {
    const bool heldOut = report.heldOutTotal > 0;
    const char* const trained = heldOut ? " trained" : "";
    if (report.learnedEpoch > 0)
        ImGui::Text("Replies learned: %d / %d%s (epoch %d)", report.repliesLearned, report.repliesTotal, trained,
                    report.learnedEpoch);
    else
        ImGui::Text("Replies learned: - / %d%s (counted when an epoch ends)", report.repliesTotal, trained);
    const bool heldOutMeasured = heldOut && report.heldOutEpoch > 0;
    if (heldOutMeasured)
        ImGui::Text("Held-out replies learned: %d / %d (epoch %d)", report.heldOutLearned, report.heldOutTotal,
                    report.heldOutEpoch);
    else if (heldOut)
        ImGui::Text("Held-out replies learned: - / %d (after an epoch)", report.heldOutTotal);
    // A guess among the outputs that the figures were measured with.
    int outputs = ui.architecture.layers.empty() ? 0 : ui.architecture.layers.back().size;
    if (report.epochsRun > 0) outputs = ui.trainedOutputs;
    ImGui::Text("Cross-entropy: %.4f last step, %.4f epoch mean", report.crossEntropy, report.epochCrossEntropy);
    if (heldOutMeasured) ImGui::Text("Held-out cross-entropy: %.4f", report.heldOutCrossEntropy);
    if (outputs > 0)
        ImGui::TextDisabled("(%.2f is a guess among %d words, 0 is certainty)", std::log(outputs), outputs);
    DrawRunOnEarlierNetworkNote(report);
}

void DrawMetrics(const TrainerReport& report) {
    ImGui::TextColored(kCyan, "Performance Metrics:");
    ImGui::Separator();
    ImGui::Text("Training Speed: %.2f tokens/sec", report.tokensPerSecond);
    ImGui::Text("Generation Speed: %.2f tokens/sec", ui.chat.generationTokensPerSecond);
    ImGui::Text("Total Tokens Trained: %d", report.totalTokensTrained);
    DrawLearning(report);
    ImGui::Separator();
}

// A running training follows the rate and the epoch count, so a change goes
// to the trainer as well as to the settings that the next job copies.
void DrawHyperParameters(const TrainerReport& report) {
    Settings& s = ui.settings;
    if (ImGui::SliderFloat("Learning Rate", &s.lr, 0.0001f, 0.1f, "%.5f")) ui.trainer.SetLearningRate(s.lr);
    // The field gives up the checkbox's width, so that the line is no wider
    // than the others.
    const ImGuiStyle& style = ImGui::GetStyle();
    const float checkboxWidth =
        ImGui::GetFrameHeight() + style.ItemInnerSpacing.x + ImGui::CalcTextSize(kUntilLearned).x;
    ImGui::PushItemWidth(ImGui::CalcItemWidth() - checkboxWidth - style.ItemSpacing.x);
    const int32_t epochs = s.epochs;
    InputIntAtLeastOne("Epochs", &s.epochs);
    if (s.epochs != epochs) ui.trainer.SetEpochs(s.epochs);
    ImGui::PopItemWidth();
    ImGui::SameLine();
    bool untilLearned = report.untilLearned;
    if (ImGui::Checkbox(kUntilLearned, &untilLearned)) ui.trainer.SetUntilLearned(untilLearned);
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("End the run once every reply comes out exactly; Epochs is then the most it runs.");
    // The figures that an evaluation shows hold for the limit it started
    // with, which the field keeps showing until it ends.
    ImGui::BeginDisabled(report.activity == Activity::Evaluating);
    InputIntAtLeastOne("Max Response Tokens", &s.MAX_RESPONSE_TOKENS);
    ImGui::EndDisabled();
}

// The sizes reach the network only when the graph is applied: until then
// each one it does not have says so.
void DrawSizesNotApplied() {
    if (ui.architecture.layers.empty()) return;
    const Settings& s = ui.settings;
    const int64_t input = static_cast<int64_t>(s.UI_CONTEXT) * s.UI_EMBED;
    // A split input's first layer holds half the window.
    if (NodeEditor::PreparedInputSize(ui.architecture.layers.front().branch, s) != ui.architecture.layers.front().size)
        ColoredWrappedText(kLightOrange, "Context Size × Embedding Dim = " + std::to_string(input) + " " +
                                             NodeEditor::kNotApplied + " (the network's input has " +
                                             std::to_string(ui.architecture.layers.front().size) + ")");
    if (s.UI_VOCAB != ui.architecture.layers.back().size)
        ColoredWrappedText(kLightOrange, "Vocab Size " + std::to_string(s.UI_VOCAB) + " " + NodeEditor::kNotApplied +
                                             " (the network has " + std::to_string(ui.architecture.layers.back().size) +
                                             " outputs)");
    // The Input and Output nodes follow the fields above.
    for (int id : NodeEditor::NodesNotApplied(ui.architecture.graph, ui.architecture.layers)) {
        const NodeEditor::Node* n = NodeEditor::FindNode(ui.architecture.graph, id);
        if (n && !n->isSizeFixed)
            ColoredWrappedText(kLightOrange, NodeEditor::NodeName(*n) + " size " + std::to_string(n->layerSize) + " " +
                                                 NodeEditor::kNotApplied);
    }
}

// The graph and the report follow the sizes, and they describe the network
// that a background thread uses, so the sizes stay fixed while it runs.
void DrawSizeSettings() {
    Settings& s = ui.settings;
    ImGui::BeginDisabled(NetworkInUse());
    InputIntAtLeastOne("Context Size", &s.UI_CONTEXT);
    InputIntAtLeastOne("Embedding Dim", &s.UI_EMBED);
    InputIntAtLeastOne("Vocab Size", &s.UI_VOCAB);
    ImGui::EndDisabled();
    ExplainLockIfInUse();
}

struct Recommendation {
    ImVec4 colour;
    const char* text;
};

// They judge a dataset, so they wait for one.
std::vector<Recommendation> Recommendations(const Settings& settings) {
    std::vector<Recommendation> lines;
    if (!ui.dataset.loaded) return lines;
    const size_t samples = ui.dataset.parsedSamples.size();
    if (samples < 10) lines.push_back({kRed, "• Too few samples! Add at least 10-20 examples"});
    if (settings.epochs > 50 && samples < 5)
        lines.push_back({kRed, "• Too many epochs for small dataset! Reduce to 10-20"});
    if (settings.lr > 0.01f) lines.push_back({kAmber, "• High learning rate! Try 0.001-0.01"});
    return lines;
}

void DrawRecommendations(const Settings& settings) {
    const std::vector<Recommendation> lines = Recommendations(settings);
    if (lines.empty()) return;
    ImGui::Separator();
    ImGui::TextColored(kOrange, "⚠️ Recommendations:");
    for (const Recommendation& line : lines) ImGui::TextColored(line.colour, "%s", line.text);
}

// The samples' token ids that the vocabulary in use cuts off: a target among
// them has no output to learn it with, and a reply stops at them.
struct CutIds {
    size_t samples = 0;
    int32_t lowest = std::numeric_limits<int32_t>::max();
    int32_t highest = -1;
};

CutIds IdsFrom(int32_t bound, const Tokenizer& tok) {
    CutIds cut;
    for (const TrainingSample& sample : ui.dataset.parsedSamples) {
        bool cutHere = false;
        for (const std::string* text : {&sample.userText, &sample.aiText})
            for (int32_t id : tok.textToTokens(*text)) {
                if (id < bound) continue;
                cutHere = true;
                cut.lowest = std::min(cut.lowest, id);
                cut.highest = std::max(cut.highest, id);
            }
        cut.samples += cutHere ? 1 : 0;
    }
    return cut;
}

// "" when the vocabulary in use holds every id of the samples.
std::string VocabularyCut(const App& app) {
    if (ui.architecture.layers.empty()) return "";
    const int32_t outputs = ui.architecture.layers.back().size;
    const int32_t bound = std::min(ui.settings.UI_VOCAB, outputs);
    const CutIds cut = IdsFrom(bound, app.tok);
    if (cut.samples == 0) return "";
    const std::string by = bound == ui.settings.UI_VOCAB ? "Vocab Size " + std::to_string(bound)
                                                         : "the network's " + std::to_string(outputs) + " outputs";
    return "Not started: " + std::to_string(cut.samples) + " of " + std::to_string(ui.dataset.parsedSamples.size()) +
           " samples hold token ids from " + std::to_string(cut.lowest) + " to " + std::to_string(cut.highest) +
           ", beyond " + by + ". Training needs a Vocab Size of at least " + std::to_string(cut.highest + 1) +
           ", applied.";
}

// The network cannot see a word that is no entry: training would learn the
// samples without it. Unless the vocabulary file cannot take words.
bool WordsMissing() { return !ui.vocabulary.wordsNotInVocabulary.empty() && !ui.vocabulary.fileRefused; }

std::string MissingWordsRefusal() {
    const size_t count = ui.vocabulary.wordsNotInVocabulary.size();
    return "Not started: " + std::to_string(count) + (count == 1 ? " word" : " words") + " of the samples " +
           (count == 1 ? "is" : "are") + " not in the vocabulary, and training would leave them out. Add them first.";
}

void StartTraining(App& app) {
    ui.training.startRefusal = VocabularyCut(app);
    ui.training.startRefusalVersion = ui.networkVersion;
    ui.training.startRefusedForWords = ui.training.startRefusal.empty() && WordsMissing();
    if (ui.training.startRefusedForWords)
        PostStatusNotice(MissingWordsRefusal(), Outcome::Failed);
    else if (ui.training.startRefusal.empty())
        StartWorker(app, Activity::Training);
    else
        PostStatusNotice(ui.training.startRefusal, Outcome::Failed);
}

// Under the refused START, where the user looks: what is missing and the
// button that adds it.
void DrawMissingWords(App& app) {
    if (!ui.training.startRefusedForWords || !WordsMissing()) return;
    ColoredWrappedText(kRed, MissingWordsRefusal());
    if (DrawWordsNotInVocabulary(ui.vocabulary)) RequestArchitectureAction(app, ArchitectureAction::AddWords);
}

void DrawTrainingButton(App& app, const TrainerReport& report) {
    ImGui::Separator();
    if (report.activity == Activity::Training) {
        ImGui::PushStyleColor(ImGuiCol_Button, kStopRed);
        if (ImGui::Button("⏹ STOP", kTrainButtonSize)) ui.trainer.RequestStop();
        ImGui::PopStyleColor();
    } else if (ui.dataset.parsedSamples.empty()) {
        ImGui::PushStyleVar(ImGuiStyleVar_Alpha, 0.5f);
        ImGui::Button("▶ START TRAINING (Load dataset first)", kTrainButtonSize);
        ImGui::PopStyleVar();
    } else {
        // An evaluation holds the network until it ends.
        ImGui::BeginDisabled(report.activity != Activity::Idle);
        if (ImGui::Button("▶ START TRAINING", kTrainButtonSize) && app.nn) StartTraining(app);
        ImGui::EndDisabled();
    }
    if (!app.nn) ColoredWrappedText(kRed, kNoNetwork);
    if (!ui.training.startRefusal.empty() && ui.training.startRefusalVersion == ui.networkVersion)
        ColoredWrappedText(kRed, ui.training.startRefusal);
    DrawMissingWords(app);
}

// The run's own loss, which the status line's mean squared error is not:
// that can rise while training lowers the cross-entropy.
void DrawRunCrossEntropy(const TrainerReport& report) {
    if (report.epochsRun == 0 || RunWasOnAnEarlierNetwork(report)) return;
    char text[64];
    std::snprintf(text, sizeof text, "| Cross-entropy: %.4f",
                  report.learnedEpoch > 0 ? report.epochCrossEntropy : report.crossEntropy);
    TextBesideOrBelow(ImGui::GetStyleColorVec4(ImGuiCol_Text), text);
}

// How a run ended that no outcome of "Until learned" or failure describes;
// in the text's own colour, since green and yellow are the tags'.
void DrawRunEnd(const TrainerReport& report) {
    if (report.learnOutcome != LearnOutcome::None || !report.trainingError.empty() || report.runEpochCount == 0) return;
    const ImVec4& plain = ImGui::GetStyleColorVec4(ImGuiCol_Text);
    if (report.runStopped)
        TextBesideOrBelow(plain, "Stopped at epoch " + std::to_string(report.epochsRun) + " of " +
                                     std::to_string(report.runEpochCount));
    else
        TextBesideOrBelow(
            plain, "Finished " + std::to_string(report.epochsRun) + (report.epochsRun == 1 ? " epoch" : " epochs"));
}

// The status line speaks of the network in use only.
void DrawLearnOutcome(const TrainerReport& report) {
    DrawRunCrossEntropy(report);
    if (report.activity == Activity::Training || RunWasOnAnEarlierNetwork(report)) return;
    DrawRunEnd(report);
    if (report.learnOutcome == LearnOutcome::Learned) {
        ImGui::SameLine();
        ImGui::TextColored(kGreen, "Learned in %d epochs", report.epochsRun);
    } else if (report.learnOutcome == LearnOutcome::CapReached) {
        ImGui::SameLine();
        ImGui::TextColored(kAmber, "Not learned: the cap of %d epochs was reached (%d / %d replies)", report.epochsRun,
                           report.repliesLearned, report.repliesTotal);
    }
}

}  // namespace

void DrawStatusLine(const TrainerReport& report) {
    const TrainStatus& status = report.status;
    ImGui::Text("Epoch: %d/%d | Loss: %.5f | %.1f%%", status.epoch, ui.settings.epochs, status.loss, status.progress);
    ImGui::SameLine();
    if (report.activity == Activity::Training)
        ImGui::TextColored(kGreen, "[TRAINING]");
    else
        ImGui::TextColored(kYellow, "[IDLE]");
    DrawLearnOutcome(report);
    if (!report.trainingError.empty()) {
        ImGui::SameLine();
        ImGui::TextColored(kRed, "Training stopped: %s", report.trainingError.c_str());
    }
    DrawStatusNotice();
    ImGui::ProgressBar(status.progress / 100.0f, ImVec2(-1, 18));
}

void DrawTrainingTab(App& app, const TrainerReport& report) {
    DrawMetrics(report);
    DrawHyperParameters(report);
    DrawSizeSettings();
    RefreshSizesIfChanged(app);
    DrawSizesNotApplied();
    DrawRecommendations(ui.settings);
    DrawDatasetFileSection(app);
    DrawTrainingButton(app, report);
    // Evaluate before the chart, which grows as a run goes and would push it
    // out of view.
    DrawEvaluation(app, report);
    DrawLossChart(report);
}
