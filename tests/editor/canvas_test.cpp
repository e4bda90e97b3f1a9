/*
 * Drives the node canvas through simulated mouse and keyboard input and checks what the graph, the
 * view, the undo history and the drawn vertices look like afterwards. The Canvas fixture owns that
 * state and draws it in a window of fixed size; its helpers turn node ids into screen points,
 * which go to ui as clicks, drags and keys. Those points depend on the pan, the zoom and the
 * node's place at the moment of the call, so a test asks for them again after a change.
 * CanvasEdits starts from a small graph, EditSteps adds named user edits, and UndoEach runs a
 * table of them through undo and redo. The remaining tests measure legibility: overlapping texts,
 * contrast, and the zoom at start-up.
 */
#include <algorithm>
#include <array>
#include <cfloat>
#include <climits>
#include <cmath>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "editor/view/canvas.h"
#include "editor/view/palette.h"
#include "imgui_frames.h"
#include "test_support.h"
#include "tests/support/case_name.h"

using namespace NodeEditor;

namespace {

ImVec2 Plus(const ImVec2& a, const ImVec2& b) { return ImVec2(a.x + b.x, a.y + b.y); }

// Flattens each connection to from node, from port, to node, to port, so that a whole list
// compares with one EXPECT_EQ. The order of g.connections is kept, so an expected list checks a
// connection's place as well as its presence.
std::vector<std::array<int, 4>> Links(const GraphState& g) {
    std::vector<std::array<int, 4>> out;
    for (const Connection& c : g.connections) out.push_back({c.fromNode, c.fromPort, c.toNode, c.toPort});
    return out;
}

std::vector<std::string> PortNames(const std::vector<Port>& ports) {
    std::vector<std::string> names;
    for (const Port& p : ports) names.push_back(p.name);
    return names;
}

// Every field of the document that undo restores, in one comparable text.
std::string Describe(const GraphState& g) {
    // Floats go out at the stream's default six significant digits, so a smaller difference in a
    // position goes unseen. Pan, zoom and selection are left out: they belong to the view, and
    // undo is expected to leave them alone.
    std::ostringstream out;
    for (const Node& n : g.nodes) {
        out << "#" << n.id << " " << n.title << " type " << static_cast<int>(n.type) << " at " << n.pos.x << ","
            << n.pos.y << " size " << n.size.x << "," << n.size.y << " neurons " << n.layerSize << " branches "
            << n.branchCount << " branch " << n.activeBranch << " activation " << static_cast<int>(n.activation)
            << " fixed " << n.isSizeFixed << " in";
        for (const std::string& p : PortNames(n.inputs)) out << " " << p;
        out << " out";
        for (const std::string& p : PortNames(n.outputs)) out << " " << p;
        out << "\n";
    }
    for (const Connection& c : g.connections)
        out << c.fromNode << ":" << c.fromPort << " -> " << c.toNode << ":" << c.toPort << "\n";
    // With the id counter in the text, undoing an added node must also give its id back, or the
    // descriptions before and after differ.
    out << "next " << g.nextId << "\n";
    return out.str();
}

// The canvas fills a fixed window at the display's corner. Nodes are placed
// right of x = 250 so that the properties panel at the corner covers none.
class Canvas : public ::testing::Test {
protected:
    GraphState g;
    CanvasState view;
    GraphHistory history;
    GraphCheck check;
    std::vector<LayerStructure_t> network;  // none: no node is marked as not applied
    std::vector<NodeActivity> activity;
    // Each drawn frame rewrites both, and the helpers below read canvasPos as the last frame left
    // it. It is the corner of the window's content, so it can lie inside the window's own corner
    // by the padding.
    ImVec2 canvasPos{0, 0};
    ImVec2 canvasSize{0, 0};
    // Declared last on purpose of order: members are built in declaration order and destroyed in
    // reverse, so everything that DrawCanvasWindow reads through this callback exists before ui
    // does and outlives it.
    HeadlessFrames ui{[this] { DrawCanvasWindow(); }};

    void DrawCanvasWindow() {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(1100, 750));
        // NoMove and NoScrollWithMouse leave drags and the wheel to the canvas; without them ImGui
        // would move or scroll the window itself. NoSavedSettings keeps a stored layout from
        // overriding the fixed place and size that the tests' screen points count on.
        ImGui::Begin("Canvas", nullptr,
                     ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollWithMouse |
                         ImGuiWindowFlags_NoSavedSettings);
        canvasPos = ImGui::GetCursorScreenPos();
        canvasSize = ImGui::GetContentRegionAvail();
        DrawGraph(g, view, history, check, canvasSize, kSettings, network, activity);
        ImGui::End();
    }

    // Puts the node straight into the graph, past the canvas and the history, so a test's setup
    // adds no undo step. The post-increment returns the id that the node has just received. Tests
    // keep this id rather than a reference, since a later emplace_back may move the nodes in
    // memory.
    int AddNode(NodeType type, const ImVec2& pos) {
        g.nodes.emplace_back(g.nextId, "Node", type);
        g.nodes.back().TakeFixedSize(kSettings);
        g.nodes.back().pos = pos;
        return g.nextId++;
    }
    // Dereferences without a check, so the id must be in the graph. Tests that expect a node to be
    // gone call FindNode and compare with nullptr.
    const Node& NodeWithId(int id) const { return *FindNode(g, id); }
    ImVec2 PortAt(int id, int idx, bool isInput) const {
        return NodeWithId(id).GetPortScreenPos(idx, isInput, canvasPos, view.pan, view.zoom);
    }
    // The offset is in the graph's units from the node's top left corner and is scaled with the
    // node; pan and canvasPos are added afterwards, in pixels. At zoom 1 a node at (250, 100)
    // gives (340, 160) plus both of these.
    ImVec2 InBox(int id, const ImVec2& offset = ImVec2(90, 60)) const {
        const ImVec2 w = Plus(NodeWithId(id).pos, offset);
        return Plus(Plus(canvasPos, view.pan), ImVec2(w.x * view.zoom, w.y * view.zoom));
    }
    // A screen point, which follows neither pan nor zoom. A test that clicks here has to keep its
    // nodes and curves away from it.
    ImVec2 EmptyCanvas() const { return ImVec2(900, 650); }
    static const ImDrawList& CanvasDrawList() { return *HeadlessFrames::Window("Canvas")->DrawList; }
    // Whether any vertex of the canvas is drawn in colour c, within `area` when given.
    static bool DrawnIn(ImU32 c, const ImRect& area = ImRect(-1e9f, -1e9f, 1e9f, 1e9f)) {
        // Looks at vertices, not at filled pixels: a shape that covers the area with all its
        // corners outside it is not found. The packed colour must match exactly, alpha included,
        // so a blended or faded shade does not count.
        for (const ImDrawVert& v : CanvasDrawList().VtxBuffer)
            if (v.col == c && area.Contains(v.pos)) return true;
        return false;
    }
    // Not the opposite of DrawnIn: a colour with vertices on both sides of the area's edge makes
    // both true.
    static bool DrawnOutside(ImU32 c, const ImRect& area) {
        for (const ImDrawVert& v : CanvasDrawList().VtxBuffer)
            if (v.col == c && !area.Contains(v.pos)) return true;
        return false;
    }
    // The margin is in pixels and is applied after the zoom. A positive one takes in what is drawn
    // around the box; a negative one shrinks the box to its inner part.
    ImRect ScreenBox(int id, float margin = 0) const {
        const Node& n = NodeWithId(id);
        const ImVec2 corner = NodeScreenPos(n, canvasPos, view.pan, view.zoom);
        ImRect box(corner, Plus(corner, ImVec2(n.size.x * view.zoom, n.size.y * view.zoom)));
        box.Expand(margin);
        return box;
    }

