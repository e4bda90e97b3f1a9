/*
 * Builds a node's ports from its type, sizes the nodes whose size follows the settings, places
 * ports on screen and finds nodes by id. The constructor already builds the ports, so a caller
 * that changes type or branchCount afterwards must call UpdatePorts again. TakeFixedSize is a
 * separate step, needed whenever the settings change.
 */
#include "editor/model/graph.h"

#include <algorithm>
#include <climits>

#include "editor/model/vec_math.h"

namespace NodeEditor {

Node::Node(int id_, const std::string& t_, NodeType type_) : id(id_), title(t_), type(type_) { UpdatePorts(); }

namespace {

// The settings have no upper bound, so their product must not wrap around.
int32_t InputLayerSize(const Settings& settings) {
    // Multiplied in 64 bits, then capped: 65536 × 65536 = 4294967296 becomes 2147483647.
    return static_cast<int32_t>(
        std::min<int64_t>(static_cast<int64_t>(settings.UI_CONTEXT) * settings.UI_EMBED, INT32_MAX));
}

void AddBranchPorts(std::vector<Port>& ports, PortType side, int count) {
    for (int b = 0; b < count; ++b) ports.emplace_back("Br " + std::to_string(b), side, 0);
}

}  // namespace

void Node::UpdatePorts() {
    // Emptied first, so that a repeated call replaces the ports instead of adding to them.
    inputs.clear();
    outputs.clear();
    switch (type) {
        case NodeType::Input:
            outputs.emplace_back("Out", PortType::Output, 0);
            isSizeFixed = true;
            break;
        case NodeType::Hidden:
            inputs.emplace_back("In", PortType::Input, 0);
            outputs.emplace_back("Out", PortType::Output, 0);
            isSizeFixed = false;
            break;
        case NodeType::Output:
            inputs.emplace_back("In", PortType::Input, 0);
            isSizeFixed = true;
            break;
        case NodeType::Splitter:
            inputs.emplace_back("In", PortType::Input, 0);
            AddBranchPorts(outputs, PortType::Output, branchCount);
            isSizeFixed = false;
            break;
        case NodeType::Merger:
            AddBranchPorts(inputs, PortType::Input, branchCount);
            outputs.emplace_back("Out", PortType::Output, 0);
            isSizeFixed = false;
            break;
    }
}

// Other node types keep their layerSize.
void Node::TakeFixedSize(const Settings& settings) {
    if (type == NodeType::Input) layerSize = InputLayerSize(settings);
    if (type == NodeType::Output) layerSize = settings.UI_VOCAB;
}

ImVec2 Node::GetPortScreenPos(int portIdx, bool isInput, const ImVec2& canvasPos, const ImVec2& pan, float zoom) const {
    const float y = pos.y + PortCentreBelowTop(portIdx);
    const float x = isInput ? pos.x - kPortOutset : pos.x + size.x + kPortOutset;
    // Zoom scales the world position only; pan is already in screen pixels.
    return canvasPos + Scaled(ImVec2(x, y), zoom) + pan;
}

// The result points into g.nodes, so adding or erasing nodes can invalidate it.
const Node* FindNode(const GraphState& g, int id) {
    for (const Node& n : g.nodes)
        if (n.id == id) return &n;
    return nullptr;
}

// Casting const away is legal here because g itself is not const.
Node* FindNode(GraphState& g, int id) { return const_cast<Node*>(FindNode(static_cast<const GraphState&>(g), id)); }

}  // namespace NodeEditor
