#include <string>

#include <imgui_internal.h>

#include "editor/model/vec_math.h"
#include "editor/view/canvas.h"
#include "editor/view/palette.h"

namespace NodeEditor {

ImU32 GetNodeColor(NodeType type, bool selected) {
    if (selected) return kHighlight;
    switch (type) {
        case NodeType::Input: return kInputNode;
        case NodeType::Hidden: return kHiddenNode;
        case NodeType::Output: return kOutputNode;
        case NodeType::Splitter: return kSplitterNode;
        case NodeType::Merger: return kMergerNode;
    }
    return kUnknownNode;
}

namespace {

ImVec2 Scaled(const ImVec2& v, float zoom) { return ImVec2(v.x * zoom, v.y * zoom); }

// Text at the font's size times the zoom; at zoom 1 exactly the plain text.
void AddZoomedText(ImDrawList* dl, float zoom, const ImVec2& at, ImU32 col, const char* text) {
    dl->AddText(nullptr, dl->_Data->FontSize * zoom, at, col, text);
}

void DrawPort(ImDrawList* dl, const CanvasState& view, const Node& n, int i, PortType side, const ImVec2& canvasPos,
              const ImVec2& pan) {
    const float z = view.zoom;
    const bool isInput = side == PortType::Input;
    const ImVec2 p = n.GetPortScreenPos(i, isInput, canvasPos, pan, z);
    const bool hov = view.hoveredPortNode == n.id && view.hoveredPortIdx == i && view.hoveredPortType == side;
    dl->AddCircleFilled(p, 5 * z, hov ? kHighlight : kPort, 0);
    dl->AddCircle(p, 5 * z, kPortRim, 12, 1.5f * z);
    const std::string& name = (isInput ? n.inputs : n.outputs)[i].name;
    ImVec2 txt;
    if (isInput) {
        txt = p + Scaled(ImVec2(10, -5), z);
    } else {
        const float w = ImGui::CalcTextSize(name.c_str(), nullptr, false, -1).x;
        txt = p - Scaled(ImVec2(w + 10, 5), z);
    }
    AddZoomedText(dl, z, txt, kPortName, name.c_str());
}

void DrawCurve(ImDrawList* dl, const ImVec2& start, const ImVec2& end, ImU32 col, float thickness, float zoom) {
    const ImVec2 handle(60 * zoom, 0);
    dl->AddBezierCubic(start, start + handle, end - handle, end, col, thickness * zoom, 24);
}

}  // namespace

ImVec2 NodeScreenPos(const Node& n, const ImVec2& canvasPos, const ImVec2& pan, float zoom) {
    return canvasPos + Scaled(n.pos, zoom) + pan;
}

void DrawNode(ImDrawList* dl, const Node& n, const CanvasState& view, const ImVec2& canvasPos, const ImVec2& pan) {
    const float z = view.zoom;
    const ImVec2 scr = NodeScreenPos(n, canvasPos, pan, z);
    const ImVec2 size = Scaled(n.size, z);
    dl->AddRectFilled(scr, scr + size, kNodeBody, 6 * z, 0);
    dl->AddRect(scr, scr + size, GetNodeColor(n.type, IsSelected(view, n.id)), 6 * z, 0, 2 * z);
    AddZoomedText(dl, z, scr + Scaled(ImVec2(10, 4), z), kNodeTitle, n.title.c_str());

    std::string sizeInfo = std::to_string(n.layerSize);
    if (n.isSizeFixed) sizeInfo += " (auto)";
    AddZoomedText(dl, z, scr + Scaled(ImVec2(10, 20), z), kNodeSize, sizeInfo.c_str());
    if (n.isSizeFixed) {
        const char* hint = n.type == NodeType::Input ? "CTX×EMB" : n.type == NodeType::Output ? "VOCAB" : nullptr;
        if (hint) AddZoomedText(dl, z, scr + Scaled(ImVec2(10, 36), z), kNodeSizeHint, hint);
    }

    if (n.type == NodeType::Splitter || n.type == NodeType::Merger) {
        const std::string count = " x" + std::to_string(n.branchCount);
        AddZoomedText(dl, z, scr + Scaled(ImVec2(10, n.size.y - 18), z), kBranchCount, count.c_str());
    }

    for (int i = 0; i < static_cast<int>(n.inputs.size()); ++i)
        DrawPort(dl, view, n, i, PortType::Input, canvasPos, pan);
    for (int i = 0; i < static_cast<int>(n.outputs.size()); ++i)
        DrawPort(dl, view, n, i, PortType::Output, canvasPos, pan);
}

void DrawLayerLabel(ImDrawList* dl, const Node& n, int layer, const CanvasState& view, const ImVec2& canvasPos) {
    const float z = view.zoom;
    const std::string label = "L" + std::to_string(layer);
    const float w = ImGui::CalcTextSize(label.c_str(), nullptr, false, -1).x;
    const ImVec2 at = NodeScreenPos(n, canvasPos, view.pan, z) + Scaled(ImVec2(n.size.x - 10 - w, 4), z);
    AddZoomedText(dl, z, at, kLayerLabel, label.c_str());
}

void DrawConnections(ImDrawList* dl, const GraphState& g, const CanvasState& view, const ImVec2& canvasPos,
                     const ImVec2& pan) {
    const float z = view.zoom;
    for (const Connection& c : g.connections) {
        const Node* fn = FindNode(g, c.fromNode);
        const Node* tn = FindNode(g, c.toNode);
        if (!fn || !tn) continue;
        DrawCurve(dl, fn->GetPortScreenPos(c.fromPort, false, canvasPos, pan, z),
                  tn->GetPortScreenPos(c.toPort, true, canvasPos, pan, z), kConnection, 2, z);
    }
    if (!view.creatingConn) return;
    const Node* sn = FindNode(g, view.connStartNode);
    if (!sn) return;
    const bool isInput = view.connStartType != PortType::Output;
    DrawCurve(dl, sn->GetPortScreenPos(view.connStartPort, isInput, canvasPos, pan, z), view.connMousePos,
              kConnectionBeingDragged, 2.5f, z);
}

}  // namespace NodeEditor
