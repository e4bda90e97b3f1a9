#pragma once
// The node-graph editor's view: drawing the graph and the canvas that turns
// mouse input into edits of the model.

#include <imgui.h>

#include "editor/model/graph.h"

namespace NodeEditor {

ImU32 GetNodeColor(NodeType type, bool selected);

void DrawNode(ImDrawList* dl, const Node& n, const GraphState& g, const ImVec2& canvasPos, const ImVec2& pan);
void DrawConnections(ImDrawList* dl, const GraphState& g, const ImVec2& canvasPos, const ImVec2& pan);
// The layer index ("L1") that the node becomes, in its top right corner.
void DrawLayerLabel(ImDrawList* dl, const Node& n, int layer, const GraphState& g, const ImVec2& canvasPos);
// The screen position of the node's top left corner.
ImVec2 NodeScreenPos(const Node& n, const ImVec2& canvasPos, const ImVec2& pan, float zoom);

// The view's zoom bounds; Ctrl+wheel steps by kZoomStep per wheel unit.
constexpr float kMinZoom = 0.25f;
constexpr float kMaxZoom = 2.0f;
constexpr float kZoomStep = 1.15f;

// Input and Output nodes are sized, and described, by `settings`.
void DrawGraph(GraphState& g, const ImVec2& canvasSize, const Settings& settings);
void HandleInput(GraphState& g, const ImVec2& canvasPos, const ImVec2& canvasSize);
// Zoom and pan that bring every node into the canvas with a margin, at zoom 1
// at most.
void FitView(GraphState& g, const ImVec2& canvasSize);

}  // namespace NodeEditor
