#include "shell/weights_panel.h"

#include <filesystem>
#include <iostream>

#include <imgui.h>

#include "shell/app_state.h"
#include "training/weights_file.h"

namespace {

const ImVec4 kGreen(0.4f, 1.0f, 0.4f, 1.0f);
const ImVec4 kRed(1.0f, 0.4f, 0.4f, 1.0f);
constexpr double kStatusLineSeconds = 5.0;

using FileAction = std::string (*)(const GuardedNetwork&, const std::string&);

// Why the action cannot start at all, "" when it can.
std::string Precondition(const App& app) {
    if (!app.nn) return "the network is unavailable";
    if (ui.weightsFilePath[0] == '\0') return "the Weights File field is empty";
    return "";
}

void Run(App& app, FileAction action, const char* done, const char* failed) {
    const std::string path = WeightsFilePath();
    std::string reason = Precondition(app);
    if (reason.empty()) {
        const std::string fileReason = action(Network(app), path);
        if (!fileReason.empty()) reason = path + ": " + fileReason;
    }
    if (reason.empty()) {
        ui.weightsNotice = {done + path, false, ImGui::GetTime()};
        std::cout << ui.weightsNotice.text << "\n" << std::flush;
    } else {
        ui.weightsNotice = {failed + reason + ".", true, ImGui::GetTime()};
        std::cerr << ui.weightsNotice.text << "\n";
    }
}

void ColoredWrappedLine(const ImVec4& colour, const std::string& text) {
    ImGui::PushStyleColor(ImGuiCol_Text, colour);
    ImGui::PushTextWrapPos(0.0f);
    ImGui::TextUnformatted(text.c_str(), text.c_str() + text.size());
    ImGui::PopTextWrapPos();
    ImGui::PopStyleColor();
}

}  // namespace

std::string WeightsFilePath() {
    const std::filesystem::path field(ui.weightsFilePath);
    if (field.is_absolute()) return field.string();
    return (std::filesystem::path(ui.archFilePath).parent_path() / field).string();
}

void SaveWeightsOfNetwork(App& app) { Run(app, SaveWeights, "Saved weights to ", "Weights not saved: "); }

void LoadWeightsIntoNetwork(App& app) {
    Run(app, LoadWeights, "Loaded weights from ", "Weights not loaded: ");
    if (!ui.weightsNotice.failed) NoteNetworkChanged();
}

void DrawWeightsMenuItems(App& app) {
    ImGui::Separator();
    if (ImGui::MenuItem("Save Weights")) SaveWeightsOfNetwork(app);
    if (ImGui::MenuItem("Load Weights", nullptr, false, !NetworkInUse())) LoadWeightsIntoNetwork(app);
}

void DrawRecentWeightsNotice() {
    const Notice& notice = ui.weightsNotice;
    if (notice.text.empty() || ImGui::GetTime() - notice.shownAt >= kStatusLineSeconds) return;
    ImGui::SameLine();
    ImGui::TextColored(notice.failed ? kRed : kGreen, "%s", notice.text.c_str());
}

void DrawWeightsFileSection() {
    ImGui::InputText("Weights File", ui.weightsFilePath, sizeof ui.weightsFilePath);
    if (!ui.weightsNotice.text.empty()) ColoredWrappedLine(ui.weightsNotice.failed ? kRed : kGreen, ui.weightsNotice.text);
}
