// The network the subcommands build: the studio's start-up one, or the one
// an architecture file (--architecture FILE) holds.
#include <string>
#include <vector>

#include "bench/bench.h"
#include "data/settings.h"
#include "editor/model/graph.h"

std::string NetworkLayers(const std::string& path, const Settings& settings, int32_t entries,
                          std::vector<LayerStructure_t>& layers) {
    if (path.empty()) {
        layers = DefaultLayerList(settings);
        return "";
    }
    const std::string problem = NodeEditor::ReadUsableArchitectureFile(layers, path, settings);
    if (!problem.empty()) return path + ": " + problem;
    // As the studio's start-up does for a file written before words were added.
    GrowOutputToCover(layers, settings, entries);
    return "";
}
