#include <array>
#include <string>

#include <gtest/gtest.h>

#include "editor/view/canvas.h"
#include "imgui_frames.h"

using namespace NodeEditor;

namespace {

ImVec2 Plus(const ImVec2& a, const ImVec2& b) { return ImVec2(a.x + b.x, a.y + b.y); }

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

// The canvas fills a fixed window at the display's corner. Nodes are placed
// right of x = 250 so that the properties panel at the corner covers none.
class Canvas : public ::testing::Test {
protected:
    GraphState g;
    ImVec2 canvasPos{0, 0};
    HeadlessFrames ui{[this] { DrawCanvasWindow(); }};

    void DrawCanvasWindow() {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(1100, 750));
        ImGui::Begin("Canvas", nullptr,
                     ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoScrollWithMouse |
                         ImGuiWindowFlags_NoSavedSettings);
        canvasPos = ImGui::GetCursorScreenPos();
        DrawGraph(g, ImGui::GetContentRegionAvail());
        ImGui::End();
    }

    int AddNode(NodeType type, const ImVec2& pos) {
        g.nodes.emplace_back(g.nextId, "Node", type);
        g.nodes.back().pos = pos;
        return g.nextId++;
    }
    const Node& NodeWithId(int id) const { return *FindNode(g, id); }
    ImVec2 PortAt(int id, int idx, bool isInput) const {
        return NodeWithId(id).GetPortScreenPos(idx, isInput, canvasPos, g.pan);
    }
    ImVec2 InBox(int id, const ImVec2& offset = ImVec2(90, 60)) const {
        return Plus(Plus(canvasPos, g.pan), Plus(NodeWithId(id).pos, offset));
    }
    ImVec2 EmptyCanvas() const { return ImVec2(900, 650); }

    std::vector<ImVec2> ContextMenuItemsAt(const ImVec2& p) {
        ui.Click(p, 1);
        ui.Frame();
        ImGuiWindow* popup = HeadlessFrames::OpenPopup();
        if (!popup) return {};
        return ui.WidgetCentres(popup);
    }
    std::vector<ImVec2> PropertiesWidgets() {
        ImGuiWindow* props = HeadlessFrames::Window("##Props");
        return props ? ui.WidgetCentres(props) : std::vector<ImVec2>{};
    }
};

TEST_F(Canvas, ConnectsOutputToInputFromEitherEnd) {
    const int a = AddNode(NodeType::Hidden, ImVec2(250, 100));
    const int b = AddNode(NodeType::Hidden, ImVec2(550, 100));
    ui.Drag(PortAt(a, 0, false), PortAt(b, 0, true));
    EXPECT_FALSE(g.creatingConn);
    ui.Drag(PortAt(b, 0, true), PortAt(a, 0, false));
    EXPECT_EQ(Links(g), (std::vector<std::array<int, 4>>{{a, 0, b, 0}, {a, 0, b, 0}}));
}

TEST_F(Canvas, RefusesConnectionsToTheSameNodeTheSameSideOrNowhere) {
    const int a = AddNode(NodeType::Hidden, ImVec2(250, 100));
    const int b = AddNode(NodeType::Hidden, ImVec2(550, 100));
    const std::pair<ImVec2, ImVec2> drags[] = {
        {PortAt(a, 0, false), PortAt(a, 0, true)},
        {PortAt(a, 0, false), PortAt(b, 0, false)},
        {PortAt(b, 0, true), PortAt(a, 0, true)},
        {PortAt(a, 0, false), EmptyCanvas()},
    };
    for (const auto& [from, to] : drags) {
        ui.Drag(from, to);
        EXPECT_FALSE(g.creatingConn);
    }
    EXPECT_TRUE(g.connections.empty());
}

TEST_F(Canvas, RightClickCancelsAConnectionBeingDragged) {
    const int a = AddNode(NodeType::Hidden, ImVec2(250, 100));
    const int b = AddNode(NodeType::Hidden, ImVec2(550, 100));
    ui.MoveTo(PortAt(a, 0, false));
    ui.Press(0);
    ui.MoveTo(PortAt(b, 0, true));
    ASSERT_TRUE(g.creatingConn);
    ui.Press(1);
    EXPECT_FALSE(g.creatingConn);
    ui.Release(1);
    ui.Release(0);
    EXPECT_TRUE(g.connections.empty());
}

TEST_F(Canvas, PressOnAPortInsideTheBoxNeitherSelectsNorMovesTheNode) {
    const int a = AddNode(NodeType::Hidden, ImVec2(250, 100));
    const ImVec2 before = NodeWithId(a).pos;
    ui.Drag(InBox(a, ImVec2(179, 30)), EmptyCanvas());
    EXPECT_EQ(g.selectedNode, -1);
    EXPECT_FALSE(NodeWithId(a).selected);
    EXPECT_EQ(NodeWithId(a).pos.x, before.x);
    EXPECT_EQ(NodeWithId(a).pos.y, before.y);
}

