// Splitters and Mergers in the layer list: a Splitter after an Input node
// splits its window into the older and newer half (branches 0 and 1), a
// Merger joins its sources into one layer's sources; a wiring without such a
// meaning is refused with its node; a list with branches comes back from the
// file with its Splitter and Merger; and the engine computes what the graph
// means.

#include <cmath>

#include <gtest/gtest.h>

#include "Ondari/token/token.h"
#include "data/prep_input.h"
#include "editor/model/graph.h"
#include "test_support.h"
#include "tests/support/case_name.h"

using namespace NodeEditor;

namespace {

constexpr NodeType In = NodeType::Input, Hid = NodeType::Hidden, Out = NodeType::Output, Split = NodeType::Splitter,
                   Merge = NodeType::Merger;

struct Spec {
    NodeType type;
    float x;
    int32_t size = 8;  // of a Hidden node
    int32_t branch = -1;
    int32_t branchCount = 2;
};
// From node, its output port, to node, its input port.
struct Link {
    int from, fromPort, to, toPort;
};

GraphState MakeGraph(const std::vector<Spec>& specs, const std::vector<Link>& links,
                     const Settings& settings = kSettings) {
    GraphState g;
    for (const Spec& s : specs) {
        Node n(g.nextId++, "n", s.type);
        n.branchCount = s.branchCount;
        n.UpdatePorts();
        n.TakeFixedSize(settings);
        n.pos = ImVec2(s.x, 0);
        if (s.type == Hid) n.layerSize = s.size;
        n.activeBranch = s.branch;
        g.nodes.push_back(n);
    }
    for (const Link& l : links) g.connections.emplace_back(l.from, l.fromPort, l.to, l.toPort);
    return g;
}

// Input -> Splitter; Br 0 -> Hidden A, Br 1 -> Hidden B; both -> Merger -> Output.
GraphState SplitAndMerge(const Settings& settings = kSettings) {
    return MakeGraph({{In, 0}, {Split, 100}, {Hid, 200, 6}, {Hid, 300, 5}, {Merge, 400}, {Out, 500}},
                     {{0, 0, 1, 0}, {1, 0, 2, 0}, {1, 1, 3, 0}, {2, 0, 4, 0}, {3, 0, 4, 1}, {4, 0, 5, 0}}, settings);
}

struct ListCase {
    const char* name;
    GraphState graph;
    std::vector<StoredLayer> expected;
};

std::vector<ListCase> ListCases() {
    return {
        {"SplitAndMerge",
         SplitAndMerge(),
         {{32768, 0, {}, {}}, {32768, 1, {}, {}}, {6, -1, {0}, {0}}, {5, -1, {1}, {1}}, {300, -1, {2, 3}, {0, 1}}}},
        // Only the halves that a layer reads become layers.
        {"NewerHalfAlone",
         MakeGraph({{In, 0}, {Split, 100}, {Hid, 200}, {Out, 300}}, {{0, 0, 1, 0}, {1, 1, 2, 0}, {2, 0, 3, 0}}),
         {{32768, 1, {}, {}}, {8, -1, {0}, {1}}, {300, -1, {1}, {-1}}}},
        // A layer that reads the whole window keeps the Input node's own layer, before its halves.
        {"WholeWindowAndOlderHalf",
         MakeGraph({{In, 0}, {Split, 100}, {Hid, 200}, {Hid, 300, 4}, {Out, 400}},
                   {{0, 0, 1, 0}, {0, 0, 2, 0}, {1, 0, 3, 0}, {2, 0, 4, 0}, {3, 0, 4, 0}}),
         {{65536, -1, {}, {}}, {32768, 0, {}, {}}, {8, -1, {0}, {-1}}, {4, -1, {1}, {0}}, {300, -1, {2, 3}, {-1, -1}}}},
        // A Merger's sources come in port order, whatever the order of the connections.
        {"MergerOfTwoLayersInPortOrder",
         MakeGraph({{In, 0}, {Hid, 100}, {Hid, 200, 3}, {Merge, 300}, {Out, 400}},
                   {{0, 0, 1, 0}, {0, 0, 2, 0}, {2, 0, 3, 1}, {1, 0, 3, 0}, {3, 0, 4, 0}}),
         {{65536, -1, {}, {}}, {8, -1, {0}, {-1}}, {3, -1, {0}, {-1}}, {300, -1, {1, 2}, {0, 1}}}},
        {"BothHalvesIntoOneLayer",
         MakeGraph({{In, 0}, {Split, 100}, {Out, 300}}, {{0, 0, 1, 0}, {1, 0, 2, 0}, {1, 1, 2, 0}}),
         {{32768, 0, {}, {}}, {32768, 1, {}, {}}, {300, -1, {0, 1}, {0, 1}}}},
    };
}

TEST(Branches, TheGraphGivesTheLayersItsPortsShow) {
    for (const ListCase& c : ListCases()) {
        SCOPED_TRACE(c.name);
        std::vector<LayerStructure_t> list;
        SyncToConfigs(c.graph, list, kSettings);
        EXPECT_EQ(Stored(list), c.expected);
        GraphCheck check;
        UpdateProblemMark(c.graph, check, kSettings);
        EXPECT_EQ(check.problemText, "");
        EXPECT_EQ(check.problemNode, -1);
    }
}

TEST(Branches, TheHalvesFollowTheInputPreparationsSizes) {
    Settings odd = kSettings;
    odd.UI_CONTEXT = 9;
    odd.UI_EMBED = 3;
    std::vector<LayerStructure_t> list;
    SyncToConfigs(SplitAndMerge(odd), list, odd);
    EXPECT_EQ(list[0].size, 12);  // 9 / 2 tokens of 3 values
    EXPECT_EQ(list[1].size, 12);
    GraphCheck check;
    UpdateProblemMark(SplitAndMerge(odd), check, odd);
    EXPECT_EQ(check.problemText, "");
}

// Each layer names its node; the split Input node stands for both halves.
TEST(Branches, EachLayerNamesTheNodeItComesFrom) {
    EXPECT_EQ(LayerNodeIds(SplitAndMerge()), (std::vector<int>{0, 0, 2, 3, 5}));
}

struct FaultCase {
    const char* name;
    GraphState graph;
    int marked;
    const char* text;
};

std::vector<FaultCase> FaultCases() {
    return {
        {"SplitterAfterAHiddenNode",
         MakeGraph({{In, 0}, {Hid, 100}, {Split, 200}, {Out, 300}}, {{0, 0, 1, 0}, {1, 0, 2, 0}, {2, 0, 3, 0}}), 2,
         "it splits the window of an Input node, but n #1 feeds it"},
        {"SplitterAfterAHalfWindow", MakeGraph({{In, 0, 8, 0}, {Split, 100}, {Out, 300}}, {{0, 0, 1, 0}, {1, 0, 2, 0}}),
         1, "n #0 reads half of the window already (its branch is 0); set it to Combined"},
        {"ThirdBranchOfASplitter",
         MakeGraph({{In, 0}, {Split, 100, 8, -1, 3}, {Out, 300}}, {{0, 0, 1, 0}, {1, 2, 2, 0}}), 1,
         "it splits an input's window into two halves, Br 0 (the older) and Br 1 (the newer); Br 2 carries nothing"},
        {"SplitterWithoutInput", MakeGraph({{Split, 100}, {Out, 300}}, {{0, 0, 1, 0}}), 0,
         "it has no input: connect an Input node to its In"},
        {"SplitterOfTwoInputs",
         MakeGraph({{In, 0}, {In, 10}, {Split, 100}, {Out, 300}}, {{0, 0, 2, 0}, {1, 0, 2, 0}, {2, 0, 3, 0}}), 2,
         "it splits the window of one Input node, but 2 connections feed it"},
        // Wired to nothing further, the wiring into it still has no meaning.
        {"UnreadSplitterAfterAHiddenNode",
         MakeGraph({{In, 0}, {Hid, 100}, {Out, 200}, {Split, 300}}, {{0, 0, 1, 0}, {1, 0, 2, 0}, {1, 0, 3, 0}}), 3,
         "it splits the window of an Input node, but n #1 feeds it"},
        {"MergerOfAMerger",
         MakeGraph({{In, 0}, {Merge, 100}, {Merge, 200}, {Out, 300}}, {{0, 0, 1, 0}, {1, 0, 2, 0}, {2, 0, 3, 0}}), 2,
         "n #1 feeds it: connect that Merger's sources to this one instead"},
        {"EmptyMerger", MakeGraph({{In, 0}, {Merge, 100}, {Out, 300}}, {{1, 0, 2, 0}}), 1,
         "it has nothing to join: connect layers to its branches"},
        {"MergerBranchBeyondItsCount", MakeGraph({{In, 0}, {Merge, 100}, {Out, 300}}, {{0, 0, 1, 3}, {1, 0, 2, 0}}), 1,
         "its Br 3 is connected, but it has 2 branches"},
    };
}

TEST(Branches, AWiringWithoutMeaningMarksItsNodeWithTheReason) {
    for (const FaultCase& c : FaultCases()) {
        SCOPED_TRACE(c.name);
        GraphCheck check;
        UpdateProblemMark(c.graph, check, kSettings);
        EXPECT_EQ(check.problemNode, c.marked);
        EXPECT_EQ(check.problemText, c.text);
    }
}

// A port change alone changes the list, so the check runs again.
TEST(Branches, TheCheckSeesAConnectionMovedToAnotherPort) {
    GraphState g = SplitAndMerge();
    GraphCheck check;
    UpdateProblemMark(g, check, kSettings);
    g.connections[1].fromPort = 1;  // Hidden A now reads the newer half too
    UpdateProblemMark(g, check, kSettings);
    EXPECT_EQ(check.checkRuns, 2);
    EXPECT_EQ(check.layers[0].branch, 1);
    EXPECT_EQ(check.layers.size(), 4u);
}

int CountOf(const GraphState& g, NodeType t) {
    int count = 0;
    for (const Node& n : g.nodes) count += n.type == t;
    return count;
}

// Through the file and back, each list stays the same and shows its Splitters and Mergers again.
TEST(Branches, AListWithBranchesComesBackFromTheFileWithItsSplitterAndMerger) {
    const TempDir dir;
    struct Expect {
        int splitters, mergers;
    };
    const Expect expected[] = {{1, 1}, {1, 0}, {1, 0}, {0, 1}, {1, 1}};
    const std::vector<ListCase> cases = ListCases();
    for (size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(cases[k].name);
        std::vector<LayerStructure_t> list, read, back;
        SyncToConfigs(cases[k].graph, list, kSettings);
        const std::string path = dir.File("architecture.txt");
        ASSERT_EQ(WriteArchitectureFile(list, path), "");
        ASSERT_EQ(ReadArchitectureFile(read, path), "");
        GraphState g;
        SyncFromConfigs(g, read, kSettings);
        EXPECT_EQ(CountOf(g, Split), expected[k].splitters);
        EXPECT_EQ(CountOf(g, Merge), expected[k].mergers);
        SyncToConfigs(g, back, kSettings);
        EXPECT_EQ(Stored(back), Stored(list));
        GraphCheck check;
        UpdateProblemMark(g, check, kSettings);
        EXPECT_EQ(check.problemText, "");
    }
}

// Lists without branches come back as they always did: several sources of a
// layer are several connections into its In.
TEST(Branches, AListWithoutBranchesGetsNoSplitterOrMerger) {
    std::vector<LayerStructure_t> list = {{65536, {}}, {4, {0}}, {5, {0}}, {300, {1, 2}}};
    GraphState g;
    SyncFromConfigs(g, list, kSettings);
    EXPECT_EQ(CountOf(g, Split) + CountOf(g, Merge), 0);
    EXPECT_EQ(g.connections.size(), 4u);
    EXPECT_EQ(g.nextId, 4);
}

// The values that the graph means, in double precision: each layer reads its
// sources one after the other (tanh, softmax for the output), with the weight
// layout of the host copies, which must be fresh.
std::vector<double> MeantOutput(const NeuralNetwork& nn, const std::vector<LayerStructure_t>& list,
                                const NetworkInput& inputs) {
    const std::vector<int32_t>& sizes = nn.getSizes();
    std::vector<std::vector<double>> values(list.size());
    for (const auto& [layer, v] : inputs) values[layer].assign(v.begin(), v.begin() + sizes[layer]);
    for (size_t i = 0; i < list.size(); ++i) {
        if (list[i].sources.empty()) continue;
        std::vector<double> in;
        for (int32_t s : list[i].sources) in.insert(in.end(), values[s].begin(), values[s].end());
        std::vector<double> z(sizes[i]);
        for (int j = 0; j < sizes[i]; ++j) {
            const LayerLayout& l = nn.layout().layers[i];
            double sum = nn.getBiases()[l.firstBias + j];
            for (size_t k = 0; k < in.size(); ++k)
                sum += nn.getWeights()[l.firstWeight + j * in.size() + k] * static_cast<float>(in[k]);
            z[j] = sum;
        }
        values[i] = z;
        if (i + 1 < list.size()) {
            for (double& v : values[i]) v = std::tanh(v);
            continue;
        }
        double m = z[0], total = 0;
        for (double v : z) m = std::max(m, v);
        for (double v : z) total += std::exp(v - m);
        for (double& v : values[i]) v = std::exp(v - m) / total;
    }
    return values.back();
}

TEST(Branches, TheEngineComputesAndTrainsWhatTheGraphMeans) {
    Settings small = kSettings;
    small.UI_CONTEXT = 8;
    small.UI_EMBED = 4;
    small.UI_VOCAB = 5;
    std::vector<LayerStructure_t> list;
    const GraphState g = SplitAndMerge(small);
    SyncToConfigs(g, list, small);
    ASSERT_EQ(LayerListProblem(list, true), "");
    NeuralNetwork nn(list.data(), static_cast<int>(list.size()), true);
    nn.syncToCPU();
    const Embedder emb(small.UI_VOCAB, small.UI_EMBED);
    const std::vector<int> toks = {1, 2, 3, 4, 0, 1, 2, 3};
    const NetworkInput inputs = PrepInput(list, toks, emb, small.UI_CONTEXT);
    // The older half to branch 0, the newer to branch 1.
    EXPECT_EQ(inputs.at(0), PrepInput({{16, {}}}, {1, 2, 3, 4}, emb, 4).at(0));
    EXPECT_EQ(inputs.at(1), PrepInput({{16, {}}}, {0, 1, 2, 3}, emb, 4).at(0));

    const std::vector<double> meant = MeantOutput(nn, list, inputs);
    const std::vector<double> got = nn.feedForward(inputs);
    ASSERT_EQ(got.size(), meant.size());
    for (size_t k = 0; k < got.size(); ++k) EXPECT_NEAR(got[k], meant[k], 1e-5) << k;

    const std::vector<double> target = {0, 0, 1, 0, 0};
    const double first = nn.train(inputs, target, 0.1);
    double last = first;
    for (int step = 0; step < 50; ++step) last = nn.train(inputs, target, 0.1);
    EXPECT_LT(last, first * 0.5);
}

}  // namespace
