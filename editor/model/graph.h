#pragma once
// The node-graph editor's model: its document (nodes, ports, connections),
// the conversions to and from the layer list, the check, the architecture
// file and the architecture report. Nothing here draws; Dear ImGui's header
// gives only the ImVec2 value type.

#include <cstdint>
#include <string>
#include <vector>

#include <imgui.h>

#include "Ondari/core.h"
#include "data/settings.h"

namespace NodeEditor {

enum class PortType : int32_t { Input = 0, Output = 1 };
enum class NodeType : int32_t { Input = 0, Hidden = 1, Output = 2, Splitter = 3, Merger = 4 };

struct Port {
    std::string name;
    PortType type;
    int32_t index;
    Port(const std::string& n, PortType t, int idx) : name(n), type(t), index(idx) {}
};

// The ports of a side stand in a column just outside the node's box, in
// world units: their centres kPortOutset beyond its left (inputs) or right
// (outputs) edge, and that of port `portIdx` PortCentreBelowTop below its top.
constexpr float kPortOutset = 6;
constexpr float PortCentreBelowTop(int portIdx) { return 30 + static_cast<float>(22 * portIdx); }

struct Node {
    int32_t id;
    std::string title;
    NodeType type;
    ImVec2 pos{0, 0};
    ImVec2 size{180, 100};
    int32_t layerSize = 128;
    int32_t branchCount = 2;
    int32_t activeBranch = -1;
    // A Hidden node's activation (the Output node's layer applies Softmax,
    // an Input node's none, whatever theirs says).
    Activation activation = Activation::Tanh;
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

// The editor's document: what the user edits, what undo steps through and
// what the layer list is made from. How it is being edited and viewed (the
// selection, drags, the view) is the canvas's own and is no part of it.
struct GraphState {
    std::vector<Node> nodes;
    std::vector<Connection> connections;
    int32_t nextId = 0;
};

// What the engine's check found in the layer list a document gives. It is
// derived from the document and kept beside it, so that an unchanged
// document is not checked again; UpdateProblemMark keeps it up to date.
struct GraphCheck {
    // The reason the check refuses the list ("" when it passes) and the node
    // whose layer it concerns (-1 when no node does, as for an empty graph).
    int32_t problemNode = -1;
    std::string problemText;
    // What of the document that check last saw decides the list (nodes: id,
    // type, x position, size, branch, activation; connections: their two nodes), and how
    // many checks ran.
    bool checked = false;
    std::vector<int32_t> checkedGraph;
    int64_t checkRuns = 0;
    // Layer nodes from which no path of sources leads to the output layer, by id.
    std::vector<int> idleNodes;
    // The layer list that check saw, and the id of the node of each layer.
    std::vector<LayerStructure_t> layers;
    std::vector<int> layerNodes;
};

// The first node with this id, or nullptr.
const Node* FindNode(const GraphState& g, int id);
Node* FindNode(GraphState& g, int id);

// A Splitter or Merger wired so that it has no meaning: the node and why.
struct WiringFault {
    int32_t node = -1;
    std::string text;
};

// The layers a graph gives, left to right. Each layer node gives its own
// layer; an Input node whose output a Splitter splits gives a layer for each
// half of its window that some layer reads (Br 0 the older, Br 1 the newer:
// branch 0 and 1), after its own, which it keeps only while a layer reads it
// directly. A layer reading a Merger reads the Merger's sources, branch by
// branch in port order. Each source's sourceBranches entry is the port it
// arrives by: the Merger's branch, the Splitter's branch, or, on a direct
// connection, the reader's own branch. isSplit stays false: the architecture
// file does not hold it.
struct LayerPlan {
    std::vector<LayerStructure_t> layers;  // the halves sized 0 until SizeSplitLayers
    std::vector<int> layerNodes;           // the node of each layer, by id
    std::vector<int32_t> splitBranch;      // the half a layer is, -1 for a node's own layer
    WiringFault wiring;                    // the first, in layer order; its connections are left out
};
LayerPlan PlanLayers(const GraphState& g);
// The halves take the sizes the input preparation gives them.
void SizeSplitLayers(LayerPlan& plan, const Settings& settings);

// Input and Output nodes take their sizes from `settings`. A branched input
// that some layer reads through a branch comes back as an Input node and a
// Splitter, the sources a layer reads by a run of branches as a Merger.
void SyncFromConfigs(GraphState& g, const std::vector<LayerStructure_t>& cfgs, const Settings& settings);
void SyncToConfigs(const GraphState& g, std::vector<LayerStructure_t>& cfgs, const Settings& settings);
// The node of each layer that SyncToConfigs gives, by id, in layer order (an
// Input node split by a Splitter stands for several).
std::vector<int> LayerNodeIds(const GraphState& g);
// The layer nodes, by id, whose size differs from that of their layer in
// `network` (the list the network was built from): edits that reach the
// network only when the graph is applied. None when the graph has another
// number of layers, whose sizes cannot be matched so.
std::vector<int> NodesNotApplied(const GraphState& g, const std::vector<LayerStructure_t>& network);

// Checks the layer list that SyncToConfigs would give, as "Apply & Save Arch"
// does, when the graph changed in what decides that list since the last
// check, and sets what `check` holds. Linear in nodes plus connections (and
// the sort by position) whether it checks or not. Input layers are checked
// against `settings`; after a change of its sizes, clear check.checked.
void UpdateProblemMark(const GraphState& g, GraphCheck& check, const Settings& settings);
// Whether the list that check saw is `layers` (the network's, say): its
// layers then come from the nodes check.layerNodes names.
bool CheckedListIs(const GraphCheck& check, const std::vector<LayerStructure_t>& layers);
// The node of g that problemNode names, or nullptr.
const Node* ProblemNode(const GraphState& g, const GraphCheck& check);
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
// The same, for a list a network can be built from as "Load Arch" takes it:
// one the engine's check accepts (sources in contiguous runs) whose input
// layers take what the input preparation gives them at `settings`.
std::string ReadUsableArchitectureFile(std::vector<LayerStructure_t>& configs, const std::string& filename,
                                       const Settings& settings);

// The node layout lives beside the architecture file: "architecture.txt"
// keeps it in "architecture.layout.txt".
std::string LayoutPathFor(const std::string& archPath);
// Where each node stands, in graph order.
std::vector<ImVec2> NodePositions(const GraphState& g);
bool SamePositions(const std::vector<ImVec2>& a, const std::vector<ImVec2>& b);
// Written atomically; "" or why not.
std::string WriteLayoutFile(const GraphState& g, const std::string& path);
// Nodes are named by what they are in the layer list (a layer, the Splitter
// of a window, a Merger a layer reads), so that a layout written from the
// edited graph fits the graph rebuilt from the list. ApplyLayoutFile moves
// g's nodes where the file puts them when it places every layer node and the
// positions keep `layers` as the list g gives; otherwise (no file, a bad one,
// another architecture's) g stays as it is. Returns whether it moved them.
bool ApplyLayoutFile(GraphState& g, const std::vector<LayerStructure_t>& layers, const std::string& path,
                     const Settings& settings);

// What a layer costs, summed in 64 bits: a few large layers overflow a
// 32-bit input size. A source outside the list counts as 0. Only a list the
// engine refuses can pass 2^63, which then shows as the largest count
// rather than overflowing. The input width of layer i, its weights and
// biases (0 for an input layer), and those of the whole list.
int64_t LayerInputWidth(const std::vector<LayerStructure_t>& configs, size_t i);
int64_t LayerParameters(const std::vector<LayerStructure_t>& configs, size_t i);
int64_t TotalParameters(const std::vector<LayerStructure_t>& configs);
// "33.6 M · 128.6 MiB": a parameter count and the memory its 4-byte floats
// take, each to one decimal in the unit that keeps it below 1000 (1024).
std::string CostText(int64_t parameters);
std::string BytesText(double bytes);

// The input and output lines name the sizes of `settings`.
std::string GenerateArchitectureText(const GraphState& g, const GraphCheck& check,
                                     const std::vector<LayerStructure_t>& configs, const Settings& settings);

}  // namespace NodeEditor
