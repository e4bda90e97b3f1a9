#pragma once
// The studio's named colours, for the shell's panels and the editor's canvas
// alike: here, in the lowest folder of the view, so that both reach them.
// Text colours are ImVec4 for the text calls, draw-list colours packed ImU32.

#include <imgui.h>

// Text.
inline const ImVec4 kCyan(0.0f, 1.0f, 1.0f, 1.0f);    // headings
inline const ImVec4 kGreen(0.0f, 1.0f, 0.0f, 1.0f);   // training, loaded, learned
inline const ImVec4 kYellow(1.0f, 1.0f, 0.0f, 1.0f);  // idle
inline const ImVec4 kRed(1.0f, 0.0f, 0.0f, 1.0f);     // failures and warnings of the Training tab and the chats
inline const ImVec4 kOrange(1.0f, 0.5f, 0.0f, 1.0f);  // the recommendations' heading
inline const ImVec4 kAmber(1.0f, 0.8f, 0.0f, 1.0f);   // cautions
inline const ImVec4 kGrey(0.5f, 0.5f, 0.5f, 1.0f);    // how the canvas's properties panel derives a fixed size
// Lighter tones: the results of the File menu's actions, and the Architecture tab's lock note.
inline const ImVec4 kLightGreen(0.4f, 1.0f, 0.4f, 1.0f);
inline const ImVec4 kLightRed(1.0f, 0.4f, 0.4f, 1.0f);
inline const ImVec4 kLightOrange(1.0f, 0.7f, 0.3f, 1.0f);
// Chat messages.
inline const ImVec4 kUserBlue(0.5f, 0.8f, 1.0f, 1.0f);
inline const ImVec4 kAiGreen(0.8f, 1.0f, 0.5f, 1.0f);

// Widgets.
inline const ImVec4 kStopRed(0.8f, 0.2f, 0.2f, 1.0f);  // the STOP button

// Canvas frames around nodes: the one the check refuses, and those that add
// nothing to the output.
constexpr ImU32 kProblemColor = IM_COL32(255, 60, 60, 255);
constexpr ImU32 kIdleColor = IM_COL32(240, 200, 40, 255);
