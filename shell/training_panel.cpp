#include <algorithm>
#include <cmath>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include <imgui.h>

#include "data/dataset.h"
#include "data/utf8.h"
#include "shell/app.h"
#include "shell/app_state.h"
#include "shell/weights_panel.h"
#include "shell/wrapped_text.h"

namespace {

const ImVec4 kGreen(0.0f, 1.0f, 0.0f, 1.0f);
const ImVec4 kYellow(1.0f, 1.0f, 0.0f, 1.0f);
const ImVec4 kRed(1.0f, 0.0f, 0.0f, 1.0f);
const ImVec4 kCyan(0.0f, 1.0f, 1.0f, 1.0f);
const ImVec4 kOrange(1.0f, 0.5f, 0.0f, 1.0f);
const ImVec4 kAmber(1.0f, 0.8f, 0.0f, 1.0f);
const ImVec4 kStopRed(0.8f, 0.2f, 0.2f, 1.0f);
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
void DrawLearning(const TrainerReport& report) {
    if (report.learnedEpoch > 0)
        ImGui::Text("Replies learned: %d / %d (epoch %d)", report.repliesLearned, report.repliesTotal,
                    report.learnedEpoch);
    else
        ImGui::Text("Replies learned: - / %d (counted when an epoch ends)", report.repliesTotal);
    const int outputs = ui.layers.empty() ? 0 : ui.layers.back().size;
    ImGui::Text("Cross-entropy: %.4f last step, %.4f epoch mean", report.crossEntropy, report.epochCrossEntropy);
    if (outputs > 0)
        ImGui::TextDisabled("(%.2f is a guess among %d words, 0 is certainty)", std::log(outputs), outputs);
}

void DrawMetrics(const TrainerReport& report) {
    ImGui::TextColored(kCyan, "Performance Metrics:");
    ImGui::Separator();
    ImGui::Text("Training Speed: %.2f tokens/sec", report.tokensPerSecond);
    ImGui::Text("Generation Speed: %.2f tokens/sec", ui.generationTokensPerSecond);
    ImGui::Text("Total Tokens Trained: %d", report.totalTokensTrained);
    DrawLearning(report);
    ImGui::Separator();
}

// A running training reads the rate and the epoch count, so the widgets edit
// copies that go to the trainer when the user changed them.
void DrawHyperParameters(const TrainerReport& report) {
    float lr = report.lr;
    if (ImGui::SliderFloat("Learning Rate", &lr, 0.0001f, 0.1f, "%.5f")) ui.trainer.SetLearningRate(lr);
    // The field gives up the checkbox's width, so that the line is no wider
    // than the others.
    const ImGuiStyle& style = ImGui::GetStyle();
    const float checkboxWidth =
        ImGui::GetFrameHeight() + style.ItemInnerSpacing.x + ImGui::CalcTextSize(kUntilLearned).x;
    ImGui::PushItemWidth(ImGui::CalcItemWidth() - checkboxWidth - style.ItemSpacing.x);
    int32_t epochs = report.epochs;
    InputIntAtLeastOne("Epochs", &epochs);
    if (epochs != report.epochs) ui.trainer.SetEpochs(epochs);
    ImGui::PopItemWidth();
    ImGui::SameLine();
    bool untilLearned = report.untilLearned;
    if (ImGui::Checkbox(kUntilLearned, &untilLearned)) ui.trainer.SetUntilLearned(untilLearned);
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("End the run once every reply comes out exactly; Epochs is then the most it runs.");
    // An evaluation generates its replies with this limit as it goes.
    ImGui::BeginDisabled(report.activity == Activity::Evaluating);
    InputIntAtLeastOne("Max Response Tokens", &MAX_RESPONSE_TOKENS);
    ImGui::EndDisabled();
}

void ExplainLockIfInUse() {
    if (NetworkInUse()) ImGui::TextDisabled("%s to change the dataset or the sizes.", FreeTheNetworkFirst());
}

// The background thread reads the sizes at every pass, so they stay fixed
// while it runs.
void DrawSizeSettings() {
    ImGui::BeginDisabled(NetworkInUse());
    InputIntAtLeastOne("Context Size", &UI_CONTEXT);
    InputIntAtLeastOne("Embedding Dim", &UI_EMBED);
    InputIntAtLeastOne("Vocab Size", &UI_VOCAB);
    ImGui::EndDisabled();
    ExplainLockIfInUse();
}

struct Recommendation {
    ImVec4 colour;
    const char* text;
};

// They judge a dataset, so they wait for one.
std::vector<Recommendation> Recommendations(const TrainerReport& report) {
    std::vector<Recommendation> lines;
    if (!ui.datasetLoaded) return lines;
    const size_t samples = ui.parsedSamples.size();
    if (samples < 10) lines.push_back({kRed, "• Too few samples! Add at least 10-20 examples"});
    if (report.epochs > 50 && samples < 5)
        lines.push_back({kRed, "• Too many epochs for small dataset! Reduce to 10-20"});
    if (report.lr > 0.01f) lines.push_back({kAmber, "• High learning rate! Try 0.001-0.01"});
    return lines;
}

void DrawRecommendations(const TrainerReport& report) {
    const std::vector<Recommendation> lines = Recommendations(report);
    if (lines.empty()) return;
    ImGui::Separator();
    ImGui::TextColored(kOrange, "⚠️ Recommendations:");
    for (const Recommendation& line : lines) ImGui::TextColored(line.colour, "%s", line.text);
}

// The buffer keeps its terminating zero, and the copy stops at the text's
// first zero byte like the text field would; a cut falls between characters.
void CopyIntoDatasetBuffer(const std::string& text) {
    const size_t length = strnlen(text.data(), Utf8PrefixLength(text, sizeof(ui.dsBuf) - 1));
    std::memcpy(ui.dsBuf, text.data(), length);
    std::memset(ui.dsBuf + length, 0, sizeof(ui.dsBuf) - length);
}

void LoadDataset(App& app) {
    const std::string path = ui.datasetFilePath;
    std::string text;
    const std::string problem = ReadDatasetFile(text, path);
    if (!problem.empty()) {
        std::cerr << "Failed to load dataset\n";
        ui.datasetLoadError = "Failed to load dataset: cannot read \"" + path + "\": " + problem;
        return;
    }
    // The text field would show a broken sequence wrongly and change it on the next edit.
    ui.datasetReplacedSequences = ReplaceInvalidUtf8(text);
    CopyIntoDatasetBuffer(text);
    ui.parsedSamples = ParseDataset(ui.dsBuf, app.tok);
    ui.datasetLoaded = true;
    ui.datasetLoadError.clear();
    std::cout << "Loaded " << ui.parsedSamples.size() << " samples\n";
}

void DrawDatasetFile(App& app) {
    ImGui::Separator();
    ImGui::Text("Dataset File:");
    ImGui::InputText("##DSFile", ui.datasetFilePath, sizeof(ui.datasetFilePath));
    ImGui::BeginDisabled(NetworkInUse());
    if (ImGui::Button("Load Dataset from File")) LoadDataset(app);
    ImGui::EndDisabled();
    ImGui::SameLine();
    if (ui.datasetLoaded)
        ImGui::TextColored(kGreen, "✓ %lu samples", static_cast<unsigned long>(ui.parsedSamples.size()));
    else
        ImGui::Text("Not loaded");
    ExplainLockIfInUse();
    // Messages wrap: a file name or an engine error can be longer than the column.
    if (!ui.datasetLoadError.empty()) ColoredWrappedText(kRed, ui.datasetLoadError);
}

void DrawTrainingButton(App& app, const TrainerReport& report) {
    ImGui::Separator();
    if (report.activity == Activity::Training) {
        ImGui::PushStyleColor(ImGuiCol_Button, kStopRed);
        if (ImGui::Button("⏹ STOP", kTrainButtonSize)) ui.trainer.RequestStop();
        ImGui::PopStyleColor();
    } else if (ui.parsedSamples.empty()) {
        ImGui::PushStyleVar(ImGuiStyleVar_Alpha, 0.5f);
        ImGui::Button("▶ START TRAINING (Load dataset first)", kTrainButtonSize);
        ImGui::PopStyleVar();
    } else {
        // An evaluation holds the network until it ends.
        ImGui::BeginDisabled(report.activity != Activity::Idle);
        if (ImGui::Button("▶ START TRAINING", kTrainButtonSize) && app.nn) StartWorker(app, Activity::Training);
        ImGui::EndDisabled();
    }
    if (!app.nn) ColoredWrappedText(kRed, kNoNetwork);
}

void DrawLearnOutcome(const TrainerReport& report) {
    if (report.activity == Activity::Training) return;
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
    ImGui::Text("Epoch: %d/%d | Loss: %.5f | %.1f%%", status.epoch, report.epochs, status.loss, status.progress);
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
    DrawRecentWeightsNotice();
    ImGui::ProgressBar(status.progress / 100.0f, ImVec2(-1, 18));
}

void DrawTrainingTab(App& app, const TrainerReport& report) {
    DrawMetrics(report);
    DrawHyperParameters(report);
    DrawSizeSettings();
    RefreshSizesIfChanged(app);
    DrawRecommendations(report);
    DrawDatasetFile(app);
    DrawTrainingButton(app, report);
    // Evaluate before the chart, which grows as a run goes and would push it
    // out of view.
    DrawEvaluation(app, report);
    DrawLossChart(report);
}

void DrawDatasetTab(App& app) {
    ImGui::BeginDisabled(NetworkInUse());
    if (ImGui::Button("Parse from Text")) {
        ui.parsedSamples = ParseDataset(ui.dsBuf, app.tok);
        ui.datasetLoaded = !ui.parsedSamples.empty();
    }
    ImGui::EndDisabled();
    ImGui::SameLine();
    ImGui::Text("(%lu samples)", static_cast<unsigned long>(ui.parsedSamples.size()));
    if (ui.datasetReplacedSequences > 0) {
        // Wrapped on a line of its own, like the lock note below.
        ImGui::PushTextWrapPos(0.0f);
        ImGui::TextColored(kAmber, "%zu invalid UTF-8 sequences of the file were replaced by \xEF\xBF\xBD",
                           ui.datasetReplacedSequences);
        ImGui::PopTextWrapPos();
    }
    // On a line of its own: beside the button it runs past the column's edge.
    ExplainLockIfInUse();
    // The field leaves room below it for the hint, which would otherwise
    // sit below the tab's edge.
    const char* const hint = "Format: [USER]text[AI]response[EOS]";
    const float hintHeight = ImGui::CalcTextSize(hint, nullptr, false, ImGui::GetContentRegionAvail().x).y;
    const ImVec2 fieldSize(-1, -(hintHeight + ImGui::GetStyle().ItemSpacing.y));
    ImGui::InputTextMultiline("##DS", ui.dsBuf, sizeof(ui.dsBuf), fieldSize, ImGuiInputTextFlags_AllowTabInput);
    ImGui::TextWrapped("%s", hint);
}