    // Button 1 is the right one, and the extra frame gives the popup time to be laid out before
    // its widgets are located. On empty canvas the result has five entries, one for each kind of
    // node; on a curve it has one, the deletion. The menu is left open, so the caller has to click
    // an entry or press Escape.
    std::vector<ImVec2> ContextMenuItemsAt(const ImVec2& p) {
        ui.Click(p, 1);
        ui.Frame();
        ImGuiWindow* popup = HeadlessFrames::OpenPopup();
        if (!popup) return {};
        return ui.WidgetCentres(popup);
    }
    // Empty while no panel is shown, so code that indexes the result must have selected a node
    // first. Which entry is which depends on the type of that node, but Delete comes last.
    std::vector<ImVec2> PropertiesWidgets() {
        ImGuiWindow* props = HeadlessFrames::Window("##Props");
        return props ? ui.WidgetCentres(props) : std::vector<ImVec2>{};
    }
};

TEST_F(Canvas, ConnectsOutputToInputFromEitherEnd) {
    const int a = AddNode(NodeType::Hidden, ImVec2(250, 100));
    const int b = AddNode(NodeType::Hidden, ImVec2(550, 100));
    const int c = AddNode(NodeType::Hidden, ImVec2(550, 400));
    ui.Drag(PortAt(a, 0, false), PortAt(b, 0, true));
    EXPECT_FALSE(view.creatingConn);
    // Dragged backwards, from the input of c to the output of a, and still expected as a to c: the
    // output end is stored as the source, whichever end the drag started from.
    ui.Drag(PortAt(c, 0, true), PortAt(a, 0, false));
    EXPECT_EQ(Links(g), (std::vector<std::array<int, 4>>{{a, 0, b, 0}, {a, 0, c, 0}}));
}

TEST_F(Canvas, RefusesConnectionsToTheSameNodeTheSameSideOrNowhere) {
    const int a = AddNode(NodeType::Hidden, ImVec2(250, 100));
    const int b = AddNode(NodeType::Hidden, ImVec2(550, 100));
    // In order: a node's output to its own input, output to output, input to input, and a drop on
    // nothing. After each one the pending connection must be gone as well, or the next drag would
    // start from a stale state.
    const std::pair<ImVec2, ImVec2> drags[] = {
        {PortAt(a, 0, false), PortAt(a, 0, true)},
        {PortAt(a, 0, false), PortAt(b, 0, false)},
        {PortAt(b, 0, true), PortAt(a, 0, true)},
        {PortAt(a, 0, false), EmptyCanvas()},
    };
    for (const auto& [from, to] : drags) {
        ui.Drag(from, to);
        EXPECT_FALSE(view.creatingConn);
    }
    EXPECT_TRUE(g.connections.empty());
}

TEST_F(Canvas, RightClickCancelsAConnectionBeingDragged) {
    const int a = AddNode(NodeType::Hidden, ImVec2(250, 100));
    const int b = AddNode(NodeType::Hidden, ImVec2(550, 100));
    ui.MoveTo(PortAt(a, 0, false));
    ui.Press(0);
    ui.MoveTo(PortAt(b, 0, true));
    ASSERT_TRUE(view.creatingConn);
    // The right button goes down while the left one is still held over a valid input. The later
    // release of the left button would complete the connection if the cancel had not ended it.
    ui.Press(1);
    EXPECT_FALSE(view.creatingConn);
    ui.Release(1);
    ui.Release(0);
    EXPECT_TRUE(g.connections.empty());
}

TEST_F(Canvas, PressOnAPortInsideTheBoxNeitherSelectsNorMovesTheNode) {
    const int a = AddNode(NodeType::Hidden, ImVec2(250, 100));
    const ImVec2 before = NodeWithId(a).pos;
    // The point lies inside the box near its right edge, where the output port reaches over it.
    // The port has to win the press there; otherwise this drag would carry the node off to the
    // empty canvas.
    ui.Drag(InBox(a, ImVec2(179, 30)), EmptyCanvas());
    EXPECT_EQ(view.selectedNode, -1);
    EXPECT_FALSE(IsSelected(view, a));
    EXPECT_EQ(NodeWithId(a).pos.x, before.x);
    EXPECT_EQ(NodeWithId(a).pos.y, before.y);
}

TEST_F(Canvas, SelectsTwoNodesAndClearsThemOnEmptyCanvas) {
    const int a = AddNode(NodeType::Hidden, ImVec2(250, 100));
    const int b = AddNode(NodeType::Output, ImVec2(550, 300));
    // Plain clicks add to the selection: the second one keeps the first node selected, and
    // selectedNode names the one clicked last.
    ui.Click(InBox(a));
    ui.Click(InBox(b));
    EXPECT_TRUE(IsSelected(view, a));
    EXPECT_TRUE(IsSelected(view, b));
    EXPECT_EQ(view.selectedNode, b);
    ImGuiWindow* props = HeadlessFrames::Window("##Props");
    ASSERT_NE(props, nullptr);
    // The click raised the canvas's window; the panel must not end up behind it.
    EXPECT_GT(ImGui::FindWindowDisplayIndex(props), ImGui::FindWindowDisplayIndex(HeadlessFrames::Window("Canvas")));

    ui.Click(EmptyCanvas());
    EXPECT_FALSE(IsSelected(view, a));
    EXPECT_FALSE(IsSelected(view, b));
    EXPECT_EQ(view.selectedNode, -1);
    EXPECT_EQ(HeadlessFrames::Window("##Props"), nullptr);
}

TEST_F(Canvas, DraggingANodeMovesItWithTheMouse) {
    const int a = AddNode(NodeType::Hidden, ImVec2(250, 100));
    // At zoom 1 pixels equal graph units, so the drag by (70, -40) takes the node from (250, 100)
    // to exactly (320, 60).
    ui.Drag(InBox(a), Plus(InBox(a), ImVec2(70, -40)));
    EXPECT_EQ(NodeWithId(a).pos.x, 320);
    EXPECT_EQ(NodeWithId(a).pos.y, 60);
    EXPECT_TRUE(view.nodeDrags.empty());
}

// The properties panel lies over the canvas: a drag that ends there ends
// all the same, and the mouse moves nothing after it.
TEST_F(Canvas, ADragReleasedOverThePropertiesPanelEndsThere) {
    const int a = AddNode(NodeType::Hidden, ImVec2(250, 100));
    const int b = AddNode(NodeType::Hidden, ImVec2(550, 300));
    ui.Click(InBox(a));
    ImGuiWindow* props = HeadlessFrames::Window("##Props");
    ASSERT_NE(props, nullptr);
    // The panel exists because the node was selected just before, and its place is read from the
    // drawn window rather than assumed.
    const ImVec2 overPanel = props->Rect().GetCenter();
    ui.Drag(InBox(a), overPanel);
    EXPECT_TRUE(view.nodeDrags.empty());
    const ImVec2 dropped = NodeWithId(a).pos;
    ui.MoveTo(EmptyCanvas());
    EXPECT_EQ(NodeWithId(a).pos.x, dropped.x);
    EXPECT_EQ(NodeWithId(a).pos.y, dropped.y);

    // The same release over the panel for the two other drags that hold state: a connection from a
    // port, and a pan with button 2, the middle one.
    ui.Drag(PortAt(b, 0, false), overPanel);
    EXPECT_FALSE(view.creatingConn);
    ui.Drag(ImVec2(600, 400), overPanel, 2);
    EXPECT_FALSE(view.panning);
}

TEST_F(Canvas, WheelAndMiddleButtonPanTheView) {
    ui.MoveTo(EmptyCanvas());
    ui.Wheel(1);
    EXPECT_EQ(view.pan.x, 100);
    EXPECT_EQ(view.pan.y, 60);

    // The middle drag goes by (37, -21), which the pan follows pixel for pixel: 100 + 37 = 137 and
    // 60 - 21 = 39.
    ui.Drag(ImVec2(600, 400), ImVec2(637, 379), 2);
    EXPECT_EQ(view.pan.x, 137);
    EXPECT_EQ(view.pan.y, 39);
    EXPECT_FALSE(view.panning);
}

