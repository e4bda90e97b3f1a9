#include <gtest/gtest.h>

#include "editor/model/graph.h"
#include "test_support.h"

using namespace NodeEditor;

namespace {

GraphState GraphOfNodes(int count) {
    GraphState g;
    for (int i = 0; i < count; ++i) {
        g.nodes.emplace_back(g.nextId++, "Hidden", NodeType::Hidden);
        g.nodes.back().pos = ImVec2(static_cast<float>(i), 0);
    }
    return g;
}

void MoveFirstNode(GraphState& g, float x) {
    g.history.Record(g);
    g.nodes[0].pos.x = x;
}

TEST(GraphHistory, KeepsTheNewestStepsWithinItsBounds) {
    GraphState g = GraphOfNodes(3);
    const int edits = static_cast<int>(GraphHistory::kMaxSteps) + 50;
    for (int i = 1; i <= edits; ++i) MoveFirstNode(g, static_cast<float>(i));
    EXPECT_EQ(g.history.UndoSteps(), GraphHistory::kMaxSteps);
    EXPECT_GE(GraphHistory::kMaxSteps, 100u);
    while (g.history.Undo(g, kSettings)) {
    }
    EXPECT_EQ(g.nodes[0].pos.x, edits - GraphHistory::kMaxSteps);  // the oldest kept state
    EXPECT_EQ(g.history.RedoSteps(), GraphHistory::kMaxSteps);
    EXPECT_LE(g.history.Bytes(), GraphHistory::kMaxBytes);
}

TEST(GraphHistory, ForgetsTheOldestStepsOfLargeGraphsFirstByTheirMemory) {
    GraphState g = GraphOfNodes(500);
    g.history = GraphHistory(1000, 1 << 20);
    for (int i = 1; i <= 200; ++i) MoveFirstNode(g, static_cast<float>(i));
    EXPECT_LE(g.history.Bytes(), size_t(1) << 20);
    EXPECT_GT(g.history.UndoSteps(), 0u);
    EXPECT_LT(g.history.UndoSteps(), 200u);
    // 500 nodes take well over 500 x sizeof(Node) bytes a step.
    EXPECT_GE(g.history.Bytes() / g.history.UndoSteps(), 500 * sizeof(Node));
    ASSERT_TRUE(g.history.Undo(g, kSettings));
    EXPECT_EQ(g.nodes[0].pos.x, 199);
}

TEST(GraphHistory, ALastingEditIsOneStepOnlyWhenItChangedTheGraph) {
    GraphState g = GraphOfNodes(2);
    g.history.Begin(LastingEdit::NodeDrag, g);
    g.nodes[0].selected = true;  // a click without a move
    g.selectedNode = 0;
    g.history.End(LastingEdit::NodeDrag, g);
    EXPECT_EQ(g.history.UndoSteps(), 0u);

    g.history.Begin(LastingEdit::NodeDrag, g);
    g.nodes[0].pos.x = 40;
    g.history.End(LastingEdit::Field, g);  // another kind of edit does not end it
    EXPECT_TRUE(g.history.EditInProgress());
    EXPECT_FALSE(g.history.Undo(g, kSettings));  // nor does undo cut into it
    g.nodes[0].pos.x = 80;
    g.history.End(LastingEdit::NodeDrag, g);
    EXPECT_EQ(g.history.UndoSteps(), 1u);
    ASSERT_TRUE(g.history.Undo(g, kSettings));
    EXPECT_EQ(g.nodes[0].pos.x, 0);
    EXPECT_TRUE(g.nodes[0].selected);  // the selection as it was before the drag
}

TEST(GraphHistory, RestoredInputAndOutputNodesTakeTheCurrentSettings) {
    GraphState g;
    g.nodes.emplace_back(0, "Input", NodeType::Input);
    g.nodes.emplace_back(1, "Hidden", NodeType::Hidden);
    g.nextId = 2;
    g.history.Record(g);
    g.nodes.pop_back();
    g.nodes[0].layerSize = 7;  // as a size refresh for other settings would have left it
    g.nodes[0].dragging = true;
    g.creatingConn = true;
    ASSERT_TRUE(g.history.Undo(g, kSettings));
    EXPECT_EQ(g.nodes.size(), 2u);
    EXPECT_EQ(g.nodes[0].layerSize, 65536);
    EXPECT_FALSE(g.nodes[0].dragging);
    EXPECT_FALSE(g.creatingConn);
    ASSERT_TRUE(g.history.Redo(g, kSettings));
    EXPECT_EQ(g.nodes.size(), 1u);
    EXPECT_EQ(g.nodes[0].layerSize, 65536);
}

}  // namespace
