// Charts of one or two epochs: points with their values, every label clear
// of the others and of the dots, inside the chart.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/loss_chart.h"
#include "tests/editor/imgui_frames.h"

namespace {

bool Overlap(const ImRect& a, const ImRect& b) { return a.Overlaps(b); }

// A square of 8 by 8 pixels around the dot's centre.
ImRect DotBox(const ImVec2& dot) { return ImRect(dot.x - 4, dot.y - 4, dot.x + 4, dot.y + 4); }

TEST(LossChartDrawing, FewPointsGetLabelsInsideTheChartClearOfEachOtherAndOfTheDots) {
    // Nothing is drawn here; the frames are there because CalcTextSize needs an ImGui context with
    // a font.
    HeadlessFrames frames{[] {}};
    const ImRect frame(20, 100, 420, 170);  // the chart's height of 70
    // The range is 0 to 3, so 0 and 3 put dots at the bottom and top edges, where labels have the
    // least room. Equal and nearly equal values put two labels at about the same height.
    const std::vector<std::vector<float>> cases = {{2.5f}, {0.0f, 3.0f}, {3.0f, 0.0f}, {3.0f, 3.0f}, {2.9f, 2.8f}};
    for (const std::vector<float>& values : cases) {
        std::vector<ImVec2> sizes;
        // A label is the first five characters of the number: 2.5 becomes "2.500000" and then
        // "2.500". The sizes go in the same order as the values.
        for (float v : values) sizes.push_back(ImGui::CalcTextSize(std::to_string(v).substr(0, 5).c_str()));
        const std::vector<ChartMark> marks = FewPointMarks(values, 0.0f, 3.0f, frame, sizes);
        ASSERT_EQ(marks.size(), values.size());
        for (size_t i = 0; i < marks.size(); ++i) {
            const std::string what = "point " + std::to_string(i) + " of " + std::to_string(values.size()) +
                                     ", value " + std::to_string(values[i]);
            EXPECT_TRUE(frame.Contains(marks[i].label)) << what;
            EXPECT_TRUE(frame.Contains(DotBox(marks[i].dot))) << what;
            for (size_t j = 0; j < marks.size(); ++j) {
                EXPECT_FALSE(Overlap(marks[i].label, DotBox(marks[j].dot))) << what << " covers dot " << j;
                if (j != i) {
                    EXPECT_FALSE(Overlap(marks[i].label, marks[j].label)) << what << " meets label " << j;
                }
            }
        }
        if (values.size() == 2) {
            EXPECT_LT(marks[0].dot.x, marks[1].dot.x);
        }
    }
}

// The frame's text as the library logs it: the values, and no plot's
// overlay ("last ...") over them.
TEST(LossChartDrawing, OneAndTwoEpochsShowTheirValuesAndNoOverlay) {
    // The report and the text are declared before the frames because the drawing lambda holds
    // references to both.
    TrainerReport report;
    report.repliesTotal = 3;
    std::string logged;
    HeadlessFrames frames{[&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(500, 700));
        ImGui::Begin("Chart", nullptr, ImGuiWindowFlags_NoSavedSettings);
        ImGui::LogToBuffer();
        DrawLossChart(report);
        // Copied before LogFinish, which empties the library's buffer.
        logged = GImGui->LogBuffer.c_str();
        ImGui::LogFinish();
        ImGui::End();
    }};
    // The first round adds a loss of 2.75 with 3.75 beside it, the second 1.5 with 2.5. The first
    // epoch's figures are looked for in both rounds, so they must stay when the second point
    // joins.
    for (double loss : {2.75, 1.5}) {
        report.lossHistory.AddStep(loss);
        report.lossHistory.AddEpoch(loss);
        report.lossHistory.AddEpochLearning(1, loss + 1);
        frames.Frame();
        EXPECT_NE(logged.find("2.75"), std::string::npos) << logged;
        EXPECT_NE(logged.find("3.75"), std::string::npos) << logged;
        EXPECT_EQ(logged.find("last"), std::string::npos) << logged;
    }
    EXPECT_NE(logged.find("1.5"), std::string::npos) << logged;
    EXPECT_NE(logged.find("2 epochs"), std::string::npos) << logged;
    // Three more epochs make five, and the overlay is back. This shows that the searches for
    // "last" above could have found it.
    for (int epoch = 0; epoch < 3; ++epoch) report.lossHistory.AddEpoch(1.0);
    frames.Frame();
    EXPECT_NE(logged.find("last 1"), std::string::npos) << "five epochs are a plot again: " << logged;
}

}  // namespace
