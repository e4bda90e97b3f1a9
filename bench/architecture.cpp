// The network the subcommands build: the studio's start-up one, the one an
// architecture file (--architecture FILE) holds, or the one a weights file
// (--weights FILE) records.
#include <string>
#include <vector>

#include "bench/bench.h"
#include "data/settings.h"
#include "editor/model/graph.h"
#include "formats/weights_file.h"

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

std::string NetworkLayers(const std::string& path, const std::string& weightsPath, const Settings& settings,
                          int32_t entries, std::vector<LayerStructure_t>& layers) {
    if (!path.empty() || weightsPath.empty()) return NetworkLayers(path, settings, entries, layers);
    std::vector<LayerStructure_t> list;
    std::string problem = ReadWeightsLayerList(weightsPath, list);
    if (problem.empty()) problem = LayerListProblem(list, true);
    if (problem.empty()) problem = NodeEditor::OutputFromInputFault(list, settings).text;
    if (!problem.empty()) return weightsPath + ": " + problem;
    layers = std::move(list);
    return "";
}
