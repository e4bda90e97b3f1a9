#pragma once
// The editor's keys, read from the frame's input state as Dear ImGui 1.86
// keeps it (io.KeysDown through io.KeyMap, io.KeyCtrl, io.KeyShift), so they
// work however the frame loop waits for events.

#include <imgui.h>

namespace NodeEditor {

// No text field has the keyboard: the keys belong to the graph and the menus.
inline bool KeysFree() { return !ImGui::GetIO().WantTextInput; }

inline bool KeyPressed(ImGuiKey key) { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(key), false); }

// This Dear ImGui names only the letters of the text-editing shortcuts
// (A, C, V, X, Y, Z). Its platform backends number the letter keys A to Z
// consecutively, so the others lie at fixed distances from A.
inline bool LetterPressed(char upper) {
    return ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_A) + (upper - 'A'), false);
}

// Ctrl with the key and without Shift, or with Shift.
inline bool CtrlKey(bool pressed) { return pressed && ImGui::GetIO().KeyCtrl && !ImGui::GetIO().KeyShift; }
inline bool CtrlShiftKey(bool pressed) { return pressed && ImGui::GetIO().KeyCtrl && ImGui::GetIO().KeyShift; }

}  // namespace NodeEditor
