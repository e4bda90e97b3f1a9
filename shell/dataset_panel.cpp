#include "shell/dataset_panel.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <string>

#include <imgui.h>

#include "data/dataset.h"
#include "data/held_out.h"
#include "data/utf8.h"
#include "editor/view/palette.h"
#include "shell/app_state.h"
#include "shell/architecture_panel.h"
#include "shell/status_notice.h"
#include "shell/vocabulary_panel.h"
#include "shell/wrapped_text.h"

namespace {

// The buffer keeps its terminating zero, and the copy stops at the text's
// first zero byte like the text field would; a cut falls between characters.
// Returns the bytes copied.
size_t CopyIntoDatasetBuffer(DatasetState& dataset, const std::string& text) {
    const size_t length = strnlen(text.data(), Utf8PrefixLength(text, sizeof(dataset.dsBuf) - 1));
    std::memcpy(dataset.dsBuf, text.data(), length);
    std::memset(dataset.dsBuf + length, 0, sizeof(dataset.dsBuf) - length);
    return length;
}

std::string LinesOutsideNote(const DatasetState& dataset) {
    const size_t lines = dataset.linesOutside;
    return std::to_string(lines) + (lines == 1 ? " line lies" : " lines lie") +
           " outside the [USER]text[AI]response[EOS] markers and " + (lines == 1 ? "was" : "were") + " skipped";
}

void LoadDataset(App& app) {
    const std::string path = ui.dataset.filePath;
    std::string text;
    const std::string problem = ReadDatasetFile(text, path);
    if (!problem.empty()) {
        std::cerr << "Failed to load dataset\n";
        ui.dataset.loadError = "Failed to load dataset: cannot read \"" + path + "\": " + problem;
        PostStatusNotice(ui.dataset.loadError, Outcome::Failed);
        return;
    }
    // The text field would show a broken sequence wrongly and change it on the next edit.
    const size_t replaced = ReplaceInvalidUtf8(text);
    // Every sample of the file, as `ondari-bench learn` finds them, not only
    // those that the text field can hold.
    std::vector<TrainingSample> samples = ParseDataset(text, app.tok);
    if (samples.empty()) {
        // What was loaded before stays: a wrong file is no reason to lose it.
        std::cerr << "Failed to load dataset\n";
        ui.dataset.loadError = "Not loaded: \"" + path + "\" holds no sample: " + DescribeTextWithoutSamples(text);
        if (replaced > 0)
            ui.dataset.loadError += ", and " + std::to_string(replaced) + " byte sequences that are not UTF-8";
        ui.dataset.loadError += ".";
        PostStatusNotice(ui.dataset.loadError, Outcome::Failed);
        return;
    }
    ui.dataset.replacedSequences = replaced;
    ui.dataset.parsedSamples = std::move(samples);
    ui.dataset.linesOutside = LinesOutsideSamples(text);
    ui.dataset.shownBytes = CopyIntoDatasetBuffer(ui.dataset, text);
    ui.dataset.shownInPart = ui.dataset.shownBytes < text.size();
    NoteVocabularyOfSamples(app);
    ui.dataset.loaded = true;
    ui.dataset.loadError.clear();
    std::cout << "Loaded " << ui.dataset.parsedSamples.size() << " samples\n";
    std::string loaded = "Loaded " + std::to_string(ui.dataset.parsedSamples.size()) + " samples from " + path;
    if (ui.dataset.linesOutside > 0) loaded += "; " + LinesOutsideNote(ui.dataset);
    PostStatusNotice(loaded, Outcome::Done);
}

// The Training tab and the Dataset tab both load the file: the same field,
// the same button and the same message.
const char* const kLoadLabel = "Load Dataset from File";

void DrawDatasetFileField(DatasetState& dataset) {
    ImGui::InputText("##DSFile", dataset.filePath, sizeof(dataset.filePath));
}

void DrawLoadButton(App& app) {
    ImGui::BeginDisabled(NetworkInUse());
    if (ImGui::Button(kLoadLabel)) LoadDataset(app);
    ImGui::EndDisabled();
}

// Wrapped: a file name or an engine error can be longer than the column.
void DrawLoadFailure(const DatasetState& dataset) {
    if (!dataset.loadError.empty()) ColoredWrappedText(kRed, dataset.loadError);
}

// "Dataset File:", the field and the button on one line, the field taking
// the room that the button leaves.
void DrawDatasetFileLine(App& app) {
    ImGui::AlignTextToFramePadding();
    ImGui::Text("Dataset File:");
    ImGui::SameLine();
    const ImGuiStyle& style = ImGui::GetStyle();
    const float button = ImGui::CalcTextSize(kLoadLabel).x + 2 * style.FramePadding.x;
    ImGui::SetNextItemWidth(-(button + style.ItemSpacing.x));
    DrawDatasetFileField(ui.dataset);
    ImGui::SameLine();
    DrawLoadButton(app);
}

// The share of the samples that training leaves out. A run and an
// evaluation part the samples as it was when they started and show their
// figures by that split, so it stays as it is while they run.
void DrawValidationShare() {
    int32_t& percent = ui.settings.validationPercent;
    ImGui::BeginDisabled(NetworkInUse());
    ImGui::InputInt("Validation %", &percent, 1, 10);
    percent = std::clamp(percent, int32_t{0}, kMaxValidationPercent);
    ImGui::EndDisabled();
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip(
            "The share of the samples that training leaves out, to see whether the network answers "
            "what it was not taught (0 to %d).",
            kMaxValidationPercent);
    if (percent == 0 || ui.dataset.parsedSamples.empty()) return;
    const size_t samples = ui.dataset.parsedSamples.size();
    const size_t held = HeldOutCount(samples, percent);
    TextBesideOrBelow(ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled),
                      std::to_string(held) + " of " + std::to_string(samples) + " samples held out");
}

}  // namespace

