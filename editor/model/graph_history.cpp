/*
 * Keeps two deques of whole documents, one behind the present and one ahead of it, with a running
 * byte tally for each. A one-shot edit is recorded before it changes the graph, while a lasting
 * one holds its starting document in pending until its own kind ends it. Undo and redo are the
 * same step with the deques swapped: the current graph goes onto one and the newest state of the
 * other replaces it. Trimming follows whatever adds a state, so both bounds hold again afterwards.
 */
#include "editor/model/graph_history.h"

#include <algorithm>
#include <utility>

#include "editor/model/graph.h"

namespace NodeEditor {

namespace {

// Common standard libraries keep up to 15 characters inside the string object, which sizeof
// already counts. Beyond that the buffer is separate: capacity 30 adds 31 with the terminator.
size_t StringBytes(const std::string& s) { return s.capacity() > 15 ? s.capacity() + 1 : 0; }

size_t NodeBytes(const Node& n) {
    size_t bytes = sizeof(Node) + StringBytes(n.title);
    for (const std::vector<Port>* ports : {&n.inputs, &n.outputs}) {
        bytes += ports->capacity() * sizeof(Port);
        for (const Port& p : *ports) bytes += StringBytes(p.name);
    }
    return bytes;
}

// A state must measure the same when it leaves a deque as when it entered, or the tallies drift.
// Moving a document hands over its vectors with their capacities, so the figure holds; a copy may
// measure differently.
size_t DocumentBytes(const GraphState& d) {
    size_t bytes = sizeof(GraphState) + d.connections.capacity() * sizeof(Connection);
    for (const Node& n : d.nodes) bytes += NodeBytes(n);
    return bytes;
}

bool SamePorts(const std::vector<Port>& a, const std::vector<Port>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const Port& x, const Port& y) {
        return x.name == y.name && x.type == y.type && x.index == y.index;
    });
}

}  // namespace

// Order counts: the same nodes listed in another order make a different graph.
bool SameGraph(const GraphState& a, const GraphState& b) {
    return a.nextId == b.nextId &&
           std::equal(a.nodes.begin(), a.nodes.end(), b.nodes.begin(), b.nodes.end(), SameNode) &&
           std::equal(a.connections.begin(), a.connections.end(), b.connections.begin(), b.connections.end(),
                      SameConnection);
}

bool SameNode(const Node& a, const Node& b) {
    return a.id == b.id && a.title == b.title && a.type == b.type && a.pos.x == b.pos.x && a.pos.y == b.pos.y &&
           a.size.x == b.size.x && a.size.y == b.size.y && a.layerSize == b.layerSize &&
           a.branchCount == b.branchCount && a.activeBranch == b.activeBranch && a.activation == b.activation &&
           a.isSizeFixed == b.isSizeFixed && SamePorts(a.inputs, b.inputs) && SamePorts(a.outputs, b.outputs);
}

bool SameConnection(const Connection& a, const Connection& b) {
    return a.fromNode == b.fromNode && a.fromPort == b.fromPort && a.toNode == b.toNode && a.toPort == b.toPort;
}

void RestoreDocument(GraphState& g, GraphState d, const Settings& settings) {
    g = std::move(d);
    for (Node& n : g.nodes) {
        if (n.type == NodeType::Input || n.type == NodeType::Output) {
            n.UpdatePorts();
            n.TakeFixedSize(settings);
        }
    }
}

GraphHistory::GraphHistory(size_t maxSteps_, size_t maxBytes_) : maxSteps(maxSteps_), maxBytes(maxBytes_) {}

void GraphHistory::Record(const GraphState& g) {
    // Passing the pending kind makes End match, so the lasting edit's step lands beneath the new
    // one.
    if (pendingOpen) End(pendingKind, g);
    Push(g);
}

void GraphHistory::Begin(LastingEdit kind, const GraphState& before) {
    if (pendingOpen) return;
    pending = before;
    pendingOpen = true;
    pendingKind = kind;
}

void GraphHistory::End(LastingEdit kind, const GraphState& g) {
    if (!EditInProgress(kind)) return;
    pendingOpen = false;
    // An edit that ends where it began leaves no step and keeps the redo states.
    if (!SameGraph(pending, g)) Push(std::move(pending));
    pending = GraphState{};
}

bool GraphHistory::Undo(GraphState& g, const Settings& settings) {
    return Step(undo, undoBytes, redo, redoBytes, g, settings);
}

bool GraphHistory::Redo(GraphState& g, const Settings& settings) {
    return Step(redo, redoBytes, undo, undoBytes, g, settings);
}

bool GraphHistory::Step(std::deque<GraphState>& from, size_t& fromBytes, std::deque<GraphState>& to, size_t& toBytes,
                        GraphState& g, const Settings& settings) {
    if (from.empty() || pendingOpen) return false;
    GraphState now = g;
    toBytes += DocumentBytes(now);
    to.push_back(std::move(now));
    // Measured before the move below empties the state.
    fromBytes -= DocumentBytes(from.back());
    RestoreDocument(g, std::move(from.back()), settings);
    from.pop_back();
    Trim();
    return true;
}

size_t GraphHistory::Bytes() const { return undoBytes + redoBytes; }

// A new edit makes the undone steps unreachable.
void GraphHistory::Push(GraphState before) {
    redo.clear();
    redoBytes = 0;
    undoBytes += DocumentBytes(before);
    undo.push_back(std::move(before));
    Trim();
}

// Steps that can be redone lie nearer the present than any undo step, but
// the undo steps are what a user reaches for first: the oldest of those go
// first, and redo steps only when no undo step is left.
void GraphHistory::Trim() {
    // A single document larger than maxBytes is dropped too, leaving that edit with no undo step.
    while (!undo.empty() && (undo.size() + redo.size() > maxSteps || Bytes() > maxBytes)) {
        undoBytes -= DocumentBytes(undo.front());
        undo.pop_front();
    }
    // The front of redo is the state furthest ahead, so the nearest redo steps survive longest.
    while (!redo.empty() && (redo.size() > maxSteps || Bytes() > maxBytes)) {
        redoBytes -= DocumentBytes(redo.front());
        redo.pop_front();
    }
}

}  // namespace NodeEditor
