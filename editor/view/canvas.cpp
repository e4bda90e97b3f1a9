#include <algorithm>
#include <cmath>
#include <cstring>

#include <imgui_internal.h>

#include "data/settings.h"
#include "editor/model/vec_math.h"
#include "editor/view/canvas.h"

namespace NodeEditor {

namespace {

constexpr float kGridStep = 40;
constexpr float kPortHitRadiusSq = 64;
constexpr float kWheelPan = 20;

struct MenuEntry {
    const char* label;
    const char* title;
    NodeType type;
};
const MenuEntry kLayerEntries[] = {
    {"\xF0\x9F\x9F\xA2 Input", "Input", NodeType::Input},
    {" Hidden", "Hidden", NodeType::Hidden},
    {" Output", "Output", NodeType::Output},
};
const MenuEntry kBranchEntries[] = {
    {" Splitter", "Splitter", NodeType::Splitter},
    {" Merger", "Merger", NodeType::Merger},
};

const ImU32 kProblemColor = IM_COL32(255, 60, 60, 255);
const ImVec2 kProblemFrameGap(4, 4);

bool IsBranchNode(const Node& n) { return n.type == NodeType::Splitter || n.type == NodeType::Merger; }

void DrawBackground(ImDrawList* dl, const ImVec2& canvasPos, const ImVec2& canvasSize, const ImVec2& pan) {
    dl->AddRectFilled(canvasPos, canvasPos + canvasSize, IM_COL32(25, 27, 35, 255), 0, 0);
    const ImU32 gridColor = IM_COL32(40, 44, 55, 120);
    for (float x = std::fmod(pan.x, kGridStep); x < canvasSize.x; x += kGridStep)
        dl->AddLine(canvasPos + ImVec2(x, 0), canvasPos + ImVec2(x, canvasSize.y), gridColor, 1);
    for (float y = std::fmod(pan.y, kGridStep); y < canvasSize.y; y += kGridStep)
        dl->AddLine(canvasPos + ImVec2(0, y), canvasPos + ImVec2(canvasSize.x, y), gridColor, 1);
}

// A red frame just outside the node's own border, which keeps its colour.
void DrawProblemMark(ImDrawList* dl, const GraphState& g, const ImVec2& canvasPos) {
    const Node* n = ProblemNode(g);
    if (!n) return;
    const ImVec2 scr = canvasPos + n->pos + g.pan;
    dl->AddRect(scr - kProblemFrameGap, scr + n->size + kProblemFrameGap, kProblemColor, 8, 0, 2.5f);
}

// The signs that begin the labels "🟢 Input" and "🗑 Delete" lie beyond the
// 16-bit characters this UI library can draw, so the widgets keep their
// labels (and with them their identities) with the text hidden, and the sign
// and the rest of the label are drawn by hand.
enum class Sign { GreenCircle, Wastebasket };

constexpr float kSignWidth = 11.0f;

void DrawSign(ImDrawList* dl, Sign sign, const ImVec2& at, float lineHeight) {
    const ImU32 text = ImGui::GetColorU32(ImGuiCol_Text);
    const ImVec2 top = at + ImVec2(0, (lineHeight - 13) / 2);
    if (sign == Sign::GreenCircle) {
        dl->AddCircleFilled(top + ImVec2(5.5f, 6.5f), 5.5f, GetNodeColor(NodeType::Input, false), 16);
        return;
    }
    dl->AddLine(top + ImVec2(0, 2), top + ImVec2(11, 2), text, 1.5f);
    dl->AddRectFilled(top + ImVec2(4, 0), top + ImVec2(7, 2), text, 0, 0);
    dl->AddQuad(top + ImVec2(1.5f, 4), top + ImVec2(9.5f, 4), top + ImVec2(8.5f, 13), top + ImVec2(2.5f, 13), text, 1.2f);
    dl->AddLine(top + ImVec2(5.5f, 6), top + ImVec2(5.5f, 11), text, 1.0f);
}

// The sign, a blank and the label's text after its own blank, from `at`.
void DrawSignedLabel(const char* label, Sign sign, const ImVec2& at) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const float lineHeight = ImGui::GetTextLineHeight();
    DrawSign(dl, sign, at, lineHeight);
    const float blank = ImGui::CalcTextSize(" ").x;
    dl->AddText(at + ImVec2(kSignWidth + blank, 0), ImGui::GetColorU32(ImGuiCol_Text), std::strchr(label, ' ') + 1);
}

float SignedLabelWidth(const char* label) {
    return kSignWidth + ImGui::CalcTextSize(" ").x + ImGui::CalcTextSize(std::strchr(label, ' ') + 1).x;
}

void PushHiddenText() { ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(0, 0, 0, 0)); }

