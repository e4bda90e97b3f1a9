#pragma once
// The node-graph editor's view: drawing the graph and the canvas that turns
// mouse input into edits of the model.

#include <imgui.h>

#include "editor/model/graph.h"

namespace NodeEditor {

ImU32 GetNodeColor(NodeType type, bool selected);

void DrawNode(ImDrawList* dl, const Node& n, const GraphState& g, const ImVec2& canvasPos, const ImVec2& pan);
void DrawConnections(ImDrawList* dl, const GraphState& g, const ImVec2& canvasPos, const ImVec2& pan);

void DrawGraph(GraphState& g, const ImVec2& canvasSize);
void HandleInput(GraphState& g, const ImVec2& canvasPos, const ImVec2& canvasSize);

}  // namespace NodeEditor
