// The editor's live check of the graph: it runs when what decides the layer
// list changed, not every frame, and a graph far beyond the layer cap is
// checked in one pass.

#include <gtest/gtest.h>

#include "editor/model/graph.h"
#include "test_support.h"

using namespace NodeEditor;

namespace {

// Input, then Hidden nodes left to right, each fed by the one before it.
GraphState Chain(int nodes) {
    GraphState g;
    for (int i = 0; i < nodes; ++i) {
        g.nodes.emplace_back(g.nextId++, i == 0 ? "Input" : "Hidden", i == 0 ? NodeType::Input : NodeType::Hidden);
        g.nodes.back().pos = ImVec2(100.0f * static_cast<float>(i), 0);
        // The input as large as the input preparation makes it, so that the chain is sound.
        g.nodes.back().layerSize = i == 0 ? static_cast<int32_t>(PreparedInputSize(-1, kSettings)) : 3;
        if (i > 0) g.connections.emplace_back(i - 1, 0, i, 0);
    }
    return g;
}

struct Edit {
    const char* name;
    void (*apply)(GraphState& g);
    bool changesTheList;
};

const Edit kEdits[] = {
    {"nothing", [](GraphState&) {}, false},
    {"vertical position", [](GraphState& g) { g.nodes[1].pos.y += 50; }, false},
    {"horizontal position", [](GraphState& g) { g.nodes[1].pos.x += 1; }, true},
    {"size", [](GraphState& g) { g.nodes[1].layerSize = 4; }, true},
    {"branch", [](GraphState& g) { g.nodes[0].activeBranch = 1; }, true},
    {"new connection", [](GraphState& g) { g.connections.emplace_back(0, 0, 2, 0); }, true},
    {"rewired connection", [](GraphState& g) { g.connections[0].fromNode = 2; }, true},
    {"deleted node", [](GraphState& g) { g.nodes.pop_back(); }, true},
    {"type", [](GraphState& g) { g.nodes[1].type = NodeType::Splitter; }, true},
};

TEST(GraphCheck, RunsWhenWhatDecidesTheListChangedNotEveryFrame) {
    for (const Edit& edit : kEdits) {
        SCOPED_TRACE(edit.name);
        GraphState g = Chain(3);
        GraphCheck check;
        for (int frame = 0; frame < 5; ++frame) UpdateProblemMark(g, check, kSettings);
        ASSERT_EQ(check.checkRuns, 1);
        edit.apply(g);
        UpdateProblemMark(g, check, kSettings);
        UpdateProblemMark(g, check, kSettings);
        EXPECT_EQ(check.checkRuns, edit.changesTheList ? 2 : 1);
    }
}

TEST(GraphCheck, TheMarkFollowsTheEditsThatItSees) {
    GraphState g = Chain(3);
    GraphCheck check;
    UpdateProblemMark(g, check, kSettings);
    EXPECT_EQ(check.problemText, "");
    g.nodes[2].layerSize = 0;  // what a file could give
    UpdateProblemMark(g, check, kSettings);
    EXPECT_EQ(check.problemText, "layer 2 has no neurons (size 0)");
    EXPECT_EQ(check.problemNode, 2);
    g.nodes[2].layerSize = 3;
    g.nodes[1].activeBranch = 7;
    UpdateProblemMark(g, check, kSettings);
    EXPECT_EQ(check.problemText, "layer 1 is on branch 7; a branch is -1 (none), 0 or 1");
    EXPECT_EQ(check.problemNode, 1);
}

// 100000 nodes took the old check 7 s on every frame (each node scanned every
// connection). Now one check names the first layer beyond the cap, and the
// frames after it only compare the graph with the one checked.
TEST(GraphCheck, AGraphBeyondTheLayerCapIsCheckedOnceInOnePass) {
    GraphState g = Chain(100000);
    GraphCheck check;
    for (int frame = 0; frame < 100; ++frame) UpdateProblemMark(g, check, kSettings);
    EXPECT_EQ(check.checkRuns, 1);
    EXPECT_EQ(check.problemText, "the list has 100000 layers, more than the 1000 a network may have");
    EXPECT_EQ(check.problemNode, static_cast<int>(kMaxLayers));

    std::vector<LayerStructure_t> list;
    SyncToConfigs(g, list, kSettings);
    ASSERT_EQ(list.size(), 100000u);
    EXPECT_EQ(list[99999].sources, std::vector<int32_t>{99998});
}

}  // namespace

// The check keeps the list it saw and the node of each layer, so that the
// window can tell whether the graph still gives the network's list.
TEST(GraphCheck, KeepsTheListItSawAndTheNodeOfEachLayer) {
    GraphState g;
    const std::vector<LayerStructure_t> applied = DefaultLayerList(kSettings);
    SyncFromConfigs(g, applied, kSettings);
    GraphCheck check;
    EXPECT_FALSE(CheckedListIs(check, applied)) << "nothing checked yet";
    UpdateProblemMark(g, check, kSettings);
    EXPECT_TRUE(CheckedListIs(check, applied));
    EXPECT_EQ(check.layerNodes, LayerNodeIds(g));
    g.nodes[1].layerSize = 64;
    UpdateProblemMark(g, check, kSettings);
    EXPECT_FALSE(CheckedListIs(check, applied));
    EXPECT_EQ(check.layers[1].size, 64);
}

// The engine names layers by index; the refusals of an order also say which
// node to move, since left to right is the layers' order.
TEST(GraphCheck, AnOrderRefusalSaysWhichNodeToMove) {
    struct Case {
        const char* name;
        void (*spoil)(GraphState& g);
        const char* text;
    };
    const Case cases[] = {
        {"SourceRightOfItsReader", [](GraphState& g) { g.nodes[1].pos.x = -100; },
         "layer 0 reads layer 1, which does not come before it: layers are computed from left to right, so move "
         "Input #0 to the left of Hidden #1"},
        {"ReadsItselfThroughAMerger",
         [](GraphState& g) {
             g.nodes.emplace_back(g.nextId++, "Merger", NodeType::Merger);
             g.connections = {{0, 0, 3, 0}, {1, 0, 3, 1}, {3, 0, 1, 0}, {1, 0, 2, 0}};
         },
         "layer 1 reads layer 1, which does not come before it: Hidden #1 reads its own output"},
        {"SourcesApart", [](GraphState& g) { g.connections.emplace_back(0, 0, 2, 0); },
         "layer 2 reads several layers that are not consecutive layers in ascending order: it reads Hidden #1 "
         "(layer 1), Input #0 (layer 0); place them side by side, left to right in the order it reads them, with no "
         "other layer between"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GraphState g = Chain(3);
        c.spoil(g);
        GraphCheck check;
        UpdateProblemMark(g, check, kSettings);
        EXPECT_EQ(check.problemText, c.text);
    }
}
