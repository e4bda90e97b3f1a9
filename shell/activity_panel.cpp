/*
 * Turns the newest activity read from the network into what the graph's nodes draw: bars of the
 * likeliest words for the last layer, a grid of the raw values for the others. Readings come from
 * the trainer's report and from ui.chatActivity, which KeepChatActivity fills after a reply. One
 * check box governs both.
 */
#include "shell/activity_panel.h"

#include <algorithm>
#include <numeric>
#include <string>

#include <imgui.h>

#include "shell/app_state.h"

namespace {

// Bars for the largest probabilities of the output layer.
constexpr size_t kBars = 16;

// Outputs beyond the vocabulary have no word: they are named by their id.
std::string WordOf(int id, const Tokenizer& tok) {
    const std::string word = tok.getWord(id);
    return word.empty() ? "id " + std::to_string(id) : word;
}

std::vector<NodeEditor::NodeActivity::Bar> LargestProbabilities(const std::vector<float>& p, const Tokenizer& tok) {
    std::vector<int> ids(p.size());
    std::iota(ids.begin(), ids.end(), 0);
    // A layer with fewer than kBars outputs shows them all; without the minimum, partial_sort's
    // middle would pass the end.
    const size_t shown = std::min(kBars, ids.size());
    // Equal probabilities go by the lower id, so tied bars keep their order between frames: {0.2,
    // 0.5, 0.2} gives ids 1, 0, 2.
    std::partial_sort(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(shown), ids.end(),
                      [&p](int a, int b) { return p[a] > p[b] || (p[a] == p[b] && a < b); });
    std::vector<NodeEditor::NodeActivity::Bar> bars;
    for (size_t k = 0; k < shown; ++k) bars.push_back({WordOf(ids[k], tok), p[ids[k]]});
    return bars;
}

const NetworkActivity& Newer(const NetworkActivity& a, const NetworkActivity& b) {
    return a.readAt >= b.readAt ? a : b;
}

}  // namespace

void DrawActivityToggle() {
    ImGui::SameLine();
    // The trainer's thread never reads `ui`, so each change of the box is handed to it.
    if (ImGui::Checkbox("Activity", &ui.architecture.canvas.showActivity))
        ui.trainer.SetNetworkActivityWanted(ui.architecture.canvas.showActivity);
}

std::vector<NodeEditor::NodeActivity> ShownActivity(const App& app, const TrainerReport& report) {
    const NetworkActivity& latest = Newer(report.networkActivity, ui.chatActivity);
    std::vector<NodeEditor::NodeActivity> shown;
    if (!ui.architecture.canvas.showActivity || latest.layers.empty() || latest.readAt < ui.networkBuiltAt ||
        !NodeEditor::CheckedListIs(ui.architecture.graphCheck, ui.architecture.layers))
        return shown;
    const int last = static_cast<int>(ui.architecture.layers.size()) - 1;
    for (const LayerActivity& layer : latest.layers) {
        // The cast turns a negative index into a huge one, so this skips it too.
        if (static_cast<size_t>(layer.layer) >= ui.architecture.graphCheck.layerNodes.size()) continue;
        NodeEditor::NodeActivity a;
        a.node = ui.architecture.graphCheck.layerNodes[static_cast<size_t>(layer.layer)];
        if (layer.layer == last)
            a.bars = LargestProbabilities(layer.values, app.tok);
        else
            a.grid = layer.values;
        a.hasUpdate = layer.hasUpdate;
        a.meanUpdate = layer.meanUpdate;
        shown.push_back(std::move(a));
    }
    return shown;
}

void KeepChatActivity(App& app) {
    // Network() dereferences app.nn, so the null test must come first.
    if (!app.nn || !ui.architecture.canvas.showActivity) return;
    ui.chatActivity = Network(app).Pass([](NeuralNetwork& nn) { return ReadActivity(nn, {}); });
}