struct KindCase {
    NodeType type;
    const char* title;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    int32_t layerSize;
};

TEST_F(Canvas, ContextMenuAddsEachKindOfNodeWhereTheMouseClicks) {
    // In the order of the menu's entries, because the loop clicks entry k for case k. The sizes
    // 65536 and 300 follow from kSettings.
    const KindCase kinds[] = {
        {NodeType::Input, "Input", {}, {"Out"}, 65536},
        {NodeType::Hidden, "Hidden", {"In"}, {"Out"}, 128},
        {NodeType::Output, "Output", {"In"}, {}, 300},
        {NodeType::Splitter, "Splitter", {"In"}, {"Br 0", "Br 1"}, 128},
        {NodeType::Merger, "Merger", {"Br 0", "Br 1"}, {"Out"}, 128},
    };
    // Starting at 7 with an empty graph shows that ids come from nextId and not from the number of
    // nodes. Five additions use 7 to 11 and leave 12.
    g.nextId = 7;
    for (size_t k = 0; k < std::size(kinds); ++k) {
        SCOPED_TRACE(kinds[k].title);
        const std::vector<ImVec2> items = ContextMenuItemsAt(ImVec2(500, 300));
        ASSERT_EQ(items.size(), 5u);
        ui.Click(items[k]);
        ASSERT_EQ(g.nodes.size(), k + 1);
        const Node& n = g.nodes.back();
        EXPECT_EQ(n.id, 7 + static_cast<int>(k));
        EXPECT_EQ(n.type, kinds[k].type);
        EXPECT_EQ(n.title, kinds[k].title);
        EXPECT_EQ(PortNames(n.inputs), kinds[k].inputs);
        EXPECT_EQ(PortNames(n.outputs), kinds[k].outputs);
        EXPECT_EQ(n.layerSize, kinds[k].layerSize);
        EXPECT_EQ(n.branchCount, 2);
        // The node's corner lands where the entry was clicked, not where the menu was opened. The
        // conversion back to graph units needs no division here, since the zoom is 1.
        EXPECT_EQ(n.pos.x, items[k].x - canvasPos.x - view.pan.x);
        EXPECT_EQ(n.pos.y, items[k].y - canvasPos.y - view.pan.y);
        EXPECT_EQ(HeadlessFrames::OpenPopup(), nullptr);
    }
    EXPECT_EQ(g.nextId, 12);
}

TEST_F(Canvas, BranchesSliderRebuildsThePortsOnlyOnRelease) {
    const int m = AddNode(NodeType::Merger, ImVec2(250, 300));
    ui.Click(InBox(m));
    const std::vector<ImVec2> widgets = PropertiesWidgets();  // Neurons, Branches, Delete
    ASSERT_EQ(widgets.size(), 3u);
    ui.MoveTo(widgets[1]);
    ui.Press(0);
    // Pulling 400 pixels to the right runs the slider to its maximum of 8. The button is still
    // held, so the count has already changed while the Merger keeps its two ports; the release
    // rebuilds them, and with names counted from Br 0 the eighth is Br 7.
    ui.MoveTo(Plus(widgets[1], ImVec2(400, 0)));
    EXPECT_EQ(NodeWithId(m).branchCount, 8);
    EXPECT_EQ(NodeWithId(m).inputs.size(), 2u);
    ui.Release(0);
    EXPECT_EQ(NodeWithId(m).inputs.size(), 8u);
    EXPECT_EQ(NodeWithId(m).inputs.back().name, "Br 7");
}

TEST_F(Canvas, NeuronsBelowOneBecomeOne) {
    const int h = AddNode(NodeType::Hidden, ImVec2(250, 300));
    ui.Click(InBox(h));
    // Neurons, the activations' two rows (Tanh, ReLU; Sigmoid, Linear), Delete
    const std::vector<ImVec2> widgets = PropertiesWidgets();
    ASSERT_EQ(widgets.size(), 4u);
    ui.Click(widgets[0]);
    ui.Type("0");
    EXPECT_EQ(NodeWithId(h).layerSize, 1);
}

// Tanh, ReLU / Sigmoid, Linear, two a row; the Output node's Softmax is named, not offered.
TEST_F(Canvas, HiddenNodeTakesItsActivationFromTheRadioButtons) {
    const int h = AddNode(NodeType::Hidden, ImVec2(250, 300));
    ui.Click(InBox(h));
    const std::vector<ImVec2> rows = PropertiesWidgets();
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(NodeWithId(h).activation, Activation::Tanh);
    // The second of each row lies right of the first: found by moving along the row.
    auto secondOfRow = [&](const ImVec2& first) {
        // A row of two radio buttons yields one centre, that of its first button. This notes the
        // id hovered there and moves right pixel by pixel until another id is hovered; the gap
        // between them has id 0 and is skipped. The returned point is 4 pixels further in, so that
        // a click lands well on the button. If none is found within 200 pixels it returns the
        // first button, and the check on the activation then fails.
        ui.MoveTo(first);
        const ImGuiID own = GImGui->HoveredId;
        for (float x = first.x; x < first.x + 200; x += 1) {
            ui.MoveTo(ImVec2(x, first.y));
            if (GImGui->HoveredId != 0 && GImGui->HoveredId != own) return ImVec2(x + 4, first.y);
        }
        return first;
    };
    // The node starts with Tanh, and every click in this order asks for a value other than the
    // current one, so a click without effect cannot pass.
    const struct {
        ImVec2 at;
        Activation expected;
    } clicks[] = {{rows[2], Activation::Sigmoid},
                  {secondOfRow(rows[1]), Activation::ReLU},
                  {secondOfRow(rows[2]), Activation::Linear},
                  {rows[1], Activation::Tanh}};
    for (const auto& c : clicks) {
        ui.Click(c.at);
        EXPECT_EQ(NodeWithId(h).activation, c.expected) << InfoOf(c.expected).label;
    }
    ui.Click(secondOfRow(rows[1]));
    const std::vector<NodeText> texts = NodeTexts(NodeWithId(h));
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const NodeText& t) { return t.text == "ReLU"; }))
        << "the node names an activation other than Tanh";

    const int o = AddNode(NodeType::Output, ImVec2(600, 300));
    ui.Click(InBox(o));
    EXPECT_EQ(PropertiesWidgets().size(), 1u) << "Delete alone: the Output's activation is not a choice";
}

TEST_F(Canvas, InputNodeTakesItsBranchFromTheRadioButtons) {
    const int i = AddNode(NodeType::Input, ImVec2(250, 300));
    ui.Click(InBox(i));
    const std::vector<ImVec2> widgets = PropertiesWidgets();  // Combined, A (0), B (1), Delete
    ASSERT_EQ(widgets.size(), 4u);
    // The entries map to activeBranch as -1 for Combined, 0 for A and 1 for B, so the third entry
    // gives 1 and the first leads back to -1.
    ui.Click(widgets[2]);
    EXPECT_EQ(NodeWithId(i).activeBranch, 1);
    ui.Click(widgets[0]);
    EXPECT_EQ(NodeWithId(i).activeBranch, -1);
}

