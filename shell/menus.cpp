/*
 * Clears the popup stack from its lowest level, so submenus go with their parent, and gives focus
 * back to the window beneath.
 */
#include "shell/menus.h"

#include <imgui.h>
#include <imgui_internal.h>

#include "editor/view/keys.h"

void CloseMenus() {
    if (ImGui::GetTopMostPopupModal() || !ImGui::IsPopupOpen(0u, ImGuiPopupFlags_AnyPopupId)) return;
    ImGui::ClosePopupToLevel(0, true);
}

void CloseMenusOnEscape() {
    if (NodeEditor::KeysFree() && NodeEditor::KeyPressed(ImGuiKey_Escape)) CloseMenus();
}
