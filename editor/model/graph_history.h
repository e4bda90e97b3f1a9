#pragma once
// Undo and redo of graph edits: the history keeps whole copies of the
// document as it was before each edit. Graphs are small, so a copy per step
// is cheap and cannot get out of step with the graph the way recorded
// operations could. How the graph is being viewed and edited (selection,
// drags, view) is no part of the document and is not undone.

#include <cstddef>
#include <deque>

#include "data/settings.h"
#include "editor/model/graph.h"

namespace NodeEditor {

// The edits that last several frames; each ends only itself.
enum class LastingEdit { NodeDrag, Field, ConnectionDrag };

class GraphHistory {
public:
    // Beyond either bound the oldest steps are forgotten first.
    static constexpr size_t kMaxSteps = 200;
    static constexpr size_t kMaxBytes = size_t(16) << 20;

    GraphHistory() : GraphHistory(kMaxSteps, kMaxBytes) {}
    GraphHistory(size_t maxSteps, size_t maxBytes);

    // A one-shot edit is about to change g: its state now is one step back.
    // A lasting edit in progress ends first.
    void Record(const GraphState& g);
    // A lasting edit starts from `before` (the document now, or as it was
    // before the edit's first change); End makes it one step when it changed
    // the graph. While one is in progress, another does not begin, and undo
    // and redo wait.
    void Begin(LastingEdit kind, const GraphState& before);
    void End(LastingEdit kind, const GraphState& g);
    bool EditInProgress() const { return pendingOpen; }
    bool EditInProgress(LastingEdit kind) const { return pendingOpen && pendingKind == kind; }

    // Put the state before the last edit (or after the last undone one)
    // back into g, its Input and Output nodes sized by `settings`; false
    // when there is none.
    bool Undo(GraphState& g, const Settings& settings);
    bool Redo(GraphState& g, const Settings& settings);
    size_t UndoSteps() const { return undo.size(); }
    size_t RedoSteps() const { return redo.size(); }
    // An estimate of the memory the kept steps take.
    size_t Bytes() const;

private:
    void Push(GraphState before);
    void Trim();
    // Restores the newest state of `from` and keeps the current one in `to`.
    bool Step(std::deque<GraphState>& from, size_t& fromBytes, std::deque<GraphState>& to, size_t& toBytes,
              GraphState& g, const Settings& settings);

    size_t maxSteps, maxBytes;
    std::deque<GraphState> undo, redo;
    size_t undoBytes = 0, redoBytes = 0;
    GraphState pending;
    bool pendingOpen = false;
    LastingEdit pendingKind = LastingEdit::NodeDrag;
};

// Whether the two hold the same graph: nodes, connections and next id.
bool SameGraph(const GraphState& a, const GraphState& b);
// Equal in every field, the ports' too: a node's new field is compared here,
// and so both by the history and by the properties panel's edit tracking.
bool SameNode(const Node& a, const Node& b);
bool SameConnection(const Connection& a, const Connection& b);
// Replaces g by `d`. Input and Output nodes take their sizes from
// `settings`, as the size refresh would have given them.
void RestoreDocument(GraphState& g, GraphState d, const Settings& settings);

}  // namespace NodeEditor