bool SignedMenuItem(const char* label, Sign sign) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    PushHiddenText();
    const bool chosen = ImGui::MenuItem(label, nullptr, false, true);
    ImGui::PopStyleColor();
    DrawSignedLabel(label, sign, at);
    return chosen;
}

bool SignedButton(const char* label, Sign sign, const ImVec2& size) {
    PushHiddenText();
    const bool clicked = ImGui::Button(label, size);
    ImGui::PopStyleColor();
    const ImVec2 min = ImGui::GetItemRectMin();
    const ImVec2 max = ImGui::GetItemRectMax();
    const ImVec2 at((min.x + max.x - SignedLabelWidth(label)) / 2, (min.y + max.y - ImGui::GetTextLineHeight()) / 2);
    DrawSignedLabel(label, sign, at);
    return clicked;
}

bool StartsWithGreenCircle(const char* label) { return std::strncmp(label, "\xF0\x9F\x9F\xA2 ", 5) == 0; }

bool OfferedNodeChosen(const MenuEntry& entry) {
    if (StartsWithGreenCircle(entry.label)) return SignedMenuItem(entry.label, Sign::GreenCircle);
    return ImGui::MenuItem(entry.label, nullptr, false, true);
}

void OfferNodes(GraphState& g, const MenuEntry* entries, int count, const ImVec2& wPos) {
    for (int i = 0; i < count; ++i) {
        if (!OfferedNodeChosen(entries[i])) continue;
        g.nodes.emplace_back(g.nextId, entries[i].title, entries[i].type);
        ++g.nextId;
        Node& n = g.nodes.back();
        n.pos = wPos;
        if (IsBranchNode(n)) {
            n.branchCount = 2;
            n.UpdatePorts();
        }
    }
}

void DrawContextMenu(GraphState& g, const ImVec2& canvasPos) {
    if (!ImGui::BeginPopupContextItem("##Ctx", ImGuiPopupFlags_MouseButtonRight)) return;
    const ImVec2 wPos = ImGui::GetMousePos() - canvasPos - g.pan;
    OfferNodes(g, kLayerEntries, IM_ARRAYSIZE(kLayerEntries), wPos);
    ImGui::Separator();
    OfferNodes(g, kBranchEntries, IM_ARRAYSIZE(kBranchEntries), wPos);
    ImGui::Separator();
    ImGui::Text("LMB: Drag/Connect | RMB: Cancel | MMB: Pan");
    ImGui::EndPopup();
}

void DrawSizeProperty(Node& sel) {
    if (!sel.isSizeFixed) {
        ImGui::InputInt("Neurons", &sel.layerSize, 1, 100, 0);
        if (sel.layerSize < 1) sel.layerSize = 1;
        return;
    }
    ImGui::Text("Size: %d (auto)", sel.layerSize);
    const ImVec4 grey(0.5f, 0.5f, 0.5f, 1);
    if (sel.type == NodeType::Input) {
        ImGui::TextColored(grey, "= CONTEXT × EMBED");
        ImGui::TextColored(grey, "= %d × %d", UI_CONTEXT, UI_EMBED);
    } else if (sel.type == NodeType::Output) {
        ImGui::TextColored(grey, "= VOCAB_SIZE");
        ImGui::TextColored(grey, "= %d", UI_VOCAB);
    }
}

void DrawBranchProperties(Node& sel) {
    if (IsBranchNode(sel)) {
        ImGui::Separator();
        // Clamped: a typed count of millions would build millions of ports.
        ImGui::SliderInt("Branches", &sel.branchCount, 2, 8, "%d", ImGuiSliderFlags_AlwaysClamp);
        if (ImGui::IsItemDeactivatedAfterEdit()) sel.UpdatePorts();
    } else if (sel.type == NodeType::Input) {
        ImGui::Separator();
        ImGui::Text("Branch:");
        ImGui::RadioButton("Combined", &sel.activeBranch, -1);
        ImGui::RadioButton("A (0)", &sel.activeBranch, 0);
        ImGui::RadioButton("B (1)", &sel.activeBranch, 1);
    }
}

