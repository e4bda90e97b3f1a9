/*
 * Adds up the parameters of a layer list, words sizes and costs for display, and composes the text
 * report on a node graph and its layers. GenerateArchitectureText passes one stream through the
 * Write functions, so the order of its calls is the order of the report: the graph's problem if
 * there is one, the parameter total, the layers, then the nodes. A faulty list is still reported,
 * with a source that is not in it marked as missing.
 */
#include <cstdint>
#include <cstdio>
#include <iomanip>
#include <sstream>

#include "editor/model/graph.h"

namespace NodeEditor {

namespace {

bool IsSourceInList(int32_t src, const std::vector<LayerStructure_t>& configs) {
    return src >= 0 && src < static_cast<int64_t>(configs.size());
}

}  // namespace

int64_t LayerInputWidth(const std::vector<LayerStructure_t>& configs, size_t i) { return InputWidthOf(configs, i); }

int64_t LayerParameters(const std::vector<LayerStructure_t>& configs, size_t i) {
    return LayerCountsOf(configs, i).parameters();
}

int64_t TotalParameters(const std::vector<LayerStructure_t>& configs) {
    int64_t total = 0;
    // A sum beyond 64 bits gives INT64_MAX, where plain addition would overflow, which is
    // undefined for signed numbers.
    for (size_t i = 0; i < configs.size(); ++i)
        if (__builtin_add_overflow(total, LayerParameters(configs, i), &total)) return INT64_MAX;
    return total;
}

namespace {

// In the largest of the units, each `step` times the one before, that keeps
// the number below `step`: whole in the first unit, to one decimal beyond.
std::string InUnits(double value, double step, const char* const (&units)[5]) {
    int unit = 0;
    // The last unit has no upper limit, so a larger value just grows there. With a step of 1024,
    // 1536 is divided once and reads "1.5 KiB", while 1023 stays "1023 B".
    while (value >= step && unit < 4) {
        value /= step;
        ++unit;
    }
    char text[48];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f%s" : "%.1f%s", value, units[unit]);
    return text;
}

}  // namespace

std::string BytesText(double bytes) { return InUnits(bytes, 1024, {" B", " KiB", " MiB", " GiB", " TiB"}); }

std::string CostText(int64_t parameters) {
    const double count = static_cast<double>(parameters);
    // Each parameter counts as four bytes, multiplied as a double because an int64_t could
    // overflow. 1,500,000 parameters read "1.5 M · 5.7 MiB".
    return InUnits(count, 1000, {"", " K", " M", " G", " T"}) + " · " + BytesText(4 * count);
}

namespace {

// A for 0, B for 1, and so on; a number the letters do not reach (the
// engine refuses such lists, a file may still hold one) stands as it is.
std::string BranchName(int32_t branch) {
    if (branch >= 0 && branch < 26) return std::string(1, static_cast<char>('A' + branch));
    return std::to_string(branch);
}

void WriteLayers(std::ostringstream& out, const std::vector<LayerStructure_t>& configs, const Settings& settings) {
    for (size_t i = 0; i < configs.size(); ++i) {
        const LayerStructure_t& l = configs[i];
        out << "Layer " << i;
        // The test for sources comes first, so a layer without any is reported as an input even
        // when it is the last of the list. The CONTEXT, EMBED and VOCAB values are the settings
        // passed in, not derived from the layer, so they need not match its size.
        if (l.sources.empty())
            out << " [INPUT]: " << l.size << " neurons (CONTEXT=" << settings.UI_CONTEXT
                << " × EMBED=" << settings.UI_EMBED << ")";
        else if (i + 1 == configs.size())
            out << " [OUTPUT]: " << l.size << " neurons (VOCAB=" << settings.UI_VOCAB << ")";
        else
            out << " [HIDDEN]: " << l.size << " neurons";
        // Tanh, the default, is not named, so that a report of the defaults stays as it was.
        const Activation activation = ActivationOf(configs, i);
        if (!l.sources.empty() && i + 1 < configs.size() && activation != Activation::Tanh)
            out << " (" << InfoOf(activation).label << ")";
        if (l.branch != -1) out << " (Branch " << BranchName(l.branch) << ")";
        out << "\n";
        if (l.sources.empty()) continue;
        out << "  ← From: ";
        for (size_t j = 0; j < l.sources.size(); ++j) {
            if (j > 0) out << ", ";
            out << "Layer " << l.sources[j];
            if (!IsSourceInList(l.sources[j], configs)) out << " (missing)";
        }
        out << "\n";
    }
}

void WriteNodes(std::ostringstream& out, const GraphState& g) {
    for (const Node& n : g.nodes) {
        // The casts drop the fraction of a position, toward zero: 12.9 is written as 12.
        out << "Node #" << n.id << " [" << n.title << "] @ (" << static_cast<int>(n.pos.x) << ","
            << static_cast<int>(n.pos.y) << ")\n";
        out << "  Size: " << n.layerSize << " neurons";
        if (n.isSizeFixed) out << " (auto)";
        out << "\n  Inputs: " << n.inputs.size() << " | Outputs: " << n.outputs.size() << "\n";
        if (n.type == NodeType::Hidden && n.activation != Activation::Tanh)
            out << "  Activation: " << InfoOf(n.activation).label << "\n";
        if (n.type == NodeType::Splitter || n.type == NodeType::Merger) out << "  Branches: " << n.branchCount << "\n";
    }
}

// Put first, so that it is seen without scrolling through a long report.
void WriteProblem(std::ostringstream& out, const GraphState& g, const GraphCheck& check) {
    if (check.problemText.empty()) return;
    out << "=== GRAPH PROBLEM ===\n";
    // ProblemNode may return null, and then the problem's text stands without a node before it.
    if (const Node* n = ProblemNode(g, check)) out << "Node #" << n->id << " [" << n->title << "]: ";
    out << check.problemText << "\n"
        << "\"Apply & Save Arch\" refuses the graph until this is fixed.\n\n";
}

}  // namespace

// Neither `check` nor `configs` is compared with `g`, so the caller must pass the ones that belong
// to this graph, or the parts of the report describe different networks.
std::string GenerateArchitectureText(const GraphState& g, const GraphCheck& check,
                                     const std::vector<LayerStructure_t>& configs, const Settings& settings) {
    const int64_t totalParams = TotalParameters(configs);
    std::ostringstream out;
    WriteProblem(out, g, check);
    out << "=== NEURAL NETWORK ARCHITECTURE ===\n\n";
    // std::fixed and the precision stay set on the stream, so a floating-point number added
    // further down would get two decimals as well. Here 1,234,567 parameters are followed by
    // "(1.23M)".
    out << "Total Parameters: " << totalParams << " (" << std::fixed << std::setprecision(2)
        << static_cast<double>(totalParams) / 1000000.0 << "M)\n\n";
    out << "Layer Structure:\n----------------\n";
    WriteLayers(out, configs, settings);
    out << "\n=== NODE GRAPH ===\n"
        << "Total Nodes: " << g.nodes.size() << "\n"
        << "Total Connections: " << g.connections.size() << "\n\n";
    WriteNodes(out, g);
    return out.str();
}

}  // namespace NodeEditor
