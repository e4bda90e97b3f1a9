// An architecture file on its way through the studio: file -> layer list ->
// graph -> layer list -> file -> report, as "Load Arch" and "Apply & Save
// Arch" take it. Whatever a file holds, nothing on the way may crash, read
// outside a list or overflow (ASan and UBSan watch); the graph gives back
// the list's shape and its hidden layers' activations; the check names a
// layer exactly when it refuses; and the saved list reads back unchanged.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "architecture_files.h"
#include "editor/model/graph.h"

namespace {

using NodeEditor::GraphCheck;
using NodeEditor::GraphState;

// The sources the graph keeps: those that name a layer of the list.
std::vector<int32_t> SourcesInList(const LayerStructure_t& l, size_t count) {
    std::vector<int32_t> kept;
    for (int32_t src : l.sources)
        if (src >= 0 && static_cast<size_t>(src) < count) kept.push_back(src);
    return kept;
}

void CheckCheck(const std::vector<LayerStructure_t>& list) {
    const LayerListCheck check = CheckLayerList(list, true);
    if (check.problem.empty() != (check.layer == -1) && !list.empty()) std::abort();
    if (check.layer >= static_cast<int>(list.size())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Scratch files("round-trip-");
    std::ofstream(files.input, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), size);

    std::vector<LayerStructure_t> list;
    if (!NodeEditor::ReadArchitectureFile(list, files.input).empty()) return 0;
    if (list.empty() || list.size() > kMaxLayers) std::abort();
    CheckCheck(list);
    GraphState graph;
    GraphCheck graphCheck;
    const Settings settings;
    NodeEditor::GenerateArchitectureText(graph, graphCheck, list, settings);

    NodeEditor::SyncFromConfigs(graph, list, settings);
    std::vector<LayerStructure_t> back;
    NodeEditor::SyncToConfigs(graph, back, settings);
    if (back.size() != list.size()) std::abort();
    for (size_t i = 0; i < list.size(); ++i) {
        if (back[i].branch != list[i].branch || back[i].sources != SourcesInList(list[i], list.size())) std::abort();
        const bool hidden = !list[i].sources.empty() && i + 1 != list.size();
        if (hidden && (back[i].size != list[i].size || back[i].activation != list[i].activation)) std::abort();
    }
    NodeEditor::UpdateProblemMark(graph, graphCheck, settings);
    CheckCheck(back);

    if (!NodeEditor::WriteArchitectureFile(back, files.resaved).empty()) std::abort();
    std::vector<LayerStructure_t> reread;
    if (!NodeEditor::ReadArchitectureFile(reread, files.resaved).empty() || !SameLayers(reread, back)) std::abort();
    NodeEditor::GenerateArchitectureText(graph, graphCheck, reread, settings);
    return 0;
}