TEST_F(Canvas, DeleteRemovesTheNodeAndExactlyItsConnections) {
    const int a = AddNode(NodeType::Input, ImVec2(250, 100));
    const int b = AddNode(NodeType::Hidden, ImVec2(500, 100));
    const int c = AddNode(NodeType::Hidden, ImVec2(750, 100));
    const int d = AddNode(NodeType::Output, ImVec2(750, 400));
    // Three of the five connections touch b, as source or as target. The two others must survive
    // in their old order.
    g.connections = {{a, 0, b, 0}, {b, 0, c, 0}, {a, 0, c, 0}, {c, 0, d, 0}, {b, 0, d, 0}};
    ui.Click(InBox(b));
    const std::vector<ImVec2> widgets = PropertiesWidgets();
    ASSERT_FALSE(widgets.empty());
    ui.Click(widgets.back());
    EXPECT_EQ(Links(g), (std::vector<std::array<int, 4>>{{a, 0, c, 0}, {c, 0, d, 0}}));
    ASSERT_EQ(g.nodes.size(), 3u);
    EXPECT_EQ(FindNode(g, b), nullptr);
    EXPECT_EQ(view.selectedNode, -1);

    // Three nodes are left and id 1 is free, yet the next node gets 4: a deletion does not hand
    // ids out again, so nothing that still names the old node can come to mean the new one.
    const std::vector<ImVec2> items = ContextMenuItemsAt(ImVec2(500, 500));
    ASSERT_EQ(items.size(), 5u);
    ui.Click(items[1]);
    EXPECT_EQ(g.nodes.back().id, 4);
}

TEST_F(Canvas, ConnectionsNamingMissingNodesAreSkipped) {
    const int a = AddNode(NodeType::Hidden, ImVec2(250, 100));
    // Two connections name node 42, which does not exist, and the third names ports that node a
    // lacks. The pending connection starts at the missing node too. Drawing and hit testing have
    // to pass over them without removing them from the graph.
    g.connections = {{a, 0, 42, 0}, {42, 0, a, 0}, {a, 9, a, 9}};
    view.creatingConn = true;
    view.connStartNode = 42;
    ui.MoveTo(InBox(a));
    ui.Frame();
    EXPECT_EQ(g.connections.size(), 3u);
}

// A graph of three nodes and one connection, for the edit tests.
class CanvasEdits : public Canvas {
protected:
    // These initialisers run after the Canvas base is complete, so g is ready, and in declaration
    // order, which gives a, b and m the ids 0, 1 and 2. Nothing here goes through the canvas, so
    // the tests begin with no undo steps.
    int a = AddNode(NodeType::Input, ImVec2(250, 100));
    int b = AddNode(NodeType::Hidden, ImVec2(550, 100));
    int m = AddNode(NodeType::Merger, ImVec2(550, 400));
    void SetUp() override { g.connections = {{a, 0, b, 0}}; }

    void Undo() { ui.Key(ImGuiKey_Z, true); }
    void Redo() { ui.Key(ImGuiKey_Y, true); }
    void RedoWithShift() { ui.Key(ImGuiKey_Z, true, true); }
    // At t = 0.5 the four points weigh 1/8, 3/8, 3/8 and 1/8, so the handles' +h and -h cancel out
    // and the result is the midpoint between the two ports.
    ImVec2 CurveMiddle(const Connection& c) const {
        const ImVec2 s = PortAt(c.fromNode, c.fromPort, false), e = PortAt(c.toNode, c.toPort, true);
        const ImVec2 h(60 * view.zoom, 0);
        return ImBezierCubicCalc(s, Plus(s, h), ImVec2(e.x - h.x, e.y), e, 0.5f);
    }
};

// The edits of the table below, each as a user makes it.
struct EditSteps : CanvasEdits {
    // Static functions that take the fixture, so that the table can hold them as plain function
    // pointers. As members of EditSteps they may still use the protected helpers of Canvas through
    // the reference.
    static void SelectHidden(EditSteps& s) { s.ui.Click(s.InBox(s.b)); }
    static void SelectMerger(EditSteps& s) { s.ui.Click(s.InBox(s.m)); }
    static void SelectInput(EditSteps& s) { s.ui.Click(s.InBox(s.a)); }
    static void Nothing(EditSteps&) {}
    static void AddFromMenu(EditSteps& s) {
        const std::vector<ImVec2> items = s.ContextMenuItemsAt(ImVec2(800, 250));
        // A failed ASSERT leaves this function alone and not the test that called it; UndoEach
        // therefore wraps its edits in ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(items.size(), 5u);
        s.ui.Click(items[1]);
    }
    static void DeleteButton(EditSteps& s) { s.ui.Click(s.PropertiesWidgets().back()); }
    static void DeleteKey(EditSteps& s) { s.ui.Key(ImGuiKey_Delete); }
    static void BackspaceKey(EditSteps& s) { s.ui.Key(ImGuiKey_Backspace); }
    static void DragInSteps(EditSteps& s) {
        s.ui.MoveTo(s.InBox(s.b));
        s.ui.Press(0);
        // InBox is asked again in each round and gives a point on the node where it is now, so
        // each move goes 10 right and 7 down from the last. Five of them carry the node by (50,
        // 35) under a single press, which must become one undo step and not five.
        for (int i = 1; i <= 5; ++i) s.ui.MoveTo(Plus(s.InBox(s.b), ImVec2(10, 7)));
        s.ui.Release(0);
    }
    static void Connect(EditSteps& s) { s.ui.Drag(s.PortAt(s.b, 0, false), s.PortAt(s.m, 1, true)); }
    static void DeleteFromCurveMenu(EditSteps& s) {
        const std::vector<ImVec2> items = s.ContextMenuItemsAt(s.CurveMiddle(s.g.connections[0]));
        ASSERT_EQ(items.size(), 1u);
        s.ui.Click(items[0]);
    }
    // Pressing on a connected input takes hold of its connection by that end; dropping it on empty
    // canvas removes it.
    static void DetachByDragging(EditSteps& s) { s.ui.Drag(s.PortAt(s.b, 0, true), s.EmptyCanvas()); }
    static void TypeNeurons(EditSteps& s) {
        s.ui.Click(s.PropertiesWidgets()[0]);
        for (const char* digit : {"5", "1", "2"}) s.ui.Type(digit);
        // The click elsewhere takes the keyboard away from the field and so ends the edit. The
        // three digits together have to count as one undo step.
        s.ui.Click(s.EmptyCanvas());
    }
    static void SlideBranches(EditSteps& s) {
        const ImVec2 slider = s.PropertiesWidgets()[1];
        s.ui.MoveTo(slider);
        s.ui.Press(0);
        s.ui.MoveTo(Plus(slider, ImVec2(50, 0)));
        s.ui.MoveTo(Plus(slider, ImVec2(400, 0)));
        s.ui.Release(0);
    }
    // The same entry as in ChooseSigmoid: what entry 2 means depends on the selected node, B for
    // an Input and the Sigmoid row for a Hidden node. Each edit therefore needs its matching
    // prepare function.
    static void ChooseBranchB(EditSteps& s) { s.ui.Click(s.PropertiesWidgets()[2]); }
    static void ChooseSigmoid(EditSteps& s) { s.ui.Click(s.PropertiesWidgets()[2]); }
};

struct EditCase {
    const char* name;
    // Brings the graph into the state the edit starts from (a selection, say).
    void (*prepare)(EditSteps& s);
    void (*edit)(EditSteps& s);
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name; without it, it
// would dump the struct's bytes.
void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }

const EditCase kEdits[] = {
    {"AddNode", EditSteps::Nothing, EditSteps::AddFromMenu},
    {"DeleteButton", EditSteps::SelectHidden, EditSteps::DeleteButton},
    {"DeleteKey", EditSteps::SelectHidden, EditSteps::DeleteKey},
    {"BackspaceKey", EditSteps::SelectHidden, EditSteps::BackspaceKey},
    {"MoveOverSeveralFrames", EditSteps::Nothing, EditSteps::DragInSteps},
    {"Connect", EditSteps::Nothing, EditSteps::Connect},
    {"DeleteConnectionFromItsMenu", EditSteps::Nothing, EditSteps::DeleteFromCurveMenu},
    {"DetachConnectionByDragging", EditSteps::Nothing, EditSteps::DetachByDragging},
    {"TypeNeurons", EditSteps::SelectHidden, EditSteps::TypeNeurons},
    {"SlideBranches", EditSteps::SelectMerger, EditSteps::SlideBranches},
    {"ChooseBranch", EditSteps::SelectInput, EditSteps::ChooseBranchB},
    {"ChooseActivation", EditSteps::SelectHidden, EditSteps::ChooseSigmoid},
};

