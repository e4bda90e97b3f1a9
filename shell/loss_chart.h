#pragma once
// The Training tab's loss chart, drawn from the report's loss history.

#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "training/trainer.h"

void DrawLossChart(const TrainerReport& report);
// The amber line under figures of the last run once the network has changed
// since it; nothing otherwise.
void DrawRunOnEarlierNetworkNote(const TrainerReport& report);

// A chart of fewer points than a plot can show: each point's dot, and its
// value label of the given size, inside `frame` and clear of every dot.
struct ChartMark {
    ImVec2 dot;
    ImRect label;
};
std::vector<ChartMark> FewPointMarks(const std::vector<float>& values, float low, float high, const ImRect& frame,
                                     const std::vector<ImVec2>& labelSizes);
