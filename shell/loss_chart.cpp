#include "shell/loss_chart.h"

#include <cstdio>
#include <string>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "editor/view/palette.h"
#include "shell/app_state.h"
#include "shell/wrapped_text.h"

namespace {

constexpr float kPlotHeight = 70.0f;
// Below this many points the library's plots show solid blocks (bars as wide
// as the plot) or nothing (a line needs two), so the points are drawn by hand.
constexpr size_t kFewestPlotted = 3;
constexpr float kDotRadius = 4.0f;
constexpr float kInset = 6.0f;  // between the frame and the highest or lowest dot

enum class PlotKind { Bars, Line };

void ValueLabel(char (&label)[32], float value) { std::snprintf(label, sizeof label, "%.4g", value); }

// Dots with their value labels, in the library's plot colours.
void DrawFewPoints(const std::vector<float>& values, float low, float high, const ImVec2& size) {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const ImRect frame(at, ImVec2(at.x + size.x, at.y + size.y));
    std::vector<std::string> labels;
    std::vector<ImVec2> labelSizes;
    for (float v : values) {
        char label[32];
        ValueLabel(label, v);
        labels.emplace_back(label);
        labelSizes.push_back(ImGui::CalcTextSize(label));
    }
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImGuiStyle& style = ImGui::GetStyle();
    dl->AddRectFilled(frame.Min, frame.Max, ImGui::GetColorU32(ImGuiCol_FrameBg), style.FrameRounding, 0);
    const std::vector<ChartMark> marks = FewPointMarks(values, low, high, frame, labelSizes);
    for (size_t i = 0; i < marks.size(); ++i) {
        dl->AddCircleFilled(marks[i].dot, kDotRadius, ImGui::GetColorU32(ImGuiCol_PlotLines), 12);
        // Rendered as the library renders text, so that its log reads it too.
        ImGui::RenderText(marks[i].label.Min, labels[i].c_str());
    }
    ImGui::Dummy(size);
}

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
    if (values.size() < kFewestPlotted)
        DrawFewPoints(values, low, high, plotSize);
    else if (kind == PlotKind::Bars)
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

std::vector<ChartMark> FewPointMarks(const std::vector<float>& values, float low, float high, const ImRect& frame,
                                     const std::vector<ImVec2>& labelSizes) {
    std::vector<ChartMark> marks;
    const float slot = frame.GetWidth() / static_cast<float>(values.size());
    const float rise = frame.GetHeight() - 2 * kInset;
    for (size_t i = 0; i < values.size(); ++i) {
        const float share = high > low ? ImClamp((values[i] - low) / (high - low), 0.0f, 1.0f) : 0.5f;
        const ImVec2 dot(frame.Min.x + slot * (static_cast<float>(i) + 0.5f), frame.Max.y - kInset - share * rise);
        const ImVec2 size = labelSizes[i];
        const float x = ImClamp(dot.x - size.x / 2, frame.Min.x + 2, frame.Max.x - 2 - size.x);
        // Above the dot where there is room, else below it.
        float y = dot.y - kDotRadius - 2 - size.y;
        if (y < frame.Min.y + 1) y = dot.y + kDotRadius + 2;
        marks.push_back({dot, ImRect(x, y, x + size.x, y + size.y)});
    }
    return marks;
}

void DrawRunOnEarlierNetworkNote(const TrainerReport& report) {
    if (RunWasOnAnEarlierNetwork(report))
        ColoredWrappedText(kAmber,
                           "From the last run, on an earlier network: it was rebuilt or given other weights since.");
}

void DrawLossChart(const TrainerReport& report) {
    ImGui::Separator();
    if (!ImGui::CollapsingHeader("Loss Chart", ImGuiTreeNodeFlags_DefaultOpen)) return;
    DrawRunOnEarlierNetworkNote(report);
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