class UndoEach : public EditSteps, public ::testing::WithParamInterface<EditCase> {};

TEST_P(UndoEach, EditIsOneStepThatUndoAndRedoReverse) {
    GetParam().prepare(*this);
    // Taken after prepare, so that whatever the preparation does is not counted as part of the
    // edit.
    const std::string before = Describe(g);
    const size_t steps = history.UndoSteps();
    ASSERT_NO_FATAL_FAILURE(GetParam().edit(*this));
    const std::string after = Describe(g);
    // An edit that did nothing would make the undo and redo comparisons below pass without proving
    // anything.
    ASSERT_NE(after, before);
    EXPECT_EQ(history.UndoSteps(), steps + 1);

    Undo();
    EXPECT_EQ(Describe(g), before);
    Redo();
    EXPECT_EQ(Describe(g), after);
    // A second round back, so that the other redo shortcut, Ctrl+Shift+Z, has something to redo.
    Undo();
    RedoWithShift();
    EXPECT_EQ(Describe(g), after);
}

INSTANTIATE_TEST_SUITE_P(Edits, UndoEach, ::testing::ValuesIn(kEdits), CaseName<EditCase>);

TEST_F(EditSteps, UndoGoesBackStepByStepAndANewEditDropsTheRedo) {
    const std::string start = Describe(g);
    EditSteps::Connect(*this);
    const std::string connected = Describe(g);
    EditSteps::DragInSteps(*this);
    Undo();
    EXPECT_EQ(Describe(g), connected);
    Undo();
    EXPECT_EQ(Describe(g), start);
    Undo();  // nothing more to undo
    EXPECT_EQ(Describe(g), start);

    // This brings back the connection while the drag is still waiting to be redone. Adding a node
    // drops that drag, so the next Redo changes nothing: three nodes and the new one make four,
    // and the two connections are the initial one and the one redone.
    Redo();
    EditSteps::AddFromMenu(*this);
    EXPECT_EQ(history.RedoSteps(), 0u);
    Redo();
    EXPECT_EQ(g.nodes.size(), 4u);
    EXPECT_EQ(g.connections.size(), 2u);
}

// Undo steps through the document only: the view and the selection stay as
// the user left them, except that nodes an undo takes away are deselected,
// so that a later node with the same id does not come up selected.
TEST_F(EditSteps, UndoAndRedoLeaveTheViewAndDeselectTheNodesTheyTakeAway) {
    EditSteps::SelectHidden(*this);
    EditSteps::AddFromMenu(*this);
    const int added = g.nodes.back().id;
    ui.Click(InBox(added));
    EditSteps::SelectInput(*this);
    ui.MoveTo(EmptyCanvas());
    ui.Wheel(2);
    ui.CtrlWheel(1);
    const ImVec2 pan = view.pan;
    const float zoom = view.zoom;
    // The list is in the order of the clicks, and a, clicked last, is the selectedNode. The undo
    // below has to take out the middle entry without disturbing the others.
    ASSERT_EQ(view.selected, (std::vector<int32_t>{b, added, a}));

    Undo();
    ASSERT_EQ(FindNode(g, added), nullptr);
    EXPECT_EQ(view.selected, (std::vector<int32_t>{b, a}));
    EXPECT_EQ(view.selectedNode, a);
    Redo();
    ASSERT_NE(FindNode(g, added), nullptr);
    EXPECT_EQ(view.selected, (std::vector<int32_t>{b, a}));
    EXPECT_EQ(view.pan.x, pan.x);
    EXPECT_EQ(view.pan.y, pan.y);
    EXPECT_EQ(view.zoom, zoom);

    // Now the node that goes away is the selectedNode itself. The undo gives its id back to the
    // counter, so the next added node receives the same one and would appear selected if the old
    // entry had stayed.
    ui.Click(InBox(added));
    Undo();
    EditSteps::AddFromMenu(*this);
    ASSERT_EQ(g.nodes.back().id, added);
    EXPECT_FALSE(IsSelected(view, added));
    EXPECT_EQ(view.selectedNode, -1);
    EXPECT_EQ(HeadlessFrames::Window("##Props"), nullptr);
}

TEST_F(EditSteps, KeysLeaveTheGraphAloneWhileATextFieldHasTheKeyboard) {
    EditSteps::Connect(*this);
    ui.Click(InBox(b));
    ui.Click(PropertiesWidgets()[0]);  // the Neurons field
    ASSERT_TRUE(ImGui::GetIO().WantTextInput);
    const std::string before = Describe(g);
    ui.Key(ImGuiKey_Z, true);
    ui.Key(ImGuiKey_Delete);
    ui.Key(ImGuiKey_Backspace);
    ui.Key(ImGuiKey_Home);
    EXPECT_EQ(NodeWithId(b).layerSize, 12);  // the field's own editing: Backspace took the last digit
    EXPECT_EQ(g.nodes.size(), 3u);
    EXPECT_EQ(g.connections.size(), 2u);
    EXPECT_EQ(view.zoom, 1);
    // The field has to lose the keyboard first, or Ctrl+Z would go to it again. The undo then
    // reverts the typing as one step, from 12 back to 128, and keeps the connection made before.
    ui.Click(EmptyCanvas());
    Undo();  // the field's edit
    EXPECT_EQ(Describe(g), before);
}

TEST_F(EditSteps, ConnectingTheSamePortsTwiceIsRefused) {
    // The first drag repeats the connection that the setup made, the second is new and the third
    // repeats the second. One undo step in total shows that a refused attempt records nothing.
    ui.Drag(PortAt(a, 0, false), PortAt(b, 0, true));
    ui.Drag(PortAt(b, 0, false), PortAt(m, 0, true));
    ui.Drag(PortAt(b, 0, false), PortAt(m, 0, true));
    EXPECT_EQ(Links(g), (std::vector<std::array<int, 4>>{{a, 0, b, 0}, {b, 0, m, 0}}));
    EXPECT_EQ(history.UndoSteps(), 1u);
}

TEST_F(EditSteps, DraggingFromAConnectedInputMovesItsConnection) {
    // The end at b is taken off and dropped on the second input of m, while the end at a stays. A
    // single Undo restores the old link, so detaching and reconnecting count as one edit.
    ui.Drag(PortAt(b, 0, true), PortAt(m, 1, true));
    EXPECT_EQ(Links(g), (std::vector<std::array<int, 4>>{{a, 0, m, 1}}));
    Undo();
    EXPECT_EQ(Links(g), (std::vector<std::array<int, 4>>{{a, 0, b, 0}}));
}

TEST_F(EditSteps, CancelledDetachPutsTheConnectionBackInPlace) {
    // The detached connection is the first of two, so putting it back at the end of the list
    // instead of in its place would be noticed.
    g.connections = {{a, 0, b, 0}, {a, 0, m, 0}};
    for (bool escape : {false, true}) {
        ui.MoveTo(PortAt(b, 0, true));
        ui.Press(0);
        ui.MoveTo(EmptyCanvas());
        ASSERT_TRUE(view.creatingConn);
        ASSERT_EQ(g.connections.size(), 1u);
        if (escape) {
            ui.Key(ImGuiKey_Escape);
        } else {
            ui.Press(1);
            ui.Release(1);
            ui.Key(ImGuiKey_Escape);  // closes the menu that the right click opened
        }
        EXPECT_FALSE(view.creatingConn);
        // The left button comes up after the cancel and must find no drag left to finish. Since
        // the graph ends as it began, no undo step may remain either.
        ui.Release(0);
        EXPECT_EQ(Links(g), (std::vector<std::array<int, 4>>{{a, 0, b, 0}, {a, 0, m, 0}}));
    }
    EXPECT_EQ(history.UndoSteps(), 0u);
    EXPECT_EQ(HeadlessFrames::OpenPopup(), nullptr);
}

