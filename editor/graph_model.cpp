/*
 * Gives the editor's nodes their ports, fixed sizes, colors and port positions, and finds nodes by
 * id. A node's type decides its ports, which UpdatePorts builds during construction and again on
 * each later call. Input and output nodes take their sizes from the settings at that moment.
 */
#include "editor/node_editor.h"

#include <algorithm>
#include <climits>

#include "editor/vec_math.h"
#include "shell/app_state.h"

namespace NodeEditor {

ImU32 GetNodeColor(NodeType type, bool selected) {
    if (selected) return IM_COL32(255, 255, 100, 255);
    switch (type) {
        case NodeType::Input: return IM_COL32(80, 200, 120, 255);
        case NodeType::Hidden: return IM_COL32(80, 140, 220, 255);
        case NodeType::Output: return IM_COL32(220, 80, 80, 255);
        case NodeType::Splitter: return IM_COL32(220, 180, 50, 255);
        case NodeType::Merger: return IM_COL32(180, 80, 220, 255);
    }
    return IM_COL32(120, 120, 120, 255);
}

Node::Node(int id_, const std::string& t_, NodeType type_) : id(id_), title(t_), type(type_) { UpdatePorts(); }

namespace {

// The settings have no upper bound, so their product must not wrap around.
int32_t InputLayerSize() {
    // Widening one factor makes the product 64-bit before it is clamped: 65,536 x 65,536 comes
    // back as 2,147,483,647.
    return static_cast<int32_t>(std::min<int64_t>(static_cast<int64_t>(UI_CONTEXT) * UI_EMBED, INT32_MAX));
}

void AddBranchPorts(std::vector<Port>& ports, PortType side, int count) {
    for (int b = 0; b < count; ++b) ports.emplace_back("Br " + std::to_string(b), side, 0);
}

}  // namespace

void Node::UpdatePorts() {
    // Ports are rebuilt from nothing, so references to earlier ones do not survive a call. After
    // branchCount changes, a splitter or merger needs another call to match it.
    inputs.clear();
    outputs.clear();
    switch (type) {
        case NodeType::Input:
            outputs.emplace_back("Out", PortType::Output, 0);
            isSizeFixed = true;
            layerSize = InputLayerSize();
            break;
        case NodeType::Hidden:
            inputs.emplace_back("In", PortType::Input, 0);
            outputs.emplace_back("Out", PortType::Output, 0);
            isSizeFixed = false;
            break;
        case NodeType::Output:
            inputs.emplace_back("In", PortType::Input, 0);
            isSizeFixed = true;
            layerSize = UI_VOCAB;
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

ImVec2 Node::GetPortScreenPos(int portIdx, bool isInput, const ImVec2& canvasPos, const ImVec2& pan) const {
    // Ports are 22 units apart, starting 30 below the node's top: with pos.y at 100, port 2 lies
    // at 174 before the canvas origin and pan are added.
    const float y = (pos.y + 30) + static_cast<float>(22 * portIdx);
    const float x = isInput ? pos.x - 6 : pos.x + size.x + 6;
    return canvasPos + ImVec2(x, y) + pan;
}

const Node* FindNode(const GraphState& g, int id) {
    for (const Node& n : g.nodes)
        if (n.id == id) return &n;
    return nullptr;
}

// The cast to const picks the other overload; without it this function would call itself. Removing
// const afterwards is sound because `g` was passed as mutable.
Node* FindNode(GraphState& g, int id) { return const_cast<Node*>(FindNode(static_cast<const GraphState&>(g), id)); }

}  // namespace NodeEditor
