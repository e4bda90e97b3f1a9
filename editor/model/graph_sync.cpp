#include <algorithm>
#include <unordered_map>

#include "editor/model/graph.h"

namespace NodeEditor {

namespace {

NodeType TypeOfLayer(const std::vector<LayerStructure_t>& cfgs, size_t i) {
    if (cfgs[i].sources.empty()) return NodeType::Input;
    return i + 1 == cfgs.size() ? NodeType::Output : NodeType::Hidden;
}

const char* TitleOf(NodeType t) {
    switch (t) {
        case NodeType::Input: return "Input";
        case NodeType::Output: return "Output";
        default: return "Hidden";
    }
}

std::vector<const Node*> LayerNodes(const GraphState& g) {
    std::vector<const Node*> sorted;
    for (const Node& n : g.nodes)
        if (n.type != NodeType::Splitter && n.type != NodeType::Merger) sorted.push_back(&n);
    std::stable_sort(sorted.begin(), sorted.end(), [](const Node* a, const Node* b) { return a->pos.x < b->pos.x; });
    return sorted;
}

// The connections into each node, by node id, in connection order: one pass,
// so that the conversion stays linear in nodes plus connections.
using Incoming = std::unordered_map<int, std::vector<const Connection*>>;

Incoming IncomingConnections(const GraphState& g) {
    Incoming incoming;
    for (const Connection& c : g.connections) incoming[c.toNode].push_back(&c);
    return incoming;
}

}  // namespace

void SyncFromConfigs(GraphState& g, const std::vector<LayerStructure_t>& cfgs, const Settings& settings) {
    g.nodes.clear();
    g.connections.clear();
    g.nextId = 0;
    for (size_t i = 0; i < cfgs.size(); ++i) {
        const NodeType t = TypeOfLayer(cfgs, i);
        Node n(g.nextId++, TitleOf(t), t);
        n.pos = ImVec2(static_cast<float>(i * 260 + 120), static_cast<float>((i % 3) * 120 + 150));
        if (t == NodeType::Hidden) {
            n.layerSize = cfgs[i].size;
            n.isSizeFixed = false;
        }
        n.activeBranch = cfgs[i].branch;
        n.UpdatePorts();
        n.TakeFixedSize(settings);
        g.nodes.push_back(std::move(n));
    }
    for (size_t i = 0; i < cfgs.size(); ++i)
        for (int32_t src : cfgs[i].sources) g.connections.emplace_back(src, 0, static_cast<int>(i), 0);
}

std::vector<int> LayerNodeIds(const GraphState& g) {
    std::vector<int> ids;
    for (const Node* n : LayerNodes(g)) ids.push_back(n->id);
    return ids;
}

std::vector<int> NodesNotApplied(const GraphState& g, const std::vector<LayerStructure_t>& network) {
    const std::vector<const Node*> layers = LayerNodes(g);
    std::vector<int> ids;
    if (layers.size() != network.size()) return ids;
    for (size_t i = 0; i < layers.size(); ++i)
        if (layers[i]->layerSize != network[i].size) ids.push_back(layers[i]->id);
    return ids;
}

void SyncToConfigs(const GraphState& g, std::vector<LayerStructure_t>& cfgs) {
    cfgs.clear();
    const std::vector<const Node*> sorted = LayerNodes(g);
    std::unordered_map<int, int> idToIdx;
    for (size_t i = 0; i < sorted.size(); ++i) idToIdx[sorted[i]->id] = static_cast<int>(i);
    const auto incoming = IncomingConnections(g);
    static const std::vector<const Connection*> kNone;
    cfgs.reserve(sorted.size());
    for (const Node* n : sorted) {
        LayerStructure_t l;
        l.size = n->layerSize;
        l.branch = n->activeBranch;
        const auto found = incoming.find(n->id);
        const std::vector<const Connection*>& into = found == incoming.end() ? kNone : found->second;
        for (const Connection* c : into) {
            const auto from = idToIdx.find(c->fromNode);
            if (from == idToIdx.end()) continue;
            l.sources.push_back(from->second);
            l.sourceBranches.push_back(n->activeBranch);
        }
        cfgs.push_back(std::move(l));
    }
}

}  // namespace NodeEditor