TEST_F(EditSteps, EscapeClosesTheMenuSoTheNextClickAddsNothing) {
    ASSERT_EQ(ContextMenuItemsAt(ImVec2(800, 250)).size(), 5u);
    ui.Key(ImGuiKey_Escape);
    EXPECT_EQ(HeadlessFrames::OpenPopup(), nullptr);
    // Close to where the menu had been opened, so a menu still there could take the click and add
    // a node.
    ui.Click(ImVec2(820, 262));
    EXPECT_EQ(g.nodes.size(), 3u);
}

// Lit under the mouse exactly where a right click offers its deletion.
TEST_F(EditSteps, ACurveIsLitWhereARightClickPicksItAndNowhereElse) {
    const ImVec2 middle = CurveMiddle(g.connections[0]);
    // Distances in pixels, straight up or down from the curve's middle: 10 on either side still
    // picks it and 14 does not, so the limit lies between these.
    const struct {
        float away;
        bool picked;
    } cases[] = {{0, true}, {4, true}, {10, true}, {-10, true}, {14, false}, {30, false}};
    for (const auto& c : cases) {
        const ImVec2 at = Plus(middle, ImVec2(0, c.away));
        ui.MoveTo(at);
        ui.Frame();
        EXPECT_EQ(view.hoveredConnection, c.picked ? 0 : -1) << c.away;
        EXPECT_EQ(DrawnIn(kConnectionUnderMouse), c.picked) << c.away;
        EXPECT_EQ(ContextMenuItemsAt(at).size(), c.picked ? 1u : 5u) << c.away;
        ui.Key(ImGuiKey_Escape);
    }
    ui.MoveTo(ImVec2(1150, 780));  // off the canvas
    EXPECT_EQ(view.hoveredConnection, -1);
}

TEST_F(EditSteps, CtrlWheelZoomsAboutTheMouseAndHitTestsFollow) {
    const ImVec2 mouse(700, 300);
    ui.MoveTo(mouse);
    auto worldUnderMouse = [&] {
        return ImVec2((mouse.x - canvasPos.x - view.pan.x) / view.zoom,
                      (mouse.y - canvasPos.y - view.pan.y) / view.zoom);
    };
    const ImVec2 fixed = worldUnderMouse();
    // The point under the mouse stays fixed after each turn, inwards or outwards. The units add up
    // to 1 + 3 - 2 = 2, hence two zoom steps.
    for (float units : {1.0f, 3.0f, -2.0f}) {
        ui.CtrlWheel(units);
        EXPECT_NEAR(worldUnderMouse().x, fixed.x, 1e-3);
        EXPECT_NEAR(worldUnderMouse().y, fixed.y, 1e-3);
    }
    EXPECT_NEAR(view.zoom, kZoomStep * kZoomStep, 1e-5);
    ui.CtrlWheel(-1);
    ui.CtrlWheel(-1);
    EXPECT_EQ(view.zoom, 1);  // exactly: the view at zoom 1 is the unscaled one
    for (int i = 0; i < 20; ++i) ui.CtrlWheel(1);
    EXPECT_EQ(view.zoom, kMaxZoom);
    for (int i = 0; i < 40; ++i) ui.CtrlWheel(-1);
    EXPECT_EQ(view.zoom, kMinZoom);

    // Seven steps up from the smallest zoom. The assertion makes sure that the zoom is not 1,
    // where a missing multiplication or division by it would go unnoticed in the checks that
    // follow.
    ui.CtrlWheel(7);
    ASSERT_NE(view.zoom, 1);
    EditSteps::Connect(*this);  // ports where they are drawn at this zoom
    EXPECT_EQ(Links(g).back(), (std::array<int, 4>{b, 0, m, 1}));
    const std::vector<ImVec2> items = ContextMenuItemsAt(ImVec2(900, 600));
    ASSERT_EQ(items.size(), 5u);
    ui.Click(items[1]);
    EXPECT_NEAR(g.nodes.back().pos.x, (items[1].x - canvasPos.x - view.pan.x) / view.zoom, 1e-3);
    EXPECT_NEAR(g.nodes.back().pos.y, (items[1].y - canvasPos.y - view.pan.y) / view.zoom, 1e-3);
    // 30 pixels on the screen are 30 / zoom units in the graph, so at a zoom below 1 the node
    // travels further than 30.
    ui.Drag(InBox(a), Plus(InBox(a), ImVec2(30, 0)));
    EXPECT_NEAR(NodeWithId(a).pos.x, 250 + 30 / view.zoom, 1e-3);
}

TEST_F(EditSteps, HomeBringsEveryNodeIntoTheCanvas) {
    g.nodes[0].pos = ImVec2(-800, -300);
    g.nodes[2].pos = ImVec2(1600, 900);
    ui.Key(ImGuiKey_Home);
    ASSERT_LT(view.zoom, 1);
    const ImRect canvas(canvasPos, Plus(canvasPos, canvasSize));
    for (const Node& n : g.nodes) {
        const ImVec2 corner = NodeScreenPos(n, canvasPos, view.pan, view.zoom);
        EXPECT_TRUE(canvas.Contains(ImRect(corner, Plus(corner, ImVec2(n.size.x * view.zoom, n.size.y * view.zoom)))))
            << n.id;
        EXPECT_TRUE(canvas.Contains(PortAt(n.id, 0, n.inputs.empty() ? false : true)));
    }
    // A graph that fits keeps zoom 1 and is centred.
    g.nodes[0].pos = ImVec2(250, 100);
    g.nodes[2].pos = ImVec2(550, 400);
    ui.Key(ImGuiKey_Home);
    EXPECT_EQ(view.zoom, 1);
    // The outer edges add up to 980, so x = 490 in the graph has to appear in the middle of the
    // canvas.
    EXPECT_NEAR(view.pan.x + (250 - 11 + 550 + 180 + 11) / 2.0f, canvasSize.x / 2, 1e-3);
}

// A Merger of many branches has a port column longer than its box.
TEST_F(EditSteps, HomeShowsEveryPortOfAColumnLongerThanItsBox) {
    Node& merger = *FindNode(g, m);
    // Changing branchCount alone leaves the old ports in place; UpdatePorts builds the eight that
    // the test then looks for.
    merger.branchCount = 8;
    merger.UpdatePorts();
    g.nodes[0].pos = ImVec2(250, -600);  // the fit is then as tall as the canvas
    ui.Key(ImGuiKey_Home);
    ASSERT_LT(view.zoom, 1);
    const ImRect canvas(canvasPos, Plus(canvasPos, canvasSize));
    // Port circles shrink with the zoom. The check takes in the whole circle, so a port cut in
    // half by the canvas edge fails.
    const float r = kPortRadius * view.zoom;
    for (const Node& n : g.nodes)
        for (const bool isInput : {true, false})
            for (int i = 0; i < static_cast<int>((isInput ? n.inputs : n.outputs).size()); ++i) {
                const ImVec2 p = PortAt(n.id, i, isInput);
                EXPECT_TRUE(canvas.Contains(ImRect(p.x - r, p.y - r, p.x + r, p.y + r)))
                    << n.id << (isInput ? " in " : " out ") << i;
            }
}

