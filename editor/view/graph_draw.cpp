#include <string>

#include "editor/model/vec_math.h"
#include "editor/view/canvas.h"

namespace NodeEditor {

ImU32 GetNodeColor(NodeType type, bool selected) {
    if (selected) return IM_COL32(255, 255, 100, 255);
    switch (type) {
        case NodeType::Input: return IM_COL32(80, 200, 120, 255);
        case NodeType::Hidden: return IM_COL32(80, 140, 220, 255);
        case NodeType::Output: return IM_COL32(220, 80, 80, 255);
        case NodeType::Splitter: return IM_COL32(220, 180, 50, 255);
        case NodeType::Merger: return IM_COL32(180, 80, 220, 255);
    }
    return IM_COL32(120, 120, 120, 255);
}

namespace {

void DrawPort(ImDrawList* dl, const GraphState& g, const Node& n, int i, PortType side, const ImVec2& canvasPos,
              const ImVec2& pan) {
    const bool isInput = side == PortType::Input;
    const ImVec2 p = n.GetPortScreenPos(i, isInput, canvasPos, pan);
    const bool hov = g.hoveredPortNode == n.id && g.hoveredPortIdx == i && g.hoveredPortType == side;
    dl->AddCircleFilled(p, 5, hov ? IM_COL32(255, 255, 100, 255) : IM_COL32(180, 180, 180, 255), 0);
    dl->AddCircle(p, 5, IM_COL32(50, 50, 50, 255), 12, 1.5f);
    const std::string& name = (isInput ? n.inputs : n.outputs)[i].name;
    ImVec2 txt;
    if (isInput) {
        txt = p + ImVec2(10, -5);
    } else {
        const float w = ImGui::CalcTextSize(name.c_str(), nullptr, false, -1).x;
        txt = p - ImVec2(w + 10, 5);
    }
    dl->AddText(txt, IM_COL32(200, 200, 200, 255), name.c_str());
}

void DrawCurve(ImDrawList* dl, const ImVec2& start, const ImVec2& end, ImU32 col, float thickness) {
    dl->AddBezierCubic(start, start + ImVec2(60, 0), end - ImVec2(60, 0), end, col, thickness, 24);
}

}  // namespace

void DrawNode(ImDrawList* dl, const Node& n, const GraphState& g, const ImVec2& canvasPos, const ImVec2& pan) {
    const ImVec2 scr = canvasPos + n.pos + pan;
    dl->AddRectFilled(scr, scr + n.size, IM_COL32(35, 38, 48, 255), 6, 0);
    dl->AddRect(scr, scr + n.size, GetNodeColor(n.type, n.selected), 6, 0, 2);
    dl->AddText(scr + ImVec2(10, 4), IM_COL32(255, 255, 255, 255), n.title.c_str());

    std::string sizeInfo = std::to_string(n.layerSize);
    if (n.isSizeFixed) sizeInfo += " (auto)";
    dl->AddText(scr + ImVec2(10, 20), IM_COL32(160, 160, 160, 200), sizeInfo.c_str());
    if (n.isSizeFixed) {
        const char* hint = n.type == NodeType::Input ? "CTX×EMB" : n.type == NodeType::Output ? "VOCAB" : nullptr;
        if (hint) dl->AddText(scr + ImVec2(10, 36), IM_COL32(100, 100, 100, 150), hint);
    }

    if (n.type == NodeType::Splitter || n.type == NodeType::Merger) {
        const std::string count = " x" + std::to_string(n.branchCount);
        dl->AddText(scr + ImVec2(10, n.size.y - 18), IM_COL32(255, 220, 100, 255), count.c_str());
    }

    for (int i = 0; i < static_cast<int>(n.inputs.size()); ++i) DrawPort(dl, g, n, i, PortType::Input, canvasPos, pan);
    for (int i = 0; i < static_cast<int>(n.outputs.size()); ++i)
        DrawPort(dl, g, n, i, PortType::Output, canvasPos, pan);
}

void DrawConnections(ImDrawList* dl, const GraphState& g, const ImVec2& canvasPos, const ImVec2& pan) {
    for (const Connection& c : g.connections) {
        const Node* fn = FindNode(g, c.fromNode);
        const Node* tn = FindNode(g, c.toNode);
        if (!fn || !tn) continue;
        DrawCurve(dl, fn->GetPortScreenPos(c.fromPort, false, canvasPos, pan),
                  tn->GetPortScreenPos(c.toPort, true, canvasPos, pan), IM_COL32(160, 160, 160, 150), 2);
    }
    if (!g.creatingConn) return;
    const Node* sn = FindNode(g, g.connStartNode);
    if (!sn) return;
    const bool isInput = g.connStartType != PortType::Output;
    DrawCurve(dl, sn->GetPortScreenPos(g.connStartPort, isInput, canvasPos, pan), g.connMousePos,
              IM_COL32(255, 255, 100, 180), 2.5f);
}

}  // namespace NodeEditor
