// Faults that the engine builds without complaint but that leave a network
// whose output does not follow from its input: every reply would be the same.

#include <algorithm>
#include <string>

#include "editor/model/graph.h"

namespace NodeEditor {

namespace {

std::string BranchInputRule(int32_t branch, const Settings& settings) {
    if (branch == -1) return std::to_string(settings.UI_CONTEXT) + " × " + std::to_string(settings.UI_EMBED);
    return std::to_string(settings.UI_CONTEXT / 2) + " × " + std::to_string(settings.UI_EMBED) +
           " for a branched input";
}

}  // namespace

// As the input preparation fills it: a branched input sees half the context.
int64_t PreparedInputSize(int32_t branch, const Settings& settings) {
    const int64_t tokens = branch == -1 ? settings.UI_CONTEXT : settings.UI_CONTEXT / 2;
    return tokens * settings.UI_EMBED;
}

LayerFault OutputFromInputFault(const std::vector<LayerStructure_t>& list, const Settings& settings) {
    if (list.empty()) return {};
    const int last = static_cast<int>(list.size()) - 1;
    if (list[last].sources.empty())
        return {last, "the last layer, layer " + std::to_string(last) +
                          ", has no sources, so the network's output would be one of its inputs"};
    for (size_t i = 0; i < list.size(); ++i) {
        const LayerStructure_t& l = list[i];
        const int64_t prepared = PreparedInputSize(l.branch, settings);
        if (!l.sources.empty() || l.size == prepared) continue;
        return {static_cast<int>(i), "layer " + std::to_string(i) +
                                         " has no sources, so it is an input layer, but it has " +
                                         std::to_string(l.size) + " values where the input gives " +
                                         std::to_string(prepared) + " (" + BranchInputRule(l.branch, settings) + ")"};
    }
    return {};
}

// Sources come before their readers in lists the engine accepts, but a
// refused list may hold any order, so this walks from the output outward.
std::vector<bool> LayersReachingOutput(const std::vector<LayerStructure_t>& list) {
    std::vector<bool> reaches(list.size(), false);
    if (list.empty()) return reaches;
    std::vector<size_t> todo = {list.size() - 1};
    reaches.back() = true;
    while (!todo.empty()) {
        const size_t layer = todo.back();
        todo.pop_back();
        for (int32_t src : list[layer].sources) {
            if (src < 0 || static_cast<size_t>(src) >= list.size() || reaches[src]) continue;
            reaches[src] = true;
            todo.push_back(static_cast<size_t>(src));
        }
    }
    return reaches;
}

std::string NodeName(const Node& n) { return n.title + " #" + std::to_string(n.id); }

}  // namespace NodeEditor
