#pragma once
// The node-graph editor's view: drawing the graph and the canvas that turns
// mouse input into edits of the model.

#include <string>
#include <vector>

#include <imgui.h>

#include "editor/model/graph.h"
#include "editor/model/graph_history.h"

namespace NodeEditor {

// How the user works on the document, kept apart from it: what is selected,
// hovered and dragged, and the view. None of it is saved or undone. Nodes are
// named by id, so that a changed document leaves nothing dangling.
struct CanvasState {
    // The node shown in the properties panel; -1 for none.
    int32_t selectedNode = -1;
    // The nodes drawn with the highlight border.
    std::vector<int32_t> selected;
    // A node that follows the mouse: the mouse's world position minus the
    // node's when the drag began.
    struct NodeDrag {
        int32_t node;
        ImVec2 offset;
    };
    std::vector<NodeDrag> nodeDrags;
    int32_t hoveredPortNode = -1;
    int32_t hoveredPortIdx = -1;
    PortType hoveredPortType = PortType::Input;
    bool creatingConn = false;
    int32_t connStartNode = -1;
    int32_t connStartPort = -1;
    PortType connStartType = PortType::Output;
    ImVec2 connMousePos{0, 0};
    ImVec2 pan{100, 80};
    // The start-up view: when the graph does not fit into the first canvas of
    // a real size at this pan and zoom, it is fitted (at no smaller a zoom
    // than its texts stay legible at), and the fit follows the canvas's size
    // until that is the same in two frames running (a new window settles its
    // layout over its first frames).
    enum class StartFit { Pending, Fitting, Done };
    StartFit startFit = StartFit::Pending;
    ImVec2 startFitSize{0, 0};
    bool panning = false;
    ImVec2 panStart{0, 0};
    // Screen pixels per world unit: a world point w is drawn at
    // canvasPos + w * zoom + pan.
    float zoom = 1;
    // A connection taken off an input port by a drag that started there, and
    // its place in the document's connections, so that a cancelled drag puts
    // it back; -1 when the drag did not detach one.
    int32_t detachedIndex = -1;
    Connection detached{-1, -1, -1, -1};
    // The connection under the mouse, lit, and what a right click there
    // offers to delete: an index into the document's connections, -1 for none.
    int32_t hoveredConnection = -1;
    // The connection whose menu is open.
    Connection menuConnection{-1, -1, -1, -1};
    // Whether the computed layers' nodes show the network's activity.
    bool showActivity = true;
};

bool IsSelected(const CanvasState& view, int id);
// The document's nodes were made anew (rebuilt from the layer list), even
// where their ids repeat: the highlight and the drags of the old nodes end.
// The properties panel keeps its id and shows whichever new node has it.
void NodesReplaced(CanvasState& view);

// The colour of the node's border, its type's.
ImU32 GetNodeColor(NodeType type);

// A text drawn on a node: `offset` from the box's top left corner in world
// units (scaled with the zoom, like the font).
struct NodeText {
    std::string text;
    ImVec2 offset;
    ImU32 colour;
};
// The node's texts, none covering another: the title, the size line and its
// hint, the branch count, the port names.
std::vector<NodeText> NodeTexts(const Node& n);
// The layer index ("L1") that the node becomes, in its top right corner;
// "L1-2" for a node that becomes `count` layers from `layer` on.
NodeText LayerLabel(const Node& n, int layer, int count = 1);
// The radius of a port's circle, in world units.
constexpr float kPortRadius = 5;
// How far the selection's line lies inside the node's border.
constexpr float kSelectionInset = 3;
// What the layer costs ("33.6 M · 128.6 MiB"), on the line below its size.
NodeText CostLabel(const Node& n, const std::string& cost);

// What a computed layer did in the network's latest pass or step, shown in
// a panel below its node: a hidden layer's values as a grid (tanh values,
// -1 to 1), the output layer's largest probabilities as bars, and, from a
// training step, the mean absolute change of the layer's parameters.
struct NodeActivity {
    int32_t node = -1;
    std::vector<float> grid;
    struct Bar {
        std::string word;
        float probability;
    };
    std::vector<Bar> bars;  // largest first
    bool hasUpdate = false;
    double meanUpdate = 0.0;
};
// The panel's texts (the update, the largest probability's word) and the
// chart's corners, all from the box's top left corner in world units.
std::vector<NodeText> ActivityTexts(const Node& n, const NodeActivity& a);
struct ChartBox {
    ImVec2 min, max;
};
ChartBox ActivityChart(const Node& n, const NodeActivity& a);
// The most values a grid shows: the first ones of a larger layer.
constexpr size_t kMaxGridCells = 2048;

// A connection's curve between two screen points: a cubic Bézier that
// leaves and enters its ports level, drawn and hit as kCurveSegments lines.
struct ConnectionCurve {
    ImVec2 start, startHandle, endHandle, end;
};
ConnectionCurve CurveBetween(const ImVec2& start, const ImVec2& end, float zoom);
constexpr int kCurveSegments = 24;

void DrawNode(ImDrawList* dl, const Node& n, const CanvasState& view, const ImVec2& canvasPos, const ImVec2& pan);
void DrawConnections(ImDrawList* dl, const GraphState& g, const CanvasState& view, const ImVec2& canvasPos,
                     const ImVec2& pan);
void DrawLayerLabel(ImDrawList* dl, const Node& n, int layer, int count, const CanvasState& view,
                    const ImVec2& canvasPos);
void DrawCostLabel(ImDrawList* dl, const Node& n, const std::string& cost, const CanvasState& view,
                   const ImVec2& canvasPos);
void DrawActivity(ImDrawList* dl, const Node& n, const NodeActivity& a, const CanvasState& view,
                  const ImVec2& canvasPos);
// The screen position of the node's top left corner.
ImVec2 NodeScreenPos(const Node& n, const ImVec2& canvasPos, const ImVec2& pan, float zoom);

// The view's zoom bounds; Ctrl+wheel steps by kZoomStep per wheel unit.
constexpr float kMinZoom = 0.25f;
constexpr float kMaxZoom = 2.0f;
constexpr float kZoomStep = 1.15f;

// What is drawn under a node whose size the network does not have yet.
inline const char* const kNotApplied = "not applied: Apply to rebuild";

// Edits of g are recorded in `history`; `check` gives the marks and the
// costs drawn on the nodes, and `network` (the layer list the network was
// built from) the nodes whose size is not applied yet. Input and Output
// nodes are sized, and described, by `settings`. `activity` is drawn while
// view.showActivity.
void DrawGraph(GraphState& g, CanvasState& view, GraphHistory& history, const GraphCheck& check,
               const ImVec2& canvasSize, const Settings& settings, const std::vector<LayerStructure_t>& network,
               const std::vector<NodeActivity>& activity = {});
void HandleInput(GraphState& g, CanvasState& view, GraphHistory& history, const ImVec2& canvasPos,
                 const ImVec2& canvasSize);
// The smallest size, in screen pixels, at which the start-up view draws the
// nodes' texts: a graph that would need a smaller zoom to fit is shown from
// its start instead.
constexpr float kSmallestNodeTextPixels = 11;

// Zoom and pan that bring every node into the canvas with a margin, at zoom 1
// at most and `smallestZoom` at least. Along an axis where the graph is then
// larger than the canvas, the view shows its start (its left or top edge).
void FitView(const GraphState& g, CanvasState& view, const ImVec2& canvasSize, float smallestZoom = kMinZoom);

}  // namespace NodeEditor
