/*
 * Checks the conversion between the editor's graph and the network's layer list in both
 * directions. GraphToList builds a graph from a compact table, runs SyncToConfigs and compares the
 * stored fields of the resulting layers. ListToGraph runs SyncFromConfigs and compares nodes and
 * connections through plain values that can be compared and printed. The two directions rest on
 * different keys: layers are ordered by the x position of their nodes and refer to each other by
 * index, while connections name nodes by id. The last test checks which nodes NodesNotApplied
 * reports as sized differently from the network's layers.
 */
#include <array>

#include <gtest/gtest.h>

#include "editor/model/graph.h"
#include "shell/app_state.h"
#include "test_support.h"
#include "tests/support/case_name.h"

using namespace NodeEditor;

namespace {

// One row of a test graph. The layerSize counts only for nodes whose size is not fixed, so the
// tables give 0 for inputs and outputs.
struct NodeSpec {
    NodeType type;
    float x;
    int32_t layerSize;
    int32_t activeBranch;
};

// Ids are handed out in the order of the rows, starting at 0, so a link can name a node by its
// row. Links are not checked against the rows, which lets a case connect from a node that does not
// exist. All links use port 0 on both ends.
GraphState MakeGraph(const std::vector<NodeSpec>& nodes, const std::vector<std::pair<int, int>>& links) {
    GraphState g;
    for (const NodeSpec& s : nodes) {
        g.nodes.emplace_back(g.nextId++, "n", s.type);
        g.nodes.back().TakeFixedSize(kSettings);
        g.nodes.back().pos = ImVec2(s.x, 0);
        // This must follow TakeFixedSize, which gives an input or output its size from the
        // settings: an Input with 0 in its row stays at 65536.
        if (!g.nodes.back().isSizeFixed) g.nodes.back().layerSize = s.layerSize;
        g.nodes.back().activeBranch = s.activeBranch;
    }
    for (auto [from, to] : links) g.connections.emplace_back(from, 0, to, 0);
    return g;
}

// The name becomes part of the test's name. The expected layers are in list order, which can
// differ from the order of the nodes.
struct ToListCase {
    const char* name;
    std::vector<NodeSpec> nodes;
    std::vector<std::pair<int, int>> links;
    std::vector<StoredLayer> expected;
};

class GraphToList : public ::testing::TestWithParam<ToListCase> {};

TEST_P(GraphToList, Converts) {
    GraphState g = MakeGraph(GetParam().nodes, GetParam().links);
    std::vector<LayerStructure_t> layers = {{1, {}}};  // replaced, not appended to
    SyncToConfigs(g, layers, kSettings);
    // Stored keeps size, branch, sources and source branches only, so activations are not compared
    // here; HiddenActivationsGoBothWays covers them.
    EXPECT_EQ(Stored(layers), GetParam().expected);
}

constexpr NodeType In = NodeType::Input, Hid = NodeType::Hidden, Out = NodeType::Output, Split = NodeType::Splitter;

// An expected layer reads {size, branch, sources, source branches}. A splitter becomes no layer:
// it halves the input, 65536 to 32768, and its reader gets source 0 with source branch 0. A branch
// tag alone halves nothing, as BranchTagOfAnInputNode keeps 65536. Sources are translated from
// node ids to list positions: with the input (id 0) at x = 300 and its reader at -50, the reader
// is layer 0 and its source is 1. Nodes at the same x keep their graph order, so x = 10, 10, 10, 5
// puts the fourth node first and leaves the others as they were.
INSTANTIATE_TEST_SUITE_P(
    Graphs, GraphToList,
    ::testing::Values(ToListCase{"EmptyGraph", {}, {}, {}},
                      ToListCase{"DefaultChain",
                                 {{In, 0, 0, -1}, {Hid, 260, 512, -1}, {Out, 520, 0, -1}},
                                 {{0, 1}, {1, 2}},
                                 {{65536, -1, {}, {}}, {512, -1, {0}, {-1}}, {300, -1, {1}, {-1}}}},
                      ToListCase{"SplitterSplitsTheInputsWindow",
                                 {{In, 0, 0, -1}, {Split, 100, 128, -1}, {Hid, 200, 64, -1}, {Out, 300, 0, -1}},
                                 {{0, 1}, {1, 2}, {2, 3}},
                                 {{32768, 0, {}, {}}, {64, -1, {0}, {0}}, {300, -1, {1}, {-1}}}},
                      ToListCase{"DuplicateConnectionsRepeatTheSource",
                                 {{In, 0, 0, -1}, {Hid, 100, 8, 0}},
                                 {{0, 1}, {0, 1}},
                                 {{65536, -1, {}, {}}, {8, 0, {0, 0}, {0, 0}}}},
                      ToListCase{"BranchTagOfAnInputNode", {{In, 0, 0, 1}}, {}, {{65536, 1, {}, {}}}},
                      ToListCase{"HiddenDraggedLeftOfInputComesFirst",
                                 {{In, 300, 0, -1}, {Hid, -50, 16, -1}},
                                 {{0, 1}},
                                 {{16, -1, {1}, {-1}}, {65536, -1, {}, {}}}},
                      ToListCase{"EqualPositionsKeepGraphOrder",
                                 {{Hid, 10, 1, -1}, {Hid, 10, 2, -1}, {Hid, 10, 3, -1}, {Hid, 5, 4, -1}},
                                 {},
                                 {{4, -1, {}, {}}, {1, -1, {}, {}}, {2, -1, {}, {}}, {3, -1, {}, {}}}},
                      ToListCase{"ConnectionFromAMissingNodeIsSkipped",
                                 {{In, 0, 0, -1}, {Hid, 100, 8, -1}},
                                 {{7, 1}, {0, 1}},
                                 {{65536, -1, {}, {}}, {8, -1, {0}, {-1}}}}),
    CaseName<ToListCase>);

// The node fields that SyncFromConfigs is checked for, as a value with its own comparison. Ports,
// box size and activation are left out.
struct NodeView {
    int id;
    std::string title;
    NodeType type;
    float x, y;
    int32_t layerSize;
    bool isSizeFixed;
    int32_t activeBranch;
    bool operator==(const NodeView& o) const {
        return id == o.id && title == o.title && type == o.type && x == o.x && y == o.y && layerSize == o.layerSize &&
               isSizeFixed == o.isSizeFixed && activeBranch == o.activeBranch;
    }
};

// GoogleTest prints nodes through this when an expectation fails. The type is compared but not
// printed.
std::ostream& operator<<(std::ostream& os, const NodeView& n) {
    return os << "#" << n.id << " " << n.title << " @(" << n.x << "," << n.y << ") size " << n.layerSize
              << (n.isSizeFixed ? " fixed" : "") << " branch " << n.activeBranch;
}

std::vector<NodeView> Nodes(const GraphState& g) {
    std::vector<NodeView> out;
    for (const Node& n : g.nodes)
        out.push_back({n.id, n.title, n.type, n.pos.x, n.pos.y, n.layerSize, n.isSizeFixed, n.activeBranch});
    return out;
}

// Arrays bring their own comparison, and GoogleTest can print them. The order is from node, from
// port, to node, to port.
std::vector<std::array<int, 4>> Links(const GraphState& g) {
    std::vector<std::array<int, 4>> out;
    for (const Connection& c : g.connections) out.push_back({c.fromNode, c.fromPort, c.toNode, c.toPort});
    return out;
}

TEST(ListToGraph, DefaultListGivesTheStartUpGraph) {
    GraphState g;
    // Nodes are laid out by index: x grows by 260 from 120, and y cycles through 150, 270 and 390.
    // Layer 2 therefore stands at (640, 390).
    SyncFromConfigs(g, DefaultLayers(), kSettings);
    EXPECT_EQ(Nodes(g), (std::vector<NodeView>{{0, "Input", NodeType::Input, 120, 150, 65536, true, -1},
                                               {1, "Hidden", NodeType::Hidden, 380, 270, 512, false, -1},
                                               {2, "Output", NodeType::Output, 640, 390, 300, true, -1}}));
    EXPECT_EQ(Links(g), (std::vector<std::array<int, 4>>{{0, 0, 1, 0}, {1, 0, 2, 0}}));
    // One past the highest id in use, so that the next node added gets an id of its own.
    EXPECT_EQ(g.nextId, 3);
}

TEST(ListToGraph, ShapeDecidesTypesAndSettingsDecideFixedSizes) {
    // Sizes stored for input and output layers give way to the settings; a
    // last layer without sources is an input; a fourth layer starts a new row cycle.
    std::vector<LayerStructure_t> layers = {{5, {}}, {6, {0}}, {7, {1}}, {8, {2, 99}}, {9, {}}};
    // A branch on an input layer must reach its node as activeBranch; the other layers keep -1.
    layers[0].branch = 1;
    // The graph starts with a node and a connection to itself, neither of which may survive the
    // conversion.
    GraphState g = MakeGraph({{Hid, 0, 1, -1}}, {{0, 0}});
    SyncFromConfigs(g, layers, kSettings);
    EXPECT_EQ(Nodes(g), (std::vector<NodeView>{{0, "Input", NodeType::Input, 120, 150, 65536, true, 1},
                                               {1, "Hidden", NodeType::Hidden, 380, 270, 6, false, -1},
                                               {2, "Hidden", NodeType::Hidden, 640, 390, 7, false, -1},
                                               {3, "Hidden", NodeType::Hidden, 900, 150, 8, false, -1},
                                               {4, "Input", NodeType::Input, 1160, 270, 65536, true, -1}}));
    // The source that names no layer still becomes a connection.
    EXPECT_EQ(Links(g), (std::vector<std::array<int, 4>>{{0, 0, 1, 0}, {1, 0, 2, 0}, {2, 0, 3, 0}, {99, 0, 3, 0}}));
}

// A Hidden node's activation goes into its layer and back; the Output
// node's layer applies Softmax whatever its node holds.
TEST(ListToGraph, HiddenActivationsGoBothWays) {
    // The three hidden layers get activations that differ from each other and from Tanh, which the
    // first and last nodes are expected to hold. A value that is lost or lands on the wrong node
    // therefore shows.
    std::vector<LayerStructure_t> layers = {{65536, {}}, {6, {0}}, {7, {1}}, {8, {2}}, {300, {3}}};
    layers[1].activation = Activation::ReLU;
    layers[2].activation = Activation::Sigmoid;
    layers[3].activation = Activation::Linear;
    GraphState g;
    SyncFromConfigs(g, layers, kSettings);
    std::vector<Activation> nodes;
    for (const Node& n : g.nodes) nodes.push_back(n.activation);
    EXPECT_EQ(nodes, (std::vector<Activation>{Activation::Tanh, Activation::ReLU, Activation::Sigmoid,
                                              Activation::Linear, Activation::Tanh}));
    std::vector<LayerStructure_t> back;
    SyncToConfigs(g, back, kSettings);
    // This has to stop the test on a mismatch, since the loop below indexes back by the positions
    // in layers.
    ASSERT_EQ(back.size(), layers.size());
    for (size_t i = 0; i < layers.size(); ++i) EXPECT_EQ(back[i].activation, layers[i].activation) << "layer " << i;
}

TEST(ListToGraph, EmptyListGivesEmptyGraph) {
    // Starting from a graph that has content shows that an empty list clears it instead of leaving
    // it alone.
    GraphState g = MakeGraph({{Hid, 0, 1, -1}}, {{0, 0}});
    SyncFromConfigs(g, {}, kSettings);
    EXPECT_TRUE(g.nodes.empty());
    EXPECT_TRUE(g.connections.empty());
    // Numbering starts again at 0, so ids match layer indices when the next list is loaded.
    EXPECT_EQ(g.nextId, 0);
}

}  // namespace

