// At the default window size every text of the middle and right columns is
// whole: nothing runs past a window's right edge, and the Dataset tab's hint
// is in view without scrolling. The default graph's start-up view can be read.

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "editor/model/graph.h"
#include "editor/view/canvas.h"
#include "editor/view/palette.h"
#include "shell/architecture_panel.h"
#include "tests/shell/studio_fixture.h"

namespace {

bool Within(const ImGuiWindow* w, const char* path) { return std::string(w->Name).find(path) == 0; }

// Where a window's drawing is clipped on the right (as the library computes
// its inner clip rectangle).
float VisibleRightEdge(const ImGuiWindow* w) {
    const float innerRight = w->Pos.x + w->Size.x - w->ScrollbarSizes.x;
    return std::floor(0.5f + innerRight - std::max(std::floor(w->WindowPadding.x * 0.5f), w->WindowBorderSize));
}

// The windows of the Info and Chats columns, and their children, drawn in the
// last frame whose content reaches past what they show on the right. Content
// that a window scrolls sideways is not cut, nor the long lines of the
// dataset editor, which follow its cursor.
std::vector<std::string> WindowsCutOnTheRight() {
    const std::string info = UiDriver::InfoWindow()->Name;
    const std::string chats = UiDriver::ChatsWindow()->Name;
    std::vector<std::string> cut;
    for (const ImGuiWindow* w : GImGui->Windows) {
        if (!w->Active || w->ScrollbarX || !(Within(w, info.c_str()) || Within(w, chats.c_str()))) continue;
        if (std::string(w->Name).find("/##DS_") != std::string::npos) continue;
        const float reach = w->DC.CursorMaxPos.x;
        if (reach > VisibleRightEdge(w) + 0.5f)
            cut.push_back(std::string(w->Name) + " reaches " + std::to_string(reach) + ", shows up to " +
                          std::to_string(VisibleRightEdge(w)));
    }
    return cut;
}

class LayoutFitTest : public StudioTest {
protected:
    void ExpectNothingCut(const char* state) {
        Frame();
        EXPECT_EQ(WindowsCutOnTheRight(), std::vector<std::string>{}) << state;
    }
};

TEST_F(LayoutFitTest, NoTextIsCutAtTheDefaultWindowSize) {
    ASSERT_EQ(ImGui::GetIO().DisplaySize.x, 1600);
    ASSERT_EQ(ImGui::GetIO().DisplaySize.y, 1000);
    ExpectNothingCut("at start-up");
    SendChatLine("Привет Hello какой-нибудь очень длинный вопрос без единого известного слова");
    ExpectNothingCut("after a chat line");
    ClickInfoTab("Architecture");
    ClickInTab("Architecture", "Refresh");
    ExpectNothingCut("Architecture tab with its report");

    ParseDatasetText(kSmallDataset);
    ClickInfoTab("Training");
    ui.settings.lr = 0.05f;
    ui.settings.epochs = 100;
    ExpectNothingCut("Training tab with every recommendation");
    ClickInTab("Training", "Evaluate");
    FramesUntilIdle();
    ClickInTab("Training", "▶ START TRAINING");
    ExpectNothingCut("Training tab while training runs");
    ClickInfoTab("Architecture");
    ExpectNothingCut("Architecture tab while training runs");
    ClickInfoTab("Dataset");
    ExpectNothingCut("Dataset tab while training runs");
    ClickInfoTab("Training");
    ClickInTab("Training", "⏹ STOP");
    FramesUntilIdle();
    ExpectNothingCut("Training tab with figures for an earlier network");
    ui.settings.validationPercent = 90;
    ui.settings.epochs = 1;
    ClickInTab("Training", "▶ START TRAINING");
    FramesUntilIdle();
    ClickInTab("Training", "Evaluate");
    FramesUntilIdle();
    ExpectNothingCut("Training tab with the figures of a held-out share");

    std::snprintf(ui.dataset.filePath, sizeof ui.dataset.filePath, "%s", "a-dataset-file-name-that-does-not-exist.txt");
    testing::internal::CaptureStderr();
    ClickInTab("Training", "Load Dataset from File");
    testing::internal::GetCapturedStderr();
    ExpectNothingCut("Training tab after a failed dataset load");
    ClickInfoTab("Dataset");
    ExpectNothingCut("Dataset tab after a failed dataset load");
    app->nn.reset();
    ExpectNothingCut("without a network");
}

// A refusal names the file, the layer and the device's limit: longer than
// the room beside the status line's own text, so it wraps below it.
TEST_F(LayoutFitTest, ALongNoticeWrapsBelowTheStatusLine) {
    const std::string name = "an-architecture-file-with-a-long-name-in-a-folder-of-its-own.txt";
    ASSERT_TRUE(NodeEditor::SaveArchitectureToFile({{kSmallContext * kSmallEmbed, {}}, {1000000, {0}}, {300, {1}}},
                                                   (folder.path() / name).string()));
    std::snprintf(ui.architecture.filePath, sizeof ui.architecture.filePath, "%s", name.c_str());
    ui.trainedSinceWeightsKept = true;
    RequestArchitectureAction(*app, ArchitectureAction::Load);
    Frame();
    const std::string frame = Frame();
    EXPECT_FALSE(Shows(frame, "Discard trained weights?"));
    EXPECT_TRUE(Shows(frame, "this device cannot hold it"));
    const ImGuiWindow* main = ImGui::FindWindowByName("Main");
    EXPECT_LE(main->DC.CursorMaxPos.x, VisibleRightEdge(main) + 0.5f) << "the notice runs off the status line";
}

// Where the last frame drew the graph's canvas, by its background.
ImRect DrawnCanvas() {
    ImRect r(ImVec2(FLT_MAX, FLT_MAX), ImVec2(-FLT_MAX, -FLT_MAX));
    for (const ImDrawVert& v : UiDriver::Child("Main", "Graph")->DrawList->VtxBuffer)
        if (v.col == kCanvasBackground) r.Add(v.pos);
    return r;
}

ImRect NodeOnScreen(const NodeEditor::Node& n, const ImRect& canvas) {
    const float z = ui.architecture.canvas.zoom;
    const ImVec2 corner = NodeEditor::NodeScreenPos(n, canvas.Min, ui.architecture.canvas.pan, z);
    return ImRect(corner, ImVec2(corner.x + n.size.x * z, corner.y + n.size.y * z));
}

// The default graph as the window opens, at its own size and a smaller one:
// the nodes' texts drawn at a legible size, the whole graph in view where it
// fits at that size, and its Input node always.
TEST_F(LayoutFitTest, TheStartUpViewOfTheDefaultGraphCanBeRead) {
    const struct {
        ImVec2 display;
        bool wholeGraph;
    } windows[] = {{ImVec2(1600, 1000), true}, {ImVec2(1280, 720), false}};
    for (const auto& window : windows) {
        ImGui::GetIO().DisplaySize = window.display;
        ui.architecture.canvas = NodeEditor::CanvasState{};
        for (int i = 0; i < 4; ++i) Frame();
        const std::string size = std::to_string(static_cast<int>(window.display.x)) + "x" +
                                 std::to_string(static_cast<int>(window.display.y));
        ASSERT_EQ(ui.architecture.canvas.startFit, NodeEditor::CanvasState::StartFit::Done) << size;
        EXPECT_GE(ImGui::GetFontSize() * ui.architecture.canvas.zoom, NodeEditor::kSmallestNodeTextPixels) << size;
        const ImRect canvas = DrawnCanvas();
        ASSERT_EQ(ui.architecture.graph.nodes.front().type, NodeEditor::NodeType::Input);
        for (const NodeEditor::Node& n : ui.architecture.graph.nodes) {
            if (!window.wholeGraph && n.type != NodeEditor::NodeType::Input) continue;
            EXPECT_TRUE(canvas.Contains(NodeOnScreen(n, canvas))) << size << ": " << n.title << " is cut off";
        }
    }
}

TEST_F(LayoutFitTest, TheDatasetFormatHintIsInViewBelowTheField) {
    ClickInfoTab("Dataset");
    Frame();
    const ImGuiWindow* info = UiDriver::InfoWindow();
    EXPECT_TRUE(Shows(Frame(), "Format: [USER]text[AI]response[EOS]"));
    EXPECT_LE(info->DC.CursorMaxPos.y, info->Pos.y + info->Size.y - info->WindowPadding.y + 0.5f)
        << "the hint is below the tab's edge";
    EXPECT_EQ(info->ScrollMax.y, 0.0f);
}

}  // namespace
