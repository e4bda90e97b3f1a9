#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include <imgui_internal.h>

#include "editor/model/vec_math.h"
#include "editor/view/canvas.h"
#include "editor/view/keys.h"
#include "editor/view/palette.h"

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

const ImVec2 kProblemFrameGap(4, 4);
constexpr float kCurveHitDistance = 6;
constexpr float kFitMargin = 30;
// Ports hang this far outside the box, with their radius.
constexpr float kPortReach = 11;

bool IsBranchNode(const Node& n) { return n.type == NodeType::Splitter || n.type == NodeType::Merger; }

ImVec2 Scaled(const ImVec2& v, float zoom) { return ImVec2(v.x * zoom, v.y * zoom); }

ImVec2 ScreenToWorld(const GraphState& g, const ImVec2& canvasPos, const ImVec2& screen) {
    const ImVec2 d = screen - canvasPos - g.pan;
    return ImVec2(d.x / g.zoom, d.y / g.zoom);
}

void DrawBackground(ImDrawList* dl, const ImVec2& canvasPos, const ImVec2& canvasSize, const ImVec2& pan,
                    float zoom) {
    dl->AddRectFilled(canvasPos, canvasPos + canvasSize, IM_COL32(25, 27, 35, 255), 0, 0);
    const ImU32 gridColor = IM_COL32(40, 44, 55, 120);
    const float step = kGridStep * zoom;
    for (float x = std::fmod(pan.x, step); x < canvasSize.x; x += step)
        dl->AddLine(canvasPos + ImVec2(x, 0), canvasPos + ImVec2(x, canvasSize.y), gridColor, 1);
    for (float y = std::fmod(pan.y, step); y < canvasSize.y; y += step)
        dl->AddLine(canvasPos + ImVec2(0, y), canvasPos + ImVec2(canvasSize.x, y), gridColor, 1);
}

// A frame just outside the node's own border, which keeps its colour.
void DrawNodeFrame(ImDrawList* dl, const GraphState& g, const Node& n, const ImVec2& canvasPos, ImU32 col) {
    const float z = g.zoom;
    const ImVec2 scr = NodeScreenPos(n, canvasPos, g.pan, z);
    const ImVec2 gap = Scaled(kProblemFrameGap, z);
    dl->AddRect(scr - gap, scr + Scaled(n.size, z) + gap, col, 8 * z, 0, 2.5f * z);
}

// Red around the node the check refuses, yellow around nodes that add nothing.
void DrawCheckMarks(ImDrawList* dl, const GraphState& g, const ImVec2& canvasPos) {
    const Node* problem = ProblemNode(g);
    for (int id : g.idleNodes) {
        const Node* n = FindNode(g, id);
        if (n && n != problem) DrawNodeFrame(dl, g, *n, canvasPos, kIdleColor);
    }
    if (problem) DrawNodeFrame(dl, g, *problem, canvasPos, kProblemColor);
}

