#pragma once
// ImVec2 arithmetic for the editor's own files: this Dear ImGui's public
// header has no vector operators.

#include <imgui.h>

namespace NodeEditor {

inline ImVec2 operator+(const ImVec2& a, const ImVec2& b) { return ImVec2(a.x + b.x, a.y + b.y); }
inline ImVec2 operator-(const ImVec2& a, const ImVec2& b) { return ImVec2(a.x - b.x, a.y - b.y); }
// A world length or offset as it is on the screen at this zoom.
inline ImVec2 Scaled(const ImVec2& v, float zoom) { return ImVec2(v.x * zoom, v.y * zoom); }

}  // namespace NodeEditor
