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
// by position is stable, so their order counts), then the connections.
std::vector<int32_t> WhatDecidesTheList(const GraphState& g) {
    std::vector<int32_t> key;
    key.reserve(7 * g.nodes.size() + 4 * g.connections.size() + 1);
    key.push_back(static_cast<int32_t>(g.nodes.size()));
    for (const Node& n : g.nodes) {
        key.insert(key.end(), {n.id, static_cast<int32_t>(n.type), Bits(n.pos.x), n.layerSize, n.activeBranch,
                               n.branchCount, static_cast<int32_t>(n.activation)});
    }
    // The ports tell a Splitter's and a Merger's branches apart.
    for (const Connection& c : g.connections) key.insert(key.end(), {c.fromNode, c.fromPort, c.toNode, c.toPort});
    return key;
}

std::string NameOfLayer(const GraphState& g, const std::vector<int>& nodes, int32_t layer) {
    const Node* n = FindNode(g, nodes[static_cast<size_t>(layer)]);
    return n ? NodeName(*n) : "layer " + std::to_string(layer);
}

// The engine names layers by their index; the user sees nodes, whose order
// from left to right is the layers' order, so the refusals of an order say
// which nodes to move.
std::string InTermsOfNodes(const GraphState& g, const std::vector<int>& nodes,
                           const std::vector<LayerStructure_t>& list, int layer, std::string text) {
    const LayerStructure_t& l = list[static_cast<size_t>(layer)];
    for (int32_t src : l.sources) {
        if (src < layer || static_cast<size_t>(src) >= list.size()) continue;
        if (nodes[static_cast<size_t>(src)] == nodes[static_cast<size_t>(layer)])
            return text + ": " + NameOfLayer(g, nodes, layer) + " reads its own output";
        return text + ": layers are computed from left to right, so move " + NameOfLayer(g, nodes, src) +
               " to the left of " + NameOfLayer(g, nodes, layer);
    }
    bool consecutive = true;
    for (size_t k = 1; k < l.sources.size(); ++k)
        consecutive = consecutive && l.sources[k] == l.sources[0] + int32_t(k);
    if (consecutive) return text;
    std::string read;
    for (size_t k = 0; k < l.sources.size(); ++k)
        read += (k ? ", " : "") + NameOfLayer(g, nodes, l.sources[k]) + " (layer " + std::to_string(l.sources[k]) + ")";
    return text + ": it reads " + read +
           "; place them side by side, left to right in the order it reads them, with no other layer between";
}

// The wiring of Splitters and Mergers first, then the engine's refusal; a
// list it builds may still not compute its output from its input.
void FindProblem(const GraphState& g, const LayerPlan& plan, GraphCheck& check, const Settings& settings) {
    if (plan.wiring.node != -1) {
        check.problemNode = plan.wiring.node;
        check.problemText = plan.wiring.text;
        return;
    }
    const LayerListCheck engine = CheckLayerList(plan.layers, true);
    LayerFault fault{engine.layer, engine.problem};
    if (engine.problem.empty())
        fault = OutputFromInputFault(plan.layers, settings);
    else if (engine.layer != -1)
        fault.text = InTermsOfNodes(g, plan.layerNodes, plan.layers, engine.layer, engine.problem);
    check.problemNode = fault.layer == -1 ? -1 : plan.layerNodes[static_cast<size_t>(fault.layer)];
    check.problemText = std::move(fault.text);
}

}  // namespace

void UpdateProblemMark(const GraphState& g, GraphCheck& check, const Settings& settings) {
    std::vector<int32_t> key = WhatDecidesTheList(g);
    if (check.checked && key == check.checkedGraph) return;

    LayerPlan plan = PlanLayers(g);
    SizeSplitLayers(plan, settings);
    FindProblem(g, plan, check, settings);
    const std::vector<bool> reaches = LayersReachingOutput(plan.layers);
    // A node is idle when none of its layers reaches the output.
    std::vector<int> reaching, all;
    for (size_t i = 0; i < reaches.size(); ++i) (reaches[i] ? reaching : all).push_back(plan.layerNodes[i]);
    std::sort(reaching.begin(), reaching.end());
    check.idleNodes.clear();
    for (int id : all)
        if (!std::binary_search(reaching.begin(), reaching.end(), id)) check.idleNodes.push_back(id);
    // In id order, whatever the layer order.
    std::sort(check.idleNodes.begin(), check.idleNodes.end());
    check.idleNodes.erase(std::unique(check.idleNodes.begin(), check.idleNodes.end()), check.idleNodes.end());
    check.layers = std::move(plan.layers);
    check.layerNodes = std::move(plan.layerNodes);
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
