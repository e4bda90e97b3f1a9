// The node layout, in a file of its own beside the architecture file, so
// that the architecture file keeps its format. The graph that comes back
// from the file is rebuilt from the layer list, with ids and an order of its
// own, so a node is named by what it is in the list: "layer 2" for the node
// whose first layer is layer 2, "splitter 0" for the Splitter of the window
// whose first half is layer 0, "merger 4 0" for the first Merger that layer
// 4 reads. One line a node: its name, " at ", its x and y.

#include <cmath>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <unordered_map>

#include "data/file_io.h"
#include "editor/model/graph.h"

namespace NodeEditor {

namespace {

const char* const kLayoutHeader = "[LAYOUT]";
const char* const kAt = " at ";
// Far more than the lines of the most nodes a graph that loads has.
constexpr uint64_t kMaxLayoutFileBytes = 4 * 1024 * 1024;

// The name of each node in graph order, "" for one that stands for nothing in the list.
std::vector<std::string> NodeNames(const GraphState& g) {
    const LayerPlan plan = PlanLayers(g);
    std::unordered_map<int, int> firstLayer, firstHalf;
    for (size_t i = 0; i < plan.layers.size(); ++i) {
        firstLayer.emplace(plan.layerNodes[i], static_cast<int>(i));
        if (plan.splitBranch[i] != -1) firstHalf.emplace(plan.layerNodes[i], static_cast<int>(i));
    }
    std::unordered_map<int, const Node*> byId;
    for (const Node& n : g.nodes) byId.emplace(n.id, &n);
    std::map<int, int> mergersInto;  // by reader layer: the Mergers named so far
    std::unordered_map<int, std::string> mergerNames;
    for (const Connection& c : g.connections) {
        const auto from = byId.find(c.fromNode);
        const auto into = firstLayer.find(c.toNode);
        if (from == byId.end() || from->second->type != NodeType::Merger || into == firstLayer.end()) continue;
        if (mergerNames.count(c.fromNode)) continue;
        mergerNames[c.fromNode] =
            "merger " + std::to_string(into->second) + " " + std::to_string(mergersInto[into->second]++);
    }
    std::unordered_map<int, std::string> splitterNames;
    for (const Connection& c : g.connections) {
        const auto to = byId.find(c.toNode);
        const auto half = firstHalf.find(c.fromNode);
        if (to == byId.end() || to->second->type != NodeType::Splitter || half == firstHalf.end()) continue;
        if (!splitterNames.count(c.toNode)) splitterNames[c.toNode] = "splitter " + std::to_string(half->second);
    }
    std::vector<std::string> names;
    std::set<std::string> taken;
    for (const Node& n : g.nodes) {
        std::string name;
        if (n.type == NodeType::Merger && mergerNames.count(n.id)) name = mergerNames[n.id];
        if (n.type == NodeType::Splitter && splitterNames.count(n.id)) name = splitterNames[n.id];
        if (n.type != NodeType::Merger && n.type != NodeType::Splitter && firstLayer.count(n.id))
            name = "layer " + std::to_string(firstLayer[n.id]);
        // Two Splitters of one window: the first keeps the name.
        if (!name.empty() && !taken.insert(name).second) name.clear();
        names.push_back(name);
    }
    return names;
}

bool ReadPlaces(const std::string& text, std::map<std::string, ImVec2>& places) {
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || line != kLayoutHeader) return false;
    while (std::getline(in, line)) {
        const size_t at = line.find(kAt);
        if (at == std::string::npos) return false;
        std::istringstream xy(line.substr(at + std::strlen(kAt)));
        ImVec2 p;
        std::string rest;
        if (!(xy >> p.x >> p.y) || (xy >> rest) || !std::isfinite(p.x) || !std::isfinite(p.y)) return false;
        if (!places.emplace(line.substr(0, at), p).second) return false;
    }
    return true;
}

bool SameStoredLayers(const std::vector<LayerStructure_t>& a, const std::vector<LayerStructure_t>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].size != b[i].size || a[i].branch != b[i].branch || a[i].sources != b[i].sources ||
            a[i].sourceBranches != b[i].sourceBranches)
            return false;
    return true;
}

}  // namespace

std::string LayoutPathFor(const std::string& archPath) {
    const std::filesystem::path p(archPath);
    std::filesystem::path layout = p;
    layout.replace_filename(p.stem().string() + ".layout" + p.extension().string());
    return layout.string();
}

std::vector<ImVec2> NodePositions(const GraphState& g) {
    std::vector<ImVec2> positions;
    positions.reserve(g.nodes.size());
    for (const Node& n : g.nodes) positions.push_back(n.pos);
    return positions;
}

bool SamePositions(const std::vector<ImVec2>& a, const std::vector<ImVec2>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].x != b[i].x || a[i].y != b[i].y) return false;
    return true;
}

std::string WriteLayoutFile(const GraphState& g, const std::string& path) {
    std::ostringstream out;
    out.precision(9);  // a float's every digit, so that a position reads back exactly
    out << kLayoutHeader << "\n";
    const std::vector<std::string> names = NodeNames(g);
    for (size_t i = 0; i < names.size(); ++i)
        if (!names[i].empty()) out << names[i] << kAt << g.nodes[i].pos.x << " " << g.nodes[i].pos.y << "\n";
    const std::string text = out.str();
    return WriteFileAtomically(path, std::vector<uint8_t>(text.begin(), text.end()));
}

bool ApplyLayoutFile(GraphState& g, const std::vector<LayerStructure_t>& layers, const std::string& path,
                     const Settings& settings) {
    std::vector<uint8_t> bytes;
    if (!ReadWholeFile(path, bytes, kMaxLayoutFileBytes).empty()) return false;
    std::map<std::string, ImVec2> places;
    if (!ReadPlaces(std::string(bytes.begin(), bytes.end()), places)) return false;
    GraphState moved = g;
    const std::vector<std::string> names = NodeNames(g);
    for (size_t i = 0; i < names.size(); ++i) {
        const auto p = places.find(names[i]);
        if (p != places.end())
            moved.nodes[i].pos = p->second;
        else if (names[i].rfind("layer ", 0) == 0)
            return false;  // a layout of another architecture
    }
    // Nor may it reorder the layers.
    std::vector<LayerStructure_t> list;
    SyncToConfigs(moved, list, settings);
    if (!SameStoredLayers(list, layers)) return false;
    g = std::move(moved);
    return true;
}

}  // namespace NodeEditor
