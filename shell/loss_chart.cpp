#include "shell/loss_chart.h"

#include <cstdio>
#include <vector>

#include <imgui.h>

namespace {

constexpr float kPlotHeight = 70.0f;

enum class PlotKind { Bars, Line };

void ValueLabel(char (&label)[32], float value) { std::snprintf(label, sizeof label, "%.4g", value); }

// The plot with its value axis on the left (top and bottom of the scale) and
// its count axis below (first and last point).
void DrawCurve(const char* id, PlotKind kind, const std::vector<float>& values, float low, float high,
               const char* unit) {
    if (values.empty()) {
        ImGui::TextDisabled("no points yet");
        return;
    }
    char top[32];
    char bottom[32];
    char last[48];
    ValueLabel(top, high);
    ValueLabel(bottom, low);
    std::snprintf(last, sizeof last, "last %.4g", values.back());

    const float lineHeight = ImGui::GetTextLineHeightWithSpacing();
    ImGui::BeginGroup();
    ImGui::TextUnformatted(top);
    ImGui::Dummy(ImVec2(0, kPlotHeight - 2 * lineHeight));
    ImGui::TextUnformatted(bottom);
    ImGui::EndGroup();
    ImGui::SameLine();

    // A width taken before the group: a group has no right edge of its own.
    const ImVec2 plotSize(ImGui::GetContentRegionAvail().x, kPlotHeight);
    ImGui::BeginGroup();
    const int count = static_cast<int>(values.size());
    if (kind == PlotKind::Bars)
        ImGui::PlotHistogram(id, values.data(), count, 0, last, low, high, plotSize);
    else
        ImGui::PlotLines(id, values.data(), count, 0, last, low, high, plotSize);
    char end[48];
    std::snprintf(end, sizeof end, "%d %s", count, unit);
    ImGui::TextUnformatted("1");
    ImGui::SameLine(plotSize.x - ImGui::CalcTextSize(end).x);
    ImGui::TextUnformatted(end);
    ImGui::EndGroup();
}

}  // namespace

void DrawLossChart(const TrainerReport& report) {
    ImGui::Separator();
    if (!ImGui::CollapsingHeader("Loss Chart", ImGuiTreeNodeFlags_DefaultOpen)) return;
    const LossHistory& history = report.lossHistory;
    ImGui::TextUnformatted("Mean loss per epoch");
    // Bars stand on zero, so that one epoch shows too.
    DrawCurve("##EpochLoss", PlotKind::Bars, history.EpochMeans(), 0.0f, history.EpochRange().high, "epochs");
    ImGui::Text("Step loss, moving average of %d steps", LossHistory::kStepWindow);
    const LossHistory::Range steps = history.StepRange();
    DrawCurve("##StepLoss", PlotKind::Line, history.StepAverages(), steps.low, steps.high, "steps");
    ImGui::TextUnformatted("Mean cross-entropy of the target per epoch");
    DrawCurve("##EpochCrossEntropy", PlotKind::Bars, history.EpochCrossEntropies(), 0.0f,
              history.CrossEntropyRange().high, "epochs");
    ImGui::Text("Replies learned per epoch, of %d", report.repliesTotal);
    DrawCurve("##Learned", PlotKind::Bars, history.LearnedCounts(), 0.0f, static_cast<float>(report.repliesTotal),
              "epochs");
}
