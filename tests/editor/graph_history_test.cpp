/*
 * Checks the editor's undo history by editing small graphs and stepping them back and forward,
 * then comparing the first node's position or size. An instant edit calls Record before it touches
 * the graph, so that the step holds the state to return to. A lasting edit is bracketed by Begin
 * and End instead and becomes a step at its End. Undo and Redo overwrite the graph passed in and
 * need the settings, because nodes of fixed size are sized from them again. The last test covers
 * the comparisons SameNode, SameGraph and SameConnection.
 */
#include <gtest/gtest.h>

#include "editor/model/graph_history.h"
#include "test_support.h"

using namespace NodeEditor;

namespace {

// Node i stands at x = i, so the first node starts at 0, the value that the tests count their
// moves from.
GraphState GraphOfNodes(int count) {
    GraphState g;
    for (int i = 0; i < count; ++i) {
        g.nodes.emplace_back(g.nextId++, "Hidden", NodeType::Hidden);
        g.nodes.back().pos = ImVec2(static_cast<float>(i), 0);
    }
    return g;
}

// Recording has to come first: the step then holds the x from before the move. When called with x
// = 1, 2, 3 and so on, the step recorded by call i holds x = i - 1.
void MoveFirstNode(GraphState& g, GraphHistory& history, float x) {
    history.Record(g);
    g.nodes[0].pos.x = x;
}

TEST(GraphHistory, KeepsTheNewestStepsWithinItsBounds) {
    GraphState g = GraphOfNodes(3);
    GraphHistory history;
    const int edits = static_cast<int>(GraphHistory::kMaxSteps) + 50;
    // The 50 edits beyond the limit push out the 50 oldest steps, which hold x = 0 to 49. The
    // oldest step left was recorded before edit 51 and holds x = 50, which is edits - kMaxSteps.
    for (int i = 1; i <= edits; ++i) MoveFirstNode(g, history, static_cast<float>(i));
    EXPECT_EQ(history.UndoSteps(), GraphHistory::kMaxSteps);
    EXPECT_GE(GraphHistory::kMaxSteps, 100u);
    // Undo returns false once no step is left, which ends the loop. Each undone step moves to the
    // redo side, so that side is full afterwards.
    while (history.Undo(g, kSettings)) {
    }
    EXPECT_EQ(g.nodes[0].pos.x, edits - GraphHistory::kMaxSteps);  // the oldest kept state
    EXPECT_EQ(history.RedoSteps(), GraphHistory::kMaxSteps);
    EXPECT_LE(history.Bytes(), GraphHistory::kMaxBytes);
}

TEST(GraphHistory, ForgetsTheOldestStepsOfLargeGraphsFirstByTheirMemory) {
    GraphState g = GraphOfNodes(500);
    // The bounds are 1000 steps and 1 MiB. Only 200 edits follow, so the step limit is never
    // reached and any step that is dropped went because of its memory.
    GraphHistory history(1000, 1 << 20);
    for (int i = 1; i <= 200; ++i) MoveFirstNode(g, history, static_cast<float>(i));
    EXPECT_LE(history.Bytes(), size_t(1) << 20);
    EXPECT_GT(history.UndoSteps(), 0u);
    EXPECT_LT(history.UndoSteps(), 200u);
    // 500 nodes take well over 500 x sizeof(Node) bytes a step.
    EXPECT_GE(history.Bytes() / history.UndoSteps(), 500 * sizeof(Node));
    ASSERT_TRUE(history.Undo(g, kSettings));
    // The newest step must survive the trimming: it was recorded before edit 200 and so holds x =
    // 199.
    EXPECT_EQ(g.nodes[0].pos.x, 199);
}

TEST(GraphHistory, ALastingEditIsOneStepOnlyWhenItChangedTheGraph) {
    GraphState g = GraphOfNodes(2);
    GraphHistory history;
    history.Begin(LastingEdit::NodeDrag, g);  // a click without a move
    history.End(LastingEdit::NodeDrag, g);
    EXPECT_EQ(history.UndoSteps(), 0u);

    history.Begin(LastingEdit::NodeDrag, g);
    g.nodes[0].pos.x = 40;
    history.End(LastingEdit::Field, g);  // another kind of edit does not end it
    EXPECT_TRUE(history.EditInProgress());
    EXPECT_FALSE(history.Undo(g, kSettings));  // nor does undo cut into it
    g.nodes[0].pos.x = 80;
    history.End(LastingEdit::NodeDrag, g);
    EXPECT_EQ(history.UndoSteps(), 1u);
    ASSERT_TRUE(history.Undo(g, kSettings));
    // The whole drag is undone at once, back to the state at Begin and not to the 40 it passed
    // through.
    EXPECT_EQ(g.nodes[0].pos.x, 0);
}

TEST(GraphHistory, RestoredInputAndOutputNodesTakeTheCurrentSettings) {
    GraphState g;
    GraphHistory history;
    g.nodes.emplace_back(0, "Input", NodeType::Input);
    g.nodes.emplace_back(1, "Hidden", NodeType::Hidden);
    // The ids above are given by hand, so the counter is moved past them.
    g.nextId = 2;
    history.Record(g);
    g.nodes.pop_back();
    g.nodes[0].layerSize = 7;  // as a size refresh for other settings would have left it
    ASSERT_TRUE(history.Undo(g, kSettings));
    EXPECT_EQ(g.nodes.size(), 2u);
    // The size comes from kSettings, not from the 7 that the graph held just before the undo.
    EXPECT_EQ(g.nodes[0].layerSize, 65536);
    ASSERT_TRUE(history.Redo(g, kSettings));
    EXPECT_EQ(g.nodes.size(), 1u);
    // The state that redo brings back was taken while the input's size was 7, so this shows that
    // redo sizes the node again as well.
    EXPECT_EQ(g.nodes[0].layerSize, 65536);
}

// The history and the properties panel both see an edit through these: a
// field that they left out would be an edit that is never undone.
TEST(GraphHistory, NodesAndConnectionsDifferByAnyOneField) {
    // A Merger has the ports that the changes below index: at least two inputs and one output.
    const Node base(3, "Merger", NodeType::Merger);
    const struct {
        const char* field;
        void (*change)(Node&);
    } nodeCases[] = {
        {"id", [](Node& n) { n.id = 4; }},
        {"title", [](Node& n) { n.title = "Merger 2"; }},
        {"type", [](Node& n) { n.type = NodeType::Splitter; }},
        {"pos.x", [](Node& n) { n.pos.x += 1; }},
        {"pos.y", [](Node& n) { n.pos.y += 1; }},
        {"size.x", [](Node& n) { n.size.x += 1; }},
        {"size.y", [](Node& n) { n.size.y += 1; }},
        {"layerSize", [](Node& n) { n.layerSize += 1; }},
        {"branchCount", [](Node& n) { n.branchCount += 1; }},
        {"activeBranch", [](Node& n) { n.activeBranch = 1; }},
        {"activation", [](Node& n) { n.activation = Activation::ReLU; }},
        {"isSizeFixed", [](Node& n) { n.isSizeFixed = !n.isSizeFixed; }},
        {"an input's name", [](Node& n) { n.inputs[1].name = "Br 9"; }},
        {"an input's type", [](Node& n) { n.inputs[1].type = PortType::Output; }},
        {"an input's index", [](Node& n) { n.inputs[1].index = 1; }},
        {"the inputs' count", [](Node& n) { n.inputs.pop_back(); }},
        {"an output's name", [](Node& n) { n.outputs[0].name = "Br 0"; }},
        {"the outputs' count", [](Node& n) { n.outputs.emplace_back("Out", PortType::Output, 0); }},
    };
    EXPECT_TRUE(SameNode(base, Node(base)));
    for (const auto& c : nodeCases) {
        Node changed = base;
        c.change(changed);
        EXPECT_FALSE(SameNode(base, changed)) << c.field;
        // The same difference must also show through SameGraph when the graphs hold nothing but
        // this node.
        GraphState a, b;
        a.nodes = {base};
        b.nodes = {changed};
        EXPECT_FALSE(SameGraph(a, b)) << c.field;
    }
    const Connection link(1, 2, 3, 4);
    // Each case sets one of the four fields to 0, a value that no field of the link has, so
    // exactly one field differs.
    const Connection connectionCases[] = {{0, 2, 3, 4}, {1, 0, 3, 4}, {1, 2, 0, 4}, {1, 2, 3, 0}};
    EXPECT_TRUE(SameConnection(link, Connection(1, 2, 3, 4)));
    for (const Connection& c : connectionCases)
        EXPECT_FALSE(SameConnection(link, c)) << c.fromNode << c.fromPort << c.toNode << c.toPort;
}

}  // namespace
