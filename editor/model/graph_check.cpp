#include <algorithm>
#include <cstring>

#include "editor/model/graph.h"

namespace NodeEditor {

namespace {

int32_t Bits(float x) {
    int32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}

// Everything SyncToConfigs reads, flattened: nodes in graph order (the sort
// by position is stable, so their order counts), then the connections' ends.
std::vector<int32_t> WhatDecidesTheList(const GraphState& g) {
    std::vector<int32_t> key;
    key.reserve(5 * g.nodes.size() + 2 * g.connections.size() + 1);
    key.push_back(static_cast<int32_t>(g.nodes.size()));
    for (const Node& n : g.nodes) {
        key.insert(key.end(), {n.id, static_cast<int32_t>(n.type), Bits(n.pos.x), n.layerSize, n.activeBranch});
    }
    for (const Connection& c : g.connections) key.insert(key.end(), {c.fromNode, c.toNode});
    return key;
}

// The engine's refusal first; a list it builds may still not compute its
// output from its input.
LayerFault FirstFault(const std::vector<LayerStructure_t>& list, const Settings& settings) {
    const LayerListCheck check = CheckLayerList(list, true);
    if (!check.problem.empty()) return {check.layer, check.problem};
    return OutputFromInputFault(list, settings);
}

}  // namespace

void UpdateProblemMark(const GraphState& g, GraphCheck& check, const Settings& settings) {
    std::vector<int32_t> key = WhatDecidesTheList(g);
    if (check.checked && key == check.checkedGraph) return;

    std::vector<LayerStructure_t> list;
    SyncToConfigs(g, list);
    const std::vector<int> nodes = LayerNodeIds(g);
    LayerFault fault = FirstFault(list, settings);
    check.problemNode = fault.layer == -1 ? -1 : nodes[static_cast<size_t>(fault.layer)];
    check.problemText = std::move(fault.text);
    const std::vector<bool> reaches = LayersReachingOutput(list);
    check.idleNodes.clear();
    for (size_t i = 0; i < reaches.size(); ++i)
        if (!reaches[i]) check.idleNodes.push_back(nodes[i]);
    // In id order, whatever the layer order.
    std::sort(check.idleNodes.begin(), check.idleNodes.end());
    check.layers = std::move(list);
    check.layerNodes = nodes;
    check.checked = true;
    check.checkedGraph = std::move(key);
    ++check.checkRuns;
}

bool CheckedListIs(const GraphCheck& check, const std::vector<LayerStructure_t>& layers) {
    auto same = [](const LayerStructure_t& a, const LayerStructure_t& b) {
        return a.size == b.size && a.sources == b.sources && a.sourceBranches == b.sourceBranches &&
               a.branch == b.branch && a.isSplit == b.isSplit;
    };
    return check.checked && std::equal(check.layers.begin(), check.layers.end(), layers.begin(), layers.end(), same);
}

const Node* ProblemNode(const GraphState& g, const GraphCheck& check) {
    return check.problemNode == -1 ? nullptr : FindNode(g, check.problemNode);
}

}  // namespace NodeEditor