TEST_F(Canvas, SelectsTwoNodesAndClearsThemOnEmptyCanvas) {
    const int a = AddNode(NodeType::Hidden, ImVec2(250, 100));
    const int b = AddNode(NodeType::Output, ImVec2(550, 300));
    ui.Click(InBox(a));
    ui.Click(InBox(b));
    EXPECT_TRUE(NodeWithId(a).selected);
    EXPECT_TRUE(NodeWithId(b).selected);
    EXPECT_EQ(g.selectedNode, b);
    ImGuiWindow* props = HeadlessFrames::Window("##Props");
    ASSERT_NE(props, nullptr);
    // The click raised the canvas's window; the panel must not end up behind it.
    EXPECT_GT(ImGui::FindWindowDisplayIndex(props), ImGui::FindWindowDisplayIndex(HeadlessFrames::Window("Canvas")));

    ui.Click(EmptyCanvas());
    EXPECT_FALSE(NodeWithId(a).selected);
    EXPECT_FALSE(NodeWithId(b).selected);
    EXPECT_EQ(g.selectedNode, -1);
    EXPECT_EQ(HeadlessFrames::Window("##Props"), nullptr);
}

TEST_F(Canvas, DraggingANodeMovesItWithTheMouse) {
    const int a = AddNode(NodeType::Hidden, ImVec2(250, 100));
    ui.Drag(InBox(a), Plus(InBox(a), ImVec2(70, -40)));
    EXPECT_EQ(NodeWithId(a).pos.x, 320);
    EXPECT_EQ(NodeWithId(a).pos.y, 60);
    EXPECT_FALSE(NodeWithId(a).dragging);
}

TEST_F(Canvas, WheelAndMiddleButtonPanTheView) {
    ui.MoveTo(EmptyCanvas());
    ui.Wheel(1);
    EXPECT_EQ(g.pan.x, 100);
    EXPECT_EQ(g.pan.y, 60);

    ui.Drag(ImVec2(600, 400), ImVec2(637, 379), 2);
    EXPECT_EQ(g.pan.x, 137);
    EXPECT_EQ(g.pan.y, 39);
    EXPECT_FALSE(g.panning);
}

struct KindCase {
    NodeType type;
    const char* title;
    std::vector<std::string> inputs;
    std::vector<std::string> outputs;
    int32_t layerSize;
};

TEST_F(Canvas, ContextMenuAddsEachKindOfNodeWhereTheMouseClicks) {
    const KindCase kinds[] = {
        {NodeType::Input, "Input", {}, {"Out"}, 65536},
        {NodeType::Hidden, "Hidden", {"In"}, {"Out"}, 128},
        {NodeType::Output, "Output", {"In"}, {}, 300},
        {NodeType::Splitter, "Splitter", {"In"}, {"Br 0", "Br 1"}, 128},
        {NodeType::Merger, "Merger", {"Br 0", "Br 1"}, {"Out"}, 128},
    };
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
        EXPECT_EQ(n.pos.x, items[k].x - canvasPos.x - g.pan.x);
        EXPECT_EQ(n.pos.y, items[k].y - canvasPos.y - g.pan.y);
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
    const std::vector<ImVec2> widgets = PropertiesWidgets();  // Neurons, Delete
    ASSERT_EQ(widgets.size(), 2u);
    ui.Click(widgets[0]);
    ui.Type("0");
    EXPECT_EQ(NodeWithId(h).layerSize, 1);
}

TEST_F(Canvas, InputNodeTakesItsBranchFromTheRadioButtons) {
    const int i = AddNode(NodeType::Input, ImVec2(250, 300));
    ui.Click(InBox(i));
    const std::vector<ImVec2> widgets = PropertiesWidgets();  // Combined, A (0), B (1), Delete
    ASSERT_EQ(widgets.size(), 4u);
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
    g.connections = {{a, 0, b, 0}, {b, 0, c, 0}, {a, 0, c, 0}, {c, 0, d, 0}, {b, 0, d, 0}};
    ui.Click(InBox(b));
    const std::vector<ImVec2> widgets = PropertiesWidgets();
    ASSERT_FALSE(widgets.empty());
    ui.Click(widgets.back());
    EXPECT_EQ(Links(g), (std::vector<std::array<int, 4>>{{a, 0, c, 0}, {c, 0, d, 0}}));
    ASSERT_EQ(g.nodes.size(), 3u);
    EXPECT_EQ(FindNode(g, b), nullptr);
    EXPECT_EQ(g.selectedNode, -1);

    const std::vector<ImVec2> items = ContextMenuItemsAt(ImVec2(500, 500));
    ASSERT_EQ(items.size(), 5u);
    ui.Click(items[1]);
    EXPECT_EQ(g.nodes.back().id, 4);
}

TEST_F(Canvas, ConnectionsNamingMissingNodesAreSkipped) {
    const int a = AddNode(NodeType::Hidden, ImVec2(250, 100));
    g.connections = {{a, 0, 42, 0}, {42, 0, a, 0}, {a, 9, a, 9}};
    g.creatingConn = true;
    g.connStartNode = 42;
    ui.MoveTo(InBox(a));
    ui.Frame();
    EXPECT_EQ(g.connections.size(), 3u);
}

}  // namespace