void DrawDatasetFileSection(App& app) {
    ImGui::Separator();
    ImGui::Text("Dataset File:");
    DrawDatasetFileField(ui.dataset);
    DrawLoadButton(app);
    ImGui::SameLine();
    if (ui.dataset.loaded)
        ImGui::TextColored(kGreen, "✓ %lu samples", static_cast<unsigned long>(ui.dataset.parsedSamples.size()));
    else
        ImGui::Text("Not loaded");
    DrawValidationShare();
    ExplainLockIfInUse();
    DrawLoadFailure(ui.dataset);
    if (ui.dataset.linesOutside > 0) ColoredWrappedText(kAmber, LinesOutsideNote(ui.dataset) + ".");
}

void ExplainLockIfInUse() {
    if (NetworkInUse()) ImGui::TextDisabled("%s to change the dataset or the sizes.", FreeTheNetworkFirst());
}

void DrawDatasetTab(App& app) {
    DrawDatasetFileLine(app);
    DrawLoadFailure(ui.dataset);
    ImGui::BeginDisabled(NetworkInUse());
    if (ImGui::Button("Parse from Text")) {
        ui.dataset.parsedSamples = ParseDataset(ui.dataset.dsBuf, app.tok);
        ui.dataset.linesOutside = LinesOutsideSamples(ui.dataset.dsBuf);
        NoteVocabularyOfSamples(app);
        ui.dataset.loaded = !ui.dataset.parsedSamples.empty();
        ui.dataset.shownInPart = false;
    }
    ImGui::EndDisabled();
    ImGui::SameLine();
    ImGui::Text("(%lu samples)", static_cast<unsigned long>(ui.dataset.parsedSamples.size()));
    if (ui.dataset.replacedSequences > 0) {
        // Wrapped on a line of its own, like the lock note below.
        ImGui::PushTextWrapPos(0.0f);
        ImGui::TextColored(kAmber, "%zu invalid UTF-8 sequences of the file were replaced by \xEF\xBF\xBD",
                           ui.dataset.replacedSequences);
        ImGui::PopTextWrapPos();
    }
    if (ui.dataset.linesOutside > 0) ColoredWrappedText(kAmber, LinesOutsideNote(ui.dataset) + ".");
    if (ui.dataset.shownInPart)
        ColoredWrappedText(kAmber, "The text below shows only the first " + std::to_string(ui.dataset.shownBytes) +
                                       " bytes of the file, but all " +
                                       std::to_string(ui.dataset.parsedSamples.size()) +
                                       " samples of the file are loaded. \"Parse from Text\" would take only the "
                                       "samples shown.");
    if (DrawWordsNotInVocabulary(ui.vocabulary)) RequestArchitectureAction(app, ArchitectureAction::AddWords);
    const ArchitectureAction removal = DrawAddedWords(app);
    if (removal != ArchitectureAction::None) RequestArchitectureAction(app, removal);
    // On a line of its own: beside the button it runs past the column's edge.
    ExplainLockIfInUse();
    // The field leaves room below it for the hint, which would otherwise
    // sit below the tab's edge.
    const char* const hint = "Format: [USER]text[AI]response[EOS]";
    const float hintHeight = ImGui::CalcTextSize(hint, nullptr, false, ImGui::GetContentRegionAvail().x).y;
    const ImVec2 fieldSize(-1, -(hintHeight + ImGui::GetStyle().ItemSpacing.y));
    ImGui::InputTextMultiline("##DS", ui.dataset.dsBuf, sizeof(ui.dataset.dsBuf), fieldSize,
                              ImGuiInputTextFlags_AllowTabInput);
    ImGui::TextWrapped("%s", hint);
}
