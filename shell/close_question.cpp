#include "shell/close_question.h"

#include <iostream>
#include <utility>

#include <imgui.h>

#include "editor/view/keys.h"
#include "editor/view/palette.h"
#include "shell/app_state.h"
#include "shell/menus.h"
#include "shell/weights_panel.h"

namespace {

const char* const kQuestionTitle = "Save trained weights before closing?";

// The file then holds the weights as the run left them, not a copy taken
// between two of its steps.
void SaveAndClose(App& app) {
    ui.trainer.RequestStop();
    ui.trainer.Wait();
    SaveWeightsOfNetwork(app);
    if (ui.weights.notice.failed)
        ui.closeSaveFailure = ui.weights.notice.text + " The studio stays open.";
    else
        ui.closing = Closing::Confirmed;
}

void DrawExplanation() {
    // Wrapped at the width of the longest line, which sizes the dialog.
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + ImGui::CalcTextSize(UnkeptTrainingNote()).x);
    ImGui::TextUnformatted(UnkeptTrainingNote());
    if (ui.trainer.Training()) ImGui::TextUnformatted("The training still runs: it stops before the studio closes.");
    ImGui::TextUnformatted("\"Save\" writes the weights file as \"Save Weights\" does, then closes.");
    if (!ui.closeSaveFailure.empty()) {
        ImGui::PushStyleColor(ImGuiCol_Text, kLightRed);
        ImGui::TextWrapped("%s", ui.closeSaveFailure.c_str());
        ImGui::PopStyleColor();
    }
    ImGui::PopTextWrapPos();
}

}  // namespace

bool ReadyToClose(bool asked) {
    asked = asked || std::exchange(ui.quitChosen, false);
    if (ui.closing == Closing::Confirmed) return true;
    if (!asked || ui.closing == Closing::Asking) return false;
    if (!ui.trainedSinceWeightsKept) return true;
    ui.closing = Closing::Asking;
    ui.closeSaveFailure.clear();
    return false;
}

void ChooseQuit() { ui.quitChosen = true; }

void HandleQuitShortcut() {
    if (NodeEditor::KeysFree() && NodeEditor::CtrlKey(NodeEditor::LetterPressed('Q'))) ChooseQuit();
}

void DrawCloseQuestion(App& app) {
    // A menu gives way to it. Opening it over another dialog would close
    // that one, which would open again and close it in turn: it waits until
    // the dialog is answered.
    if (ui.closing == Closing::Asking && !ImGui::IsPopupOpen(kQuestionTitle)) {
        CloseMenus();
        if (!ImGui::IsPopupOpen(0u, ImGuiPopupFlags_AnyPopupId)) ImGui::OpenPopup(kQuestionTitle);
    }
    if (!ImGui::BeginPopupModal(kQuestionTitle, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) return;
    DrawExplanation();
    ImGui::Spacing();
    if (ImGui::Button("Save")) SaveAndClose(app);
    ImGui::SameLine();
    if (ImGui::Button("Don't Save")) ui.closing = Closing::Confirmed;
    ImGui::SameLine();
    if (ImGui::Button("Cancel") || (NodeEditor::KeysFree() && NodeEditor::KeyPressed(ImGuiKey_Escape)))
        ui.closing = Closing::No;
    if (ui.closing != Closing::Asking) ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
}

void ReportWindowDestroyed() {
    std::cerr << "The window was destroyed by another program: the studio shuts down as on a close";
    if (ui.trainedSinceWeightsKept) std::cerr << ", without the trained weights, which no file keeps";
    std::cerr << ".\n";
}