void DeleteNode(GraphState& g, int id) {
    auto touches = [id](const Connection& c) { return c.fromNode == id || c.toNode == id; };
    g.connections.erase(std::remove_if(g.connections.begin(), g.connections.end(), touches), g.connections.end());
    g.nodes.erase(std::find_if(g.nodes.begin(), g.nodes.end(), [id](const Node& n) { return n.id == id; }));
    g.selectedNode = -1;
}

// The panel is a window of its own, and a click on the canvas raises the
// window that holds the canvas above it: put the panel back in front.
void KeepInFrontOf(ImGuiWindow* canvasWindow) {
    ImGuiWindow* panel = ImGui::GetCurrentWindow();
    if (ImGui::FindWindowDisplayIndex(panel) < ImGui::FindWindowDisplayIndex(canvasWindow))
        ImGui::BringWindowToDisplayFront(panel);
}

void DrawPropertiesPanel(GraphState& g, const ImVec2& canvasPos) {
    Node* sel = g.selectedNode == -1 ? nullptr : FindNode(g, g.selectedNode);
    if (!sel) return;
    ImGuiWindow* canvasWindow = ImGui::GetCurrentWindow()->RootWindow;
    ImGui::SetNextWindowPos(canvasPos + ImVec2(10, 10), 0, ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(240, 240), 0);
    bool deleteRequested = false;
    if (ImGui::Begin("##Props", nullptr,
                     ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_AlwaysAutoResize)) {
        KeepInFrontOf(canvasWindow);
        ImGui::TextColored(ImVec4(1, 1, 0.5f, 1), "%s # %d", sel->title.c_str(), sel->id);
        ImGui::Separator();
        // The panel's width is fixed, so the fields leave room for their labels.
        ImGui::PushItemWidth(-(ImGui::CalcTextSize("Branches").x + ImGui::GetStyle().ItemInnerSpacing.x));
        DrawSizeProperty(*sel);
        DrawBranchProperties(*sel);
        ImGui::PopItemWidth();
        ImGui::Spacing();
        deleteRequested = SignedButton("\xF0\x9F\x97\x91 Delete", Sign::Wastebasket, ImVec2(-1, 28));
    }
    ImGui::End();
    if (deleteRequested) DeleteNode(g, sel->id);
}

void UpdatePan(GraphState& g, const ImVec2& mouseScreen, const ImGuiIO& io) {
    if (ImGui::IsMouseDown(2)) {
        if (!g.panning) {
            g.panning = true;
            g.panStart = mouseScreen - g.pan;
        }
        g.pan = mouseScreen - g.panStart;
    } else {
        g.panning = false;
    }
    if (ImGui::IsWindowHovered(0) && io.MouseWheel != 0) g.pan.y -= kWheelPan * io.MouseWheel;
}

bool NearPort(const ImVec2& mouse, const ImVec2& port) {
    const ImVec2 d = mouse - port;
    return d.x * d.x + d.y * d.y < kPortHitRadiusSq;
}

void UpdateHover(GraphState& g, const ImVec2& mouseScreen, const ImVec2& canvasPos) {
    g.hoveredPortNode = -1;
    g.hoveredPortIdx = -1;
    for (const Node& n : g.nodes) {
        for (int side = 0; side < 2; ++side) {
            const bool isInput = side == 0;
            const int count = static_cast<int>((isInput ? n.inputs : n.outputs).size());
            for (int i = 0; i < count; ++i) {
                if (!NearPort(mouseScreen, n.GetPortScreenPos(i, isInput, canvasPos, g.pan))) continue;
                g.hoveredPortNode = n.id;
                g.hoveredPortIdx = i;
                g.hoveredPortType = isInput ? PortType::Input : PortType::Output;
            }
        }
    }
}

bool PortHovered(const GraphState& g) { return g.hoveredPortNode != -1; }

