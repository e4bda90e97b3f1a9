#pragma once
// The node-graph editor's model: its document (nodes, ports, connections and
// the interaction state), the conversions to and from the layer list, the
// check, the architecture file and the architecture report. Nothing here
// draws; Dear ImGui's header gives only the ImVec2 value type.

#include <cstdint>
#include <string>
#include <vector>

#include <imgui.h>

#include "Ondari/core.h"
#include "data/settings.h"
#include "editor/model/graph_history.h"

namespace NodeEditor {

enum class PortType : int32_t { Input = 0, Output = 1 };
enum class NodeType : int32_t { Input = 0, Hidden = 1, Output = 2, Splitter = 3, Merger = 4 };

struct Port {
    std::string name;
    PortType type;
    int32_t index;
    Port(const std::string& n, PortType t, int idx) : name(n), type(t), index(idx) {}
};

struct Node {
    int32_t id;
    std::string title;
    NodeType type;
    ImVec2 pos{0, 0};
    ImVec2 size{180, 100};
    bool selected = false;
    bool dragging = false;
    ImVec2 dragOffset{0, 0};
    int32_t layerSize = 128;
    int32_t branchCount = 2;
    int32_t activeBranch = -1;
    bool isSizeFixed = false;
    std::vector<Port> inputs;
    std::vector<Port> outputs;

    Node(int id_, const std::string& t_, NodeType type_);
    // The ports of the type and branch count; Input and Output nodes become fixed in size.
    void UpdatePorts();
    // An Input or Output node takes the size that the settings give its layer;
    // other nodes keep theirs.
    void TakeFixedSize(const Settings& settings);
    // At a zoom other than 1 the world offsets scale; zoom 1 is exactly the unzoomed rule.
    ImVec2 GetPortScreenPos(int portIdx, bool isInput, const ImVec2& canvasPos, const ImVec2& pan,
                            float zoom = 1) const;
};

struct Connection {
    int32_t fromNode;
    int32_t fromPort;
    int32_t toNode;
    int32_t toPort;
    Connection(int fn, int fp, int tn, int tp) : fromNode(fn), fromPort(fp), toNode(tn), toPort(tp) {}
};

struct GraphState {
    std::vector<Node> nodes;
    std::vector<Connection> connections;
    int32_t nextId = 0;
    int32_t selectedNode = -1;
    int32_t hoveredPortNode = -1;
    int32_t hoveredPortIdx = -1;
    PortType hoveredPortType = PortType::Input;
    bool creatingConn = false;
    int32_t connStartNode = -1;
    int32_t connStartPort = -1;
    PortType connStartType = PortType::Output;
    ImVec2 connMousePos{0, 0};
    ImVec2 pan{100, 80};
    bool panning = false;
    ImVec2 panStart{0, 0};
    // Screen pixels per world unit: a world point w is drawn at
    // canvasPos + w * zoom + pan.
    float zoom = 1;
    // A connection taken off an input port by a drag that started there, and
    // its place in `connections`, so that a cancelled drag puts it back; -1
    // when the drag did not detach one.
    int32_t detachedIndex = -1;
    Connection detached{-1, -1, -1, -1};
    // The connection whose menu is open.
    Connection menuConnection{-1, -1, -1, -1};
    // The graph edits that can be undone and redone.
    GraphHistory history;
    // What the engine's check refuses in the layer list this graph gives:
    // the reason ("" when the list passes) and the node whose layer it
    // concerns (-1 when no node does, as for an empty graph). Kept up to
    // date by UpdateProblemMark.
    int32_t problemNode = -1;
    std::string problemText;
    // What of the graph that check last saw decides the list (nodes: id,
    // type, x position, size, branch; connections: their two nodes), so that
    // an unchanged graph is not checked again; and how many checks ran.
    bool checked = false;
    std::vector<int32_t> checkedGraph;
    int64_t checkRuns = 0;
    // Layer nodes from which no path of sources leads to the output layer, by id.
    std::vector<int> idleNodes;
};

// The first node with this id, or nullptr.
const Node* FindNode(const GraphState& g, int id);
Node* FindNode(GraphState& g, int id);

// Input and Output nodes take their sizes from `settings`.
void SyncFromConfigs(GraphState& g, const std::vector<LayerStructure_t>& cfgs, const Settings& settings);
void SyncToConfigs(GraphState& g, std::vector<LayerStructure_t>& cfgs);
// The ids of the nodes that SyncToConfigs turns into layers, in layer order.
std::vector<int> LayerNodeIds(const GraphState& g);

// Checks the layer list that SyncToConfigs would give, as "Apply & Save Arch"
// does, when the graph changed in what decides that list since the last
// check, and sets problemNode and problemText. Linear in nodes plus
// connections (and the sort by position) whether it checks or not. Input
// layers are checked against `settings`; after a change of its sizes, clear
// g.checked.
void UpdateProblemMark(GraphState& g, const Settings& settings);
// The node that problemNode names, or nullptr.
const Node* ProblemNode(const GraphState& g);
// Whether the check found that node `id` adds nothing to the output.
bool IsIdleNode(const GraphState& g, int id);
// "Hidden #1": how messages name a node.
std::string NodeName(const Node& n);

// A fault of a layer list that the engine builds but that does not compute
// its output from its input: the layer concerned and the reason, or layer -1
// and "" when there is none.
struct LayerFault {
    int layer = -1;
    std::string text;
};
// The last layer has no sources, or an input layer's size differs from the
// number of values the input preparation gives it (the settings decide).
LayerFault OutputFromInputFault(const std::vector<LayerStructure_t>& list, const Settings& settings);
// For each layer, whether a chain of sources leads from it to the last layer.
std::vector<bool> LayersReachingOutput(const std::vector<LayerStructure_t>& list);
// The number of values the input preparation gives an input layer of this branch.
int64_t PreparedInputSize(int32_t branch, const Settings& settings);

// The most an architecture file may hold: far more than any list of
// kMaxLayers layers takes.
constexpr uint64_t kMaxArchitectureFileBytes = 16 * 1024 * 1024;

// Both return whether they could; the two below them say why not.
bool SaveArchitectureToFile(const std::vector<LayerStructure_t>& configs, const std::string& filename);
bool LoadArchitectureFromFile(std::vector<LayerStructure_t>& configs, const std::string& filename);
// Written atomically (see WriteFileAtomically); "" or why not.
std::string WriteArchitectureFile(const std::vector<LayerStructure_t>& configs, const std::string& filename);
// Read without blocking, from a regular file of at most
// kMaxArchitectureFileBytes, with at most kMaxLayers layers; "" or why not.
// configs changes only on success.
std::string ReadArchitectureFile(std::vector<LayerStructure_t>& configs, const std::string& filename);

// The input and output lines name the sizes of `settings`.
std::string GenerateArchitectureText(const GraphState& g, const std::vector<LayerStructure_t>& configs,
                                     const Settings& settings);

}  // namespace NodeEditor