// Selection, type, warning and refusal: each its own form, none taking
// another's colour.
TEST_F(Canvas, SelectionTypesWarningsAndRefusalsEachLookTheirOwn) {
    const int selected = AddNode(NodeType::Hidden, ImVec2(250, 100));
    const int idle = AddNode(NodeType::Hidden, ImVec2(550, 100));
    const int refused = AddNode(NodeType::Output, ImVec2(250, 400));
    const int plain = AddNode(NodeType::Output, ImVec2(550, 400));
    ui.Click(InBox(selected));
    // Written straight into check, so the marks do not depend on the wiring having those faults.
    // The mouse then moves away so that nothing is drawn as hovered.
    check.idleNodes = {idle};
    check.problemNode = refused;
    check.problemText = "no sources";
    ui.MoveTo(EmptyCanvas());
    const struct {
        int node;
        ImU32 border;
        std::vector<ImU32> marks;
    } cases[] = {
        {selected, kHiddenNode, {kSelection}},
        {idle, kHiddenNode, {kIdleColor}},
        {refused, kOutputNode, {kProblemColor}},
        {plain, kOutputNode, {}},
    };
    for (const auto& c : cases) {
        EXPECT_TRUE(DrawnIn(c.border, ScreenBox(c.node, 1))) << "node " << c.node << " lost its type's border";
        // Tests the unwanted colours as well: the plain node must show none of the four, and a
        // marked node none but its own. The margin of 12 takes in marks drawn outside the border.
        for (ImU32 mark : {kSelection, kIdleColor, kProblemColor, kHighlight}) {
            const bool expected = std::find(c.marks.begin(), c.marks.end(), mark) != c.marks.end();
            EXPECT_EQ(DrawnIn(mark, ScreenBox(c.node, 12)), expected) << "node " << c.node << ", colour " << mark;
        }
    }
    // The selection inside the border, the marks outside it with a badge on the top right corner.
    EXPECT_FALSE(DrawnOutside(kSelection, ScreenBox(selected)));
    for (const auto& [node, colour] : {std::pair{idle, kIdleColor}, std::pair{refused, kProblemColor}}) {
        const ImRect box = ScreenBox(node);
        // The box shrunk by 8 pixels on all sides must be free of the mark, while the 8 by 8
        // square around the top right corner must contain it.
        EXPECT_FALSE(DrawnIn(colour, ScreenBox(node, -8))) << "a mark over node " << node << "'s texts";
        const ImRect corner(Plus(box.GetTR(), ImVec2(-4, -4)), Plus(box.GetTR(), ImVec2(4, 4)));
        EXPECT_TRUE(DrawnIn(colour, corner)) << "node " << node << " has no badge";
    }
}

// A node of every type with the sizes and branch counts that give the
// widest texts.
std::vector<Node> NodesOfEveryKind() {
    std::vector<Node> nodes;
    for (NodeType type : {NodeType::Input, NodeType::Hidden, NodeType::Output})
        for (int size : {1, 512, 65536, INT32_MAX}) {
            // The nodes all have id 0, so they are meant to be handed to the text functions
            // directly and not to be put into one graph.
            nodes.emplace_back(0,
                               type == NodeType::Hidden  ? "Hidden"
                               : type == NodeType::Input ? "Input"
                                                         : "Output",
                               type);
            nodes.back().layerSize = size;
        }
    for (NodeType type : {NodeType::Splitter, NodeType::Merger})
        for (int branches = 2; branches <= 8; ++branches) {
            nodes.emplace_back(0, type == NodeType::Splitter ? "Splitter" : "Merger", type);
            nodes.back().branchCount = branches;
            nodes.back().UpdatePorts();
        }
    return nodes;
}

// The update, the largest probability's word and the chart of the activity
// panel, the widest they can be.
NodeActivity BusiestActivity() {
    NodeActivity busiest;
    busiest.bars = {{"Здравствуйте", 0.999f}};
    busiest.hasUpdate = true;
    // The minus sign and the three-digit exponent make the printed number long.
    busiest.meanUpdate = -1.25e-300;
    return busiest;
}

// An Input node reads no layer, and Splitters and Mergers only say how layers are wired, so these
// have no weights to count.
bool Computed(const Node& n) { return n.type == NodeType::Hidden || n.type == NodeType::Output; }

// A computed layer's cost: the widest it can be, of a layer of that size
// reading the largest window.
NodeText WidestCostLabel(const Node& n) {
    // Layer 1 reads layer 0, which is as large as an int32_t allows. If n is that large too,
    // weights and biases come to about 4.6e18, far beyond 32 bits.
    const std::vector<LayerStructure_t> layer = {{INT32_MAX, {}}, {n.layerSize, {0}}};
    return CostLabel(n, CostText(LayerParameters(layer, 1)));
}

// Every text on a node, at every zoom: none covers another. Text scales
// with the zoom, so the font's own size times the zoom measures it.
TEST_F(Canvas, NoTextOnANodeCoversAnother) {
    const std::vector<Node> nodes = NodesOfEveryKind();
    const NodeActivity busiest = BusiestActivity();
    ImFont* font = ImGui::GetFont();
    for (float zoom : {kMinZoom, 0.6f, 1.0f, kMaxZoom})
        for (const Node& n : nodes) {
            std::vector<NodeText> texts = NodeTexts(n);
            texts.push_back(LayerLabel(n, 12));
            if (Computed(n)) {
                texts.push_back(WidestCostLabel(n));
                for (const NodeText& t : ActivityTexts(n, busiest)) texts.push_back(t);
            }
            std::vector<ImRect> boxes;
            for (const NodeText& t : texts) {
                // Boxes are measured from the node's own corner. Its place on the screen would
                // shift them all alike and cannot change which of them overlap.
                const ImVec2 size = font->CalcTextSizeA(ImGui::GetFontSize() * zoom, FLT_MAX, -1, t.text.c_str());
                const ImVec2 at(t.offset.x * zoom, t.offset.y * zoom);
                boxes.emplace_back(at, Plus(at, size));
            }
            if (Computed(n)) {
                const ChartBox chart = ActivityChart(n, busiest);
                boxes.emplace_back(ImVec2(chart.min.x * zoom, chart.min.y * zoom),
                                   ImVec2(chart.max.x * zoom, chart.max.y * zoom));
                // Adds a name for the chart's box, so that texts and boxes keep matching indexes
                // for the message below.
                texts.push_back({"(the chart)", chart.min, 0});
            }
            for (size_t i = 0; i < boxes.size(); ++i)
                for (size_t j = i + 1; j < boxes.size(); ++j)
                    EXPECT_FALSE(boxes[i].Overlaps(boxes[j]))
                        << n.title << " " << n.layerSize << " x" << n.branchCount << " at zoom " << zoom << ": \""
                        << texts[i].text << "\" and \"" << texts[j].text << "\"";
        }
}

// The start-up view shows the whole graph; once the canvas has settled, the view is the user's.
TEST_F(Canvas, TheStartUpViewFitsAGraphThatDoesNotFitAndOnlyThat) {
    AddNode(NodeType::Input, ImVec2(250, 100));
    AddNode(NodeType::Output, ImVec2(1100, 600));  // fits at a zoom its texts can be read at
    // A fresh CanvasState brings back the start-up behaviour, and two frames let the canvas
    // settle. Moving a node far away after that must leave the view as it is.
    view = CanvasState{};
    ui.Frame();
    ui.Frame();
    EXPECT_LT(view.zoom, 1);
    const ImRect canvas(canvasPos, Plus(canvasPos, canvasSize));
    for (const Node& n : g.nodes) EXPECT_TRUE(canvas.Contains(ScreenBox(n.id))) << n.id;
    const CanvasState fitted = view;
    g.nodes.back().pos = ImVec2(5000, 5000);
    ui.Frame();
    EXPECT_EQ(view.zoom, fitted.zoom);
    EXPECT_EQ(view.pan.x, fitted.pan.x);

    g.nodes.back().pos = ImVec2(550, 300);  // fits as the default view shows it
    view = CanvasState{};
    ui.Frame();
    ui.Frame();
    EXPECT_EQ(view.zoom, 1);
    // A graph that already fits keeps the default pan too; it is not centred, as Home would do.
    EXPECT_EQ(view.pan.x, CanvasState{}.pan.x);
    EXPECT_EQ(view.pan.y, CanvasState{}.pan.y);
}

