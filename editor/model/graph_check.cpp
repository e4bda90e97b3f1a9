#include <algorithm>

#include "editor/model/graph.h"

namespace NodeEditor {

namespace {

// Only sizes, sources and branches (an input's size depends on its branch)
// decide whether a list is accepted.
bool SameForTheCheck(const std::vector<LayerStructure_t>& a, const std::vector<LayerStructure_t>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const LayerStructure_t& x, const LayerStructure_t& y) {
        return x.size == y.size && x.sources == y.sources && x.branch == y.branch;
    });
}

bool PrefixFails(const std::vector<LayerStructure_t>& list, size_t length) {
    return !LayerListProblem(std::vector<LayerStructure_t>(list.begin(), list.begin() + length), true).empty();
}

// The layer that makes a failing list fail on its own account: the last
// layer of the shortest failing prefix (a source beyond it, or the size that
// tips the total over, belongs to that layer); -1 for an empty list. A prefix
// fails whenever a shorter one does, so halving finds it.
int FirstOffendingLayer(const std::vector<LayerStructure_t>& list) {
    size_t passes = 0, fails = list.size();
    while (fails - passes > 1) {
        const size_t mid = (passes + fails) / 2;
        (PrefixFails(list, mid) ? fails : passes) = mid;
    }
    return static_cast<int>(fails) - 1;
}

}  // namespace

void UpdateProblemMark(GraphState& g) {
    std::vector<LayerStructure_t> list;
    SyncToConfigs(g, list);
    std::vector<int> nodes = LayerNodeIds(g);
    if (g.checked && nodes == g.checkedLayerNodes && SameForTheCheck(list, g.checkedLayers)) return;

    std::string problem = LayerListProblem(list, true);
    int layer = problem.empty() ? -1 : FirstOffendingLayer(list);
    if (problem.empty()) {
        LayerFault fault = OutputFromInputFault(list);
        layer = fault.layer;
        problem = std::move(fault.text);
    }
    g.problemNode = layer == -1 ? -1 : nodes[layer];
    g.problemText = problem;
    const std::vector<bool> reaches = LayersReachingOutput(list);
    g.idleNodes.clear();
    for (size_t i = 0; i < reaches.size(); ++i)
        if (!reaches[i]) g.idleNodes.push_back(nodes[i]);
    g.checked = true;
    g.checkedLayers = std::move(list);
    g.checkedLayerNodes = std::move(nodes);
}

const Node* ProblemNode(const GraphState& g) { return g.problemNode == -1 ? nullptr : FindNode(g, g.problemNode); }

}  // namespace NodeEditor