void UpdateConnectionDrag(GraphState& g, const ImVec2& mouseScreen, bool clicked) {
    if (clicked && PortHovered(g) && !g.panning) {
        g.creatingConn = true;
        g.connStartNode = g.hoveredPortNode;
        g.connStartPort = g.hoveredPortIdx;
        g.connStartType = g.hoveredPortType;
    }
    if (!g.creatingConn) return;
    g.connMousePos = mouseScreen;
    if (ImGui::IsMouseReleased(0)) {
        if (PortHovered(g) && g.hoveredPortNode != g.connStartNode && g.hoveredPortType != g.connStartType) {
            if (g.connStartType == PortType::Output)
                g.connections.emplace_back(g.connStartNode, g.connStartPort, g.hoveredPortNode, g.hoveredPortIdx);
            else
                g.connections.emplace_back(g.hoveredPortNode, g.hoveredPortIdx, g.connStartNode, g.connStartPort);
        }
        g.creatingConn = false;
    }
    if (ImGui::IsMouseClicked(1, false)) g.creatingConn = false;
}

bool BoxContains(const Node& n, const ImVec2& canvasPos, const ImVec2& pan, const ImVec2& p) {
    const ImVec2 scr = canvasPos + n.pos + pan;
    return p.x >= scr.x && p.y >= scr.y && p.x < scr.x + n.size.x && p.y < scr.y + n.size.y;
}

void UpdateNodeDrag(GraphState& g, const ImVec2& mouseScreen, const ImVec2& mouseWorld, const ImVec2& canvasPos,
                    bool clicked) {
    for (Node& n : g.nodes) {
        if (clicked && !g.creatingConn && BoxContains(n, canvasPos, g.pan, mouseScreen)) {
            n.selected = true;
            n.dragging = true;
            g.selectedNode = n.id;
            n.dragOffset = mouseWorld - n.pos;
        }
        if (n.dragging) {
            n.pos = mouseWorld - n.dragOffset;
            if (ImGui::IsMouseReleased(0)) n.dragging = false;
        }
    }
}

void ShowProblemTooltip(const GraphState& g, const ImVec2& canvasPos) {
    const Node* n = ProblemNode(g);
    if (!n || !BoxContains(*n, canvasPos, g.pan, ImGui::GetIO().MousePos)) return;
    ImGui::BeginTooltip();
    ImGui::TextUnformatted(g.problemText.c_str());
    ImGui::EndTooltip();
}

void ClearSelectionOnEmptyPress(GraphState& g, const ImVec2& mouseScreen, const ImVec2& canvasPos, bool clicked) {
    if (!clicked || PortHovered(g) || g.creatingConn || g.panning) return;
    for (const Node& n : g.nodes)
        if (BoxContains(n, canvasPos, g.pan, mouseScreen)) return;
    g.selectedNode = -1;
    for (Node& n : g.nodes) n.selected = false;
}

}  // namespace

void DrawGraph(GraphState& g, const ImVec2& canvasSize) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 canvasPos = ImGui::GetCursorScreenPos();
    DrawBackground(dl, canvasPos, canvasSize, g.pan);
    DrawConnections(dl, g, canvasPos, g.pan);
    for (const Node& n : g.nodes) DrawNode(dl, n, g, canvasPos, g.pan);
    DrawProblemMark(dl, g, canvasPos);

    // The button refuses a zero extent, which a collapsed column can give.
    ImGui::InvisibleButton("##Canvas", ImVec2(std::max(canvasSize.x, 1.0f), std::max(canvasSize.y, 1.0f)), 0);
    if (ImGui::IsItemHovered(0)) {
        HandleInput(g, canvasPos, canvasSize);
        ShowProblemTooltip(g, canvasPos);
    }
    DrawContextMenu(g, canvasPos);
    DrawPropertiesPanel(g, canvasPos);
}

void HandleInput(GraphState& g, const ImVec2& canvasPos, const ImVec2& /*canvasSize*/) {
    const ImGuiIO& io = ImGui::GetIO();
    const ImVec2 mouseScreen = io.MousePos;
    const ImVec2 mouseWorld = mouseScreen - canvasPos - g.pan;
    const bool clicked = ImGui::IsMouseClicked(0, false);
    UpdatePan(g, mouseScreen, io);
    UpdateHover(g, mouseScreen, canvasPos);
    UpdateConnectionDrag(g, mouseScreen, clicked);
    UpdateNodeDrag(g, mouseScreen, mouseWorld, canvasPos, clicked);
    ClearSelectionOnEmptyPress(g, mouseScreen, canvasPos, clicked);
}

}  // namespace NodeEditor