// A graph that would fit only at a zoom whose texts are too small to read
// starts at the smallest legible zoom, its start (left and top) in view and
// centred the way it fits; Home still shows all of it.
TEST_F(Canvas, TheStartUpViewOfALargeGraphKeepsItsTextsLegibleFromItsStart) {
    // Too wide, too tall, and both. The nodes are added column by column, so the first one is the
    // top left corner of the grid and the last one the bottom right.
    const struct { int columns, rows; } graphs[] = {{9, 1}, {3, 9}, {9, 9}};
    for (const auto& graph : graphs) {
        g = GraphState{};
        for (int column = 0; column < graph.columns; ++column)
            for (int row = 0; row < graph.rows; ++row)
                AddNode(column == 0 ? NodeType::Input : NodeType::Hidden, ImVec2(120 + 260 * column, 150 + 160 * row));
        view = CanvasState{};
        ui.Frame();
        ui.Frame();
        const std::string shape = std::to_string(graph.columns) + " by " + std::to_string(graph.rows);
        EXPECT_GE(ImGui::GetFontSize() * view.zoom, kSmallestNodeTextPixels) << shape;
        EXPECT_LT(view.zoom, 1) << shape;
        const ImRect canvas(canvasPos, Plus(canvasPos, canvasSize));
        const ImRect first = ScreenBox(g.nodes.front().id), last = ScreenBox(g.nodes.back().id);
        EXPECT_TRUE(canvas.Contains(first)) << shape << ": the graph's start is out of view";
        EXPECT_FALSE(canvas.Contains(last)) << shape;
        // Along an axis that fits, as much room before the graph as after it.
        if (graph.rows == 1) {
            EXPECT_NEAR(first.Min.y - canvas.Min.y, canvas.Max.y - last.Max.y, 1) << shape;
        }
        if (graph.columns == 3) {
            EXPECT_NEAR(first.Min.x - canvas.Min.x, canvas.Max.x - last.Max.x, 1) << shape;
        }

        ui.Key(ImGuiKey_Home);
        for (const Node& n : g.nodes) EXPECT_TRUE(canvas.Contains(ScreenBox(n.id))) << shape << ", Home: " << n.id;
    }
}

// The relative luminance and contrast ratio of the web's accessibility
// guidelines; `c` drawn with its alpha over the opaque `below`.
double Luminance(const ImVec4& c) {
    auto linear = [](float v) { return v <= 0.04045f ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * linear(c.x) + 0.7152 * linear(c.y) + 0.0722 * linear(c.z);
}
// Blends each channel by the alpha of c; white at half alpha over black gives middle grey. The
// alpha of below is not used, so a translucent ground has to be blended with its own background
// first.
ImU32 Over(ImU32 c, ImU32 below) {
    const ImVec4 top = ImGui::ColorConvertU32ToFloat4(c), bottom = ImGui::ColorConvertU32ToFloat4(below);
    const float a = top.w;
    return ImGui::ColorConvertFloat4ToU32(ImVec4(bottom.x + (top.x - bottom.x) * a, bottom.y + (top.y - bottom.y) * a,
                                                 bottom.z + (top.z - bottom.z) * a, 1));
}
double Contrast(ImU32 text, ImU32 below) {
    // The text is blended first, because its visible shade is what counts. Dividing the lighter by
    // the darker makes the order of the two irrelevant: black on white gives 1.05 / 0.05 = 21,
    // equal colours give 1.
    const double a = Luminance(ImGui::ColorConvertU32ToFloat4(Over(text, below)));
    const double b = Luminance(ImGui::ColorConvertU32ToFloat4(below));
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

// Every text on and below a node stands out from what it is drawn on as
// much as body text on the web must: small as it may be drawn.
TEST_F(Canvas, EveryTextOnANodeStandsOutFromWhatItIsDrawnOn) {
    constexpr double kLeastContrast = 4.5;
    const NodeActivity busiest = BusiestActivity();
    // The panel lets the canvas show through, so its visible colour is worked out once and serves
    // as the ground for the activity texts. The other texts of a node lie on its body.
    const ImU32 activityPanel = Over(kActivityPanel, kCanvasBackground);
    for (const Node& n : NodesOfEveryKind()) {
        std::vector<NodeText> texts = NodeTexts(n);
        texts.push_back(LayerLabel(n, 12));
        if (Computed(n)) texts.push_back(WidestCostLabel(n));
        for (const NodeText& t : texts)
            EXPECT_GE(Contrast(t.colour, kNodeBody), kLeastContrast) << n.title << ": \"" << t.text << "\"";
        for (const NodeText& t : ActivityTexts(n, busiest))
            EXPECT_GE(Contrast(t.colour, activityPanel), kLeastContrast) << n.title << ": \"" << t.text << "\"";
    }
    EXPECT_GE(Contrast(kNotAppliedText, kCanvasBackground), kLeastContrast) << kNotApplied;
}

}  // namespace

// A computed layer's node shows its cost; the activity panel below it shows
// while the view asks for it, a grid in the diverging colours of its values
// and the output's bars.
TEST_F(Canvas, ComputedLayersShowTheirCostAndTheirActivityWhileAsked) {
    const int input = AddNode(NodeType::Input, ImVec2(250, 100));
    const int hidden = AddNode(NodeType::Hidden, ImVec2(550, 100));
    const int output = AddNode(NodeType::Output, ImVec2(550, 400));
    g.connections = {{input, 0, hidden, 0}, {hidden, 0, output, 0}};
    UpdateProblemMark(g, check, kSettings);
    ui.Frame();
    EXPECT_FALSE(DrawnIn(kCostText, ScreenBox(input)));
    for (int node : {hidden, output}) EXPECT_TRUE(DrawnIn(kCostText, ScreenBox(node))) << node;
    // The activity list is still empty, so none of its colours may appear anywhere on the canvas.
    for (ImU32 colour : {kActivityNegative, kActivityPositive, kActivityBar}) EXPECT_FALSE(DrawnIn(colour));

    NodeActivity values;
    values.node = hidden;
    // -1 and 1 are the two ends of the scale and come out in the pure colours; a value in between
    // would be a blend, which DrawnIn does not match.
    values.grid = {-1.0f, 1.0f, 0.0f, -1.0f};
    NodeActivity bars;
    bars.node = output;
    bars.bars = {{"да", 0.75f}, {"нет", 0.25f}};
    activity = {values, bars};
    // A strip as wide as the node and 120 pixels high, starting at the lower edge of its box, so
    // that colours on the node itself do not count.
    auto below = [this](int node) {
        const ImRect box = ScreenBox(node);
        return ImRect(box.GetBL(), Plus(box.GetBR(), ImVec2(0, 120)));
    };
    // The second round keeps the same activity data and turns off the flag alone, so the panel has
    // to vanish because of the view and not for lack of values.
    for (bool shown : {true, false}) {
        view.showActivity = shown;
        ui.Frame();
        EXPECT_EQ(DrawnIn(kActivityNegative, below(hidden)), shown);
        EXPECT_EQ(DrawnIn(kActivityPositive, below(hidden)), shown);
        EXPECT_EQ(DrawnIn(kActivityBar, below(output)), shown);
        EXPECT_FALSE(DrawnIn(kActivityNegative, below(output))) << "the output shows bars, not a grid";
    }
}