namespace {

// The nodes whose layer the network has at another size, matched by layer
// order (which the x position gives), and none when the layer counts differ.
TEST(NodesNotApplied, AreTheLayerNodesSizedOtherThanTheNetworksLayers) {
    struct Case {
        const char* name;
        std::vector<int32_t> network;
        std::vector<int> expected;
    };
    // Ids 0 to 3 by position: Input 65536, Hidden 512, Hidden 64, Output 300;
    // the splitter (id 4) becomes no layer.
    GraphState g =
        MakeGraph({{In, 0, 0, -1}, {Hid, 300, 64, -1}, {Hid, 200, 512, -1}, {Out, 500, 0, -1}, {Split, 100, 128, -1}},
                  {{0, 2}, {2, 1}, {1, 3}});
    // The expected values are node ids, not layer indices. By x the layers are ids 0, 2, 1, 3, so
    // a different size at index 1 (256 instead of 512) reports node 2. OtherLayerCount has three
    // layers against four and reports nothing, although its sizes differ from index 2 on.
    const Case cases[] = {
        {"AllApplied", {65536, 512, 64, 300}, {}},
        {"HiddenInOrder", {65536, 256, 64, 300}, {2}},
        {"InputAndOutput", {32768, 512, 64, 301}, {0, 3}},
        {"OtherLayerCount", {65536, 512, 300}, {}},
        {"NoNetwork", {}, {}},
    };
    for (const Case& c : cases) {
        std::vector<LayerStructure_t> network;
        // The sources stay empty because only sizes and the number of layers matter here:
        // AllApplied expects no node although the graph has connections.
        for (int32_t size : c.network) network.push_back({size, {}});
        EXPECT_EQ(NodesNotApplied(g, network), c.expected) << c.name;
    }
}

}  // namespace