void DrawLayerLabels(ImDrawList* dl, const GraphState& g, const ImVec2& canvasPos) {
    const std::vector<int> ids = LayerNodeIds(g);
    for (size_t layer = 0; layer < ids.size(); ++layer)
        if (const Node* n = FindNode(g, ids[layer])) DrawLayerLabel(dl, *n, static_cast<int>(layer), g, canvasPos);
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

void OfferNodes(GraphState& g, const MenuEntry* entries, int count, const ImVec2& wPos, const Settings& settings) {
    for (int i = 0; i < count; ++i) {
        if (!OfferedNodeChosen(entries[i])) continue;
        g.history.Record(g);
        g.nodes.emplace_back(g.nextId, entries[i].title, entries[i].type);
        ++g.nextId;
        Node& n = g.nodes.back();
        n.pos = wPos;
        n.TakeFixedSize(settings);
        if (IsBranchNode(n)) {
            n.branchCount = 2;
            n.UpdatePorts();
        }
    }
}

// The menus have no keyboard navigation here, so Escape is read directly.
void CloseMenuOnEscape() {
    if (KeysFree() && KeyPressed(ImGuiKey_Escape)) ImGui::CloseCurrentPopup();
}

constexpr ImGuiWindowFlags kMenuFlags =
    ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoSavedSettings;

void DrawContextMenu(GraphState& g, const ImVec2& canvasPos, const Settings& settings) {
    if (!ImGui::BeginPopupEx(ImGui::GetID("##Ctx"), kMenuFlags)) return;
    const ImVec2 wPos = ScreenToWorld(g, canvasPos, ImGui::GetMousePos());
    OfferNodes(g, kLayerEntries, IM_ARRAYSIZE(kLayerEntries), wPos, settings);
    ImGui::Separator();
    OfferNodes(g, kBranchEntries, IM_ARRAYSIZE(kBranchEntries), wPos, settings);
    ImGui::Separator();
    ImGui::Text("LMB: Drag/Connect | RMB: Cancel | MMB: Pan");
    CloseMenuOnEscape();
    ImGui::EndPopup();
}

bool SameConnection(const Connection& a, const Connection& b) {
    return a.fromNode == b.fromNode && a.fromPort == b.fromPort && a.toNode == b.toNode && a.toPort == b.toPort;
}

int IndexOfConnection(const GraphState& g, const Connection& c) {
    for (size_t i = 0; i < g.connections.size(); ++i)
        if (SameConnection(g.connections[i], c)) return static_cast<int>(i);
    return -1;
}

void DrawConnectionMenu(GraphState& g) {
    if (!ImGui::BeginPopupEx(ImGui::GetID("##ConnCtx"), kMenuFlags)) return;
    if (ImGui::MenuItem("Delete connection", nullptr, false, true)) {
        // Looked up again: a key may have changed the connections meanwhile.
        const int i = IndexOfConnection(g, g.menuConnection);
        if (i != -1) {
            g.history.Record(g);
            g.connections.erase(g.connections.begin() + i);
        }
    }
    CloseMenuOnEscape();
    ImGui::EndPopup();
}

float DistanceToCurveSq(const ImVec2& p, const ImVec2& start, const ImVec2& end, float zoom) {
    const ImVec2 handle(60 * zoom, 0);
    const ImVec2 cp1 = start + handle, cp2 = end - handle;
    float best = FLT_MAX;
    ImVec2 prev = start;
    for (int i = 1; i <= 24; ++i) {
        const ImVec2 next = ImBezierCubicCalc(start, cp1, cp2, end, i / 24.0f);
        const ImVec2 d = p - ImLineClosestPoint(prev, next, p);
        best = std::min(best, d.x * d.x + d.y * d.y);
        prev = next;
    }
    return best;
}

// The last drawn (topmost) connection near p, -1 for none.
int ConnectionUnder(const GraphState& g, const ImVec2& canvasPos, const ImVec2& p) {
    int found = -1;
    for (size_t i = 0; i < g.connections.size(); ++i) {
        const Connection& c = g.connections[i];
        const Node* fn = FindNode(g, c.fromNode);
        const Node* tn = FindNode(g, c.toNode);
        if (!fn || !tn) continue;
        const ImVec2 start = fn->GetPortScreenPos(c.fromPort, false, canvasPos, g.pan, g.zoom);
        const ImVec2 end = tn->GetPortScreenPos(c.toPort, true, canvasPos, g.pan, g.zoom);
        if (DistanceToCurveSq(p, start, end, g.zoom) < kCurveHitDistance * kCurveHitDistance)
            found = static_cast<int>(i);
    }
    return found;
}

// A right click on a curve offers to delete it; anywhere else on the canvas,
// the menu that adds nodes. Opened as a context menu of the canvas item:
// also while one of them is open, so that the menu moves to the new click.
void OpenMenuOnRightClick(GraphState& g, const ImVec2& canvasPos, bool canvasHoveredThroughPopup) {
    if (!ImGui::IsMouseReleased(1) || !canvasHoveredThroughPopup) return;
    const int hit = ConnectionUnder(g, canvasPos, ImGui::GetIO().MousePos);
    if (hit == -1) {
        ImGui::OpenPopupEx(ImGui::GetID("##Ctx"), ImGuiPopupFlags_None);
        return;
    }
    g.menuConnection = g.connections[hit];
    ImGui::OpenPopupEx(ImGui::GetID("##ConnCtx"), ImGuiPopupFlags_None);
}

void DrawSizeProperty(Node& sel, const Settings& settings) {
    if (!sel.isSizeFixed) {
        ImGui::InputInt("Neurons", &sel.layerSize, 1, 100, 0);
        if (sel.layerSize < 1) sel.layerSize = 1;
        return;
    }
    ImGui::Text("Size: %d (auto)", sel.layerSize);
    if (sel.type == NodeType::Input) {
        ImGui::TextColored(kGrey, "= CONTEXT × EMBED");
        ImGui::TextColored(kGrey, "= %d × %d", settings.UI_CONTEXT, settings.UI_EMBED);
    } else if (sel.type == NodeType::Output) {
        ImGui::TextColored(kGrey, "= VOCAB_SIZE");
        ImGui::TextColored(kGrey, "= %d", settings.UI_VOCAB);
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
    g.history.Record(g);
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

bool SameProperties(const Node& a, const Node& b) {
    return a.layerSize == b.layerSize && a.branchCount == b.branchCount && a.activeBranch == b.activeBranch &&
           a.inputs.size() == b.inputs.size() && a.outputs.size() == b.outputs.size();
}

// A field's edit is one step from its first change until no field is held
// or typed into any more: typing 512 or dragging the slider is one step.
void TrackFieldEdit(GraphState& g, const Node& before, const Node& after) {
    if (!g.history.EditInProgress() && !SameProperties(before, after)) {
        GraphDocument d = DocumentOf(g);
        for (Node& n : d.nodes)
            if (n.id == before.id) {
                n = before;
                break;
            }
        g.history.Begin(LastingEdit::Field, std::move(d));
    }
    if (!ImGui::IsAnyItemActive()) g.history.End(LastingEdit::Field, g);
}

void DrawPropertiesPanel(GraphState& g, const ImVec2& canvasPos, const Settings& settings) {
    Node* sel = g.selectedNode == -1 ? nullptr : FindNode(g, g.selectedNode);
    if (!sel) {
        g.history.End(LastingEdit::Field, g);
        return;
    }
    ImGuiWindow* canvasWindow = ImGui::GetCurrentWindow()->RootWindow;
    ImGui::SetNextWindowPos(canvasPos + ImVec2(10, 10), 0, ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(240, 240), 0);
    bool deleteRequested = false;
    const Node before = *sel;
    if (ImGui::Begin("##Props", nullptr,
                     ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_AlwaysAutoResize)) {
        KeepInFrontOf(canvasWindow);
        ImGui::TextColored(ImVec4(1, 1, 0.5f, 1), "%s # %d", sel->title.c_str(), sel->id);
        ImGui::Separator();
        // The panel's width is fixed, so the fields leave room for their labels.
        ImGui::PushItemWidth(-(ImGui::CalcTextSize("Branches").x + ImGui::GetStyle().ItemInnerSpacing.x));
        DrawSizeProperty(*sel, settings);
        DrawBranchProperties(*sel);
        ImGui::PopItemWidth();
        ImGui::Spacing();
        deleteRequested = SignedButton("\xF0\x9F\x97\x91 Delete", Sign::Wastebasket, ImVec2(-1, 28));
    }
    ImGui::End();
    TrackFieldEdit(g, before, *sel);
    if (deleteRequested) DeleteNode(g, sel->id);
}

// Zooms by `factor` about the screen point `at`, which stays where it is.
void ZoomAbout(GraphState& g, const ImVec2& canvasPos, const ImVec2& at, float factor) {
    const ImVec2 world = ScreenToWorld(g, canvasPos, at);
    float zoom = std::clamp(g.zoom * factor, kMinZoom, kMaxZoom);
    // Stepping back and forth must land on exactly 1, where the view is unscaled.
    if (std::fabs(zoom - 1) < 0.01f) zoom = 1;
    g.zoom = zoom;
    g.pan = at - canvasPos - Scaled(world, zoom);
}

void UpdatePan(GraphState& g, const ImVec2& mouseScreen, const ImVec2& canvasPos, const ImGuiIO& io) {
    if (ImGui::IsMouseDown(2)) {
        if (!g.panning) {
            g.panning = true;
            g.panStart = mouseScreen - g.pan;
        }
        g.pan = mouseScreen - g.panStart;
    } else {
        g.panning = false;
    }
    if (!ImGui::IsWindowHovered(0) || io.MouseWheel == 0) return;
    if (io.KeyCtrl)
        ZoomAbout(g, canvasPos, mouseScreen, std::pow(kZoomStep, io.MouseWheel));
    else
        g.pan.y -= kWheelPan * io.MouseWheel;
}

bool NearPort(const ImVec2& mouse, const ImVec2& port, float zoom) {
    const ImVec2 d = mouse - port;
    return d.x * d.x + d.y * d.y < kPortHitRadiusSq * zoom * zoom;
}

void UpdateHover(GraphState& g, const ImVec2& mouseScreen, const ImVec2& canvasPos) {
    g.hoveredPortNode = -1;
    g.hoveredPortIdx = -1;
    for (const Node& n : g.nodes) {
        for (int side = 0; side < 2; ++side) {
            const bool isInput = side == 0;
            const int count = static_cast<int>((isInput ? n.inputs : n.outputs).size());
            for (int i = 0; i < count; ++i) {
                if (!NearPort(mouseScreen, n.GetPortScreenPos(i, isInput, canvasPos, g.pan, g.zoom), g.zoom))
                    continue;
                g.hoveredPortNode = n.id;
                g.hoveredPortIdx = i;
                g.hoveredPortType = isInput ? PortType::Input : PortType::Output;
            }
        }
    }
}

bool PortHovered(const GraphState& g) { return g.hoveredPortNode != -1; }

// The last connection into the hovered input port, -1 for none.
int ConnectionIntoHoveredPort(const GraphState& g) {
    if (g.hoveredPortType != PortType::Input) return -1;
    for (int i = static_cast<int>(g.connections.size()) - 1; i >= 0; --i)
        if (g.connections[i].toNode == g.hoveredPortNode && g.connections[i].toPort == g.hoveredPortIdx) return i;
    return -1;
}

// A press on a connected input port takes its connection off, to be dropped
// on another input port or nowhere; elsewhere a press on a port starts a new one.
void StartConnectionDrag(GraphState& g) {
    g.creatingConn = true;
    const int taken = ConnectionIntoHoveredPort(g);
    if (taken == -1) {
        g.connStartNode = g.hoveredPortNode;
        g.connStartPort = g.hoveredPortIdx;
        g.connStartType = g.hoveredPortType;
        return;
    }
    g.history.Begin(LastingEdit::ConnectionDrag, g);
    g.detached = g.connections[taken];
    g.detachedIndex = taken;
    g.connections.erase(g.connections.begin() + taken);
    g.connStartNode = g.detached.fromNode;
    g.connStartPort = g.detached.fromPort;
    g.connStartType = PortType::Output;
}

// Ends the drag; a detached connection goes back where it was.
void CancelConnectionDrag(GraphState& g) {
    if (g.detachedIndex != -1) {
        const size_t at = std::min(static_cast<size_t>(g.detachedIndex), g.connections.size());
        g.connections.insert(g.connections.begin() + static_cast<std::ptrdiff_t>(at), g.detached);
        g.detachedIndex = -1;
    }
    g.creatingConn = false;
    g.history.End(LastingEdit::ConnectionDrag, g);
}

bool ConnectionEndsOnHoveredPort(const GraphState& g) {
    return PortHovered(g) && g.hoveredPortNode != g.connStartNode && g.hoveredPortType != g.connStartType;
}

void FinishConnectionDrag(GraphState& g) {
    if (ConnectionEndsOnHoveredPort(g)) {
        const Connection made = g.connStartType == PortType::Output
                                    ? Connection(g.connStartNode, g.connStartPort, g.hoveredPortNode, g.hoveredPortIdx)
                                    : Connection(g.hoveredPortNode, g.hoveredPortIdx, g.connStartNode, g.connStartPort);
        // Dropped back where it came from: as if it had never moved.
        if (g.detachedIndex != -1 && SameConnection(made, g.detached)) {
            CancelConnectionDrag(g);
            return;
        }
        // The same two ports twice would only double the layer's sources.
        if (IndexOfConnection(g, made) == -1) {
            if (g.detachedIndex == -1) g.history.Record(g);
            g.connections.push_back(made);
        }
    }
    g.detachedIndex = -1;
    g.creatingConn = false;
    g.history.End(LastingEdit::ConnectionDrag, g);
}

void UpdateConnectionDrag(GraphState& g, const ImVec2& mouseScreen, bool clicked) {
    if (clicked && PortHovered(g) && !g.panning) StartConnectionDrag(g);
    if (!g.creatingConn) return;
    g.connMousePos = mouseScreen;
    if (ImGui::IsMouseReleased(0)) FinishConnectionDrag(g);
    if (g.creatingConn && ImGui::IsMouseClicked(1, false)) CancelConnectionDrag(g);
}

bool BoxContains(const Node& n, const GraphState& g, const ImVec2& canvasPos, const ImVec2& p) {
    const ImVec2 scr = NodeScreenPos(n, canvasPos, g.pan, g.zoom);
    const ImVec2 size = Scaled(n.size, g.zoom);
    return p.x >= scr.x && p.y >= scr.y && p.x < scr.x + size.x && p.y < scr.y + size.y;
}

void UpdateNodeDrag(GraphState& g, const ImVec2& mouseScreen, const ImVec2& mouseWorld, const ImVec2& canvasPos,
                    bool clicked) {
    bool anyDragging = false;
    for (Node& n : g.nodes) {
        if (clicked && !g.creatingConn && BoxContains(n, g, canvasPos, mouseScreen)) {
            g.history.Begin(LastingEdit::NodeDrag, g);
            n.selected = true;
            n.dragging = true;
            g.selectedNode = n.id;
            n.dragOffset = mouseWorld - n.pos;
        }
        if (n.dragging) {
            n.pos = mouseWorld - n.dragOffset;
            if (ImGui::IsMouseReleased(0)) n.dragging = false;
        }
        anyDragging = anyDragging || n.dragging;
    }
    // The whole drag, from press to release, is one step.
    if (!anyDragging) g.history.End(LastingEdit::NodeDrag, g);
}

void ShowTooltip(const char* text) {
    ImGui::BeginTooltip();
    ImGui::TextUnformatted(text);
    ImGui::EndTooltip();
}

void ShowCheckTooltip(const GraphState& g, const ImVec2& canvasPos) {
    const ImVec2 mouse = ImGui::GetIO().MousePos;
    const Node* problem = ProblemNode(g);
    if (problem && BoxContains(*problem, g, canvasPos, mouse)) {
        ShowTooltip(g.problemText.c_str());
        return;
    }
    for (int id : g.idleNodes) {
        const Node* n = FindNode(g, id);
        if (n && BoxContains(*n, g, canvasPos, mouse)) {
            ShowTooltip("adds nothing to the output");
            return;
        }
    }
}

void ClearSelectionOnEmptyPress(GraphState& g, const ImVec2& mouseScreen, const ImVec2& canvasPos, bool clicked) {
    if (!clicked || PortHovered(g) || g.creatingConn || g.panning) return;
    for (const Node& n : g.nodes)
        if (BoxContains(n, g, canvasPos, mouseScreen)) return;
    g.selectedNode = -1;
    for (Node& n : g.nodes) n.selected = false;
}

bool NodeBeingDragged(const GraphState& g) {
    return std::any_of(g.nodes.begin(), g.nodes.end(), [](const Node& n) { return n.dragging; });
}

void HandleEditKeys(GraphState& g, const Settings& settings) {
    // A drag in progress holds the graph; it ends before any key acts on it.
    if (g.creatingConn || NodeBeingDragged(g)) return;
    if (CtrlKey(KeyPressed(ImGuiKey_Z)))
        g.history.Undo(g, settings);
    else if (CtrlShiftKey(KeyPressed(ImGuiKey_Z)) || CtrlKey(KeyPressed(ImGuiKey_Y)))
        g.history.Redo(g, settings);
    else if ((KeyPressed(ImGuiKey_Delete) || KeyPressed(ImGuiKey_Backspace)) && FindNode(g, g.selectedNode))
        DeleteNode(g, g.selectedNode);
}

void HandleKeys(GraphState& g, const ImVec2& canvasSize, const Settings& settings) {
    // A modal dialog holds the keys as it holds the mouse.
    if (!KeysFree() || ImGui::GetTopMostPopupModal()) return;
    if (KeyPressed(ImGuiKey_Escape) && g.creatingConn) CancelConnectionDrag(g);
    if (KeyPressed(ImGuiKey_Home)) FitView(g, canvasSize);
    HandleEditKeys(g, settings);
}

// The world rectangle that the nodes and their ports cover.
ImRect GraphBounds(const GraphState& g) {
    ImRect r(ImVec2(FLT_MAX, FLT_MAX), ImVec2(-FLT_MAX, -FLT_MAX));
    for (const Node& n : g.nodes) {
        const size_t ports = std::max(n.inputs.size(), n.outputs.size());
        const float portsBottom = ports == 0 ? 0 : 30 + 22 * static_cast<float>(ports - 1) + kPortReach;
        r.Add(ImVec2(n.pos.x - kPortReach, n.pos.y));
        r.Add(ImVec2(n.pos.x + n.size.x + kPortReach, n.pos.y + std::max(n.size.y, portsBottom)));
    }
    return r;
}

}  // namespace

void FitView(GraphState& g, const ImVec2& canvasSize) {
    if (g.nodes.empty()) return;
    const ImRect bounds = GraphBounds(g);
    const ImVec2 room = canvasSize - ImVec2(2 * kFitMargin, 2 * kFitMargin);
    const float fit = std::min(room.x / std::max(bounds.GetWidth(), 1.0f), room.y / std::max(bounds.GetHeight(), 1.0f));
    g.zoom = std::clamp(std::min(fit, 1.0f), kMinZoom, kMaxZoom);
    g.pan = Scaled(canvasSize, 0.5f) - Scaled(bounds.GetCenter(), g.zoom);
}

void DrawGraph(GraphState& g, const ImVec2& canvasSize, const Settings& settings) {
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 canvasPos = ImGui::GetCursorScreenPos();
    DrawBackground(dl, canvasPos, canvasSize, g.pan, g.zoom);
    DrawConnections(dl, g, canvasPos, g.pan);
    for (const Node& n : g.nodes) DrawNode(dl, n, g, canvasPos, g.pan);
    DrawLayerLabels(dl, g, canvasPos);
    DrawCheckMarks(dl, g, canvasPos);

    // The button refuses a zero extent, which a collapsed column can give.
    ImGui::InvisibleButton("##Canvas", ImVec2(std::max(canvasSize.x, 1.0f), std::max(canvasSize.y, 1.0f)), 0);
    const bool hovered = ImGui::IsItemHovered(0);
    const bool hoveredThroughPopup = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenBlockedByPopup);
    if (hovered) {
        HandleInput(g, canvasPos, canvasSize);
        ShowCheckTooltip(g, canvasPos);
    }
    HandleKeys(g, canvasSize, settings);
    OpenMenuOnRightClick(g, canvasPos, hoveredThroughPopup);
    DrawContextMenu(g, canvasPos, settings);
    DrawConnectionMenu(g);
    DrawPropertiesPanel(g, canvasPos, settings);
}

void HandleInput(GraphState& g, const ImVec2& canvasPos, const ImVec2& /*canvasSize*/) {
    const ImGuiIO& io = ImGui::GetIO();
    const ImVec2 mouseScreen = io.MousePos;
    const ImVec2 mouseWorld = ScreenToWorld(g, canvasPos, mouseScreen);
    const bool clicked = ImGui::IsMouseClicked(0, false);
    // A press on the canvas takes the keyboard from the panel's fields.
    if (clicked) g.history.End(LastingEdit::Field, g);
    UpdatePan(g, mouseScreen, canvasPos, io);
    UpdateHover(g, mouseScreen, canvasPos);
    UpdateConnectionDrag(g, mouseScreen, clicked);
    UpdateNodeDrag(g, mouseScreen, mouseWorld, canvasPos, clicked);
    ClearSelectionOnEmptyPress(g, mouseScreen, canvasPos, clicked);
}

}  // namespace NodeEditor
