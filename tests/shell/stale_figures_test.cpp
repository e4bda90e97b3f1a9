// Figures that describe something that changed since say so or go: the
// result of "Evaluate" after the network was rebuilt, given other weights or
// trained, and the weights result on the status line.

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "shell/frame_pacing.h"
#include "shell/weights_panel.h"
#include "tests/shell/file_menu.h"
#include "tests/shell/studio_fixture.h"

namespace {

const char* const kEarlierNetwork = "Measured on an earlier network";

class StaleFiguresTest : public StudioTest {
protected:
    // The fixture's own set-up has to run first, as the dataset is parsed through the running
    // app's tab.
    void SetUp() override {
        StudioTest::SetUp();
        ParseDatasetText(kSmallDataset);
    }

    void EvaluateNow() {
        ClickInfoTab("Training");
        ClickInTab("Training", "Evaluate");
        // The evaluation goes on over several frames; its figures are complete only once the app
        // is idle.
        FramesUntilIdle();
    }

    // The status line is the row of the epoch figures.
    std::string StatusLine() {
        const std::string text = Frame();
        const size_t start = text.find("Epoch: ");
        // The second argument is a length, hence the subtraction. Without a line break the rest of
        // the text is returned; without "Epoch: " substr throws and the test fails.
        return text.substr(start, text.find('\n', start) - start);
    }
};

TEST_F(StaleFiguresTest, EvaluateResultsSayWhenTheNetworkChangedSince) {
    struct Change {
        const char* name;
        std::function<void()> apply;
    };
    const Change changes[] = {
        {"rebuilt", [this] { ClickFileMenuItem(*driver, *app, "Apply & Save Arch"); }},
        {"other weights", [this] { ClickFileMenuItem(*driver, *app, "Load Weights"); }},
        {"trained",
         [this] {
             ui.settings.epochs = 1;
             // This needs no tab click of its own, because EvaluateNow has left the Training tab
             // selected.
             ClickInTab("Training", "▶ START TRAINING");
             FramesUntilIdle();
         }},
    };
    // Leaves a weights file behind for the second change to load.
    ClickFileMenuItem(*driver, *app, "Save Weights");
    for (const Change& c : changes) {
        // Evaluating again in each round renews the figures, so the note from the round before
        // must be gone before the next change brings it back.
        EvaluateNow();
        std::string text = Frame();
        ASSERT_TRUE(Shows(text, "Exact replies: ")) << c.name;
        EXPECT_FALSE(Shows(text, kEarlierNetwork)) << c.name;

        c.apply();
        ClickInfoTab("Training");
        text = Frame();
        EXPECT_TRUE(Shows(text, "Exact replies: ")) << c.name;
        EXPECT_TRUE(Shows(text, kEarlierNetwork)) << c.name;
    }
    // A refused load leaves the network as it was.
    EvaluateNow();
    folder.Write("weights.bin", "not weights");
    testing::internal::CaptureStderr();
    ClickFileMenuItem(*driver, *app, "Load Weights");
    testing::internal::GetCapturedStderr();
    ClickInfoTab("Training");
    EXPECT_FALSE(Shows(Frame(), kEarlierNetwork));
}

TEST_F(StaleFiguresTest, TheWeightsResultShowsOnTheStatusLineForAFewSeconds) {
    ClickInfoTab("Training");
    EXPECT_EQ(SecondsUntilWeightsNoticeEnds(), kNoDeadline) << "no notice yet";
    testing::internal::CaptureStdout();
    ClickFileMenuItem(*driver, *app, "Save Weights");
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(Shows(StatusLine(), "[IDLE] Saved weights to weights.bin"));
    // The idle frame loop sleeps until the notice is due to go.
    const double left = SecondsUntilWeightsNoticeEnds();
    // The notice lasts 5 seconds, and the few short frames drawn since the click have used up a
    // little of that.
    EXPECT_GT(left, 4.5);
    EXPECT_LE(left, 5.0);

    ImGuiIO& io = ImGui::GetIO();
    // Each StatusLine call draws one frame, so time now moves 4 seconds per call: the first leaves
    // about 1 second, the second passes the end.
    io.DeltaTime = 4.0f;
    EXPECT_TRUE(Shows(StatusLine(), "Saved weights to weights.bin"));
    EXPECT_NEAR(SecondsUntilWeightsNoticeEnds(), left - 4.0, 0.1);
    EXPECT_EQ(StatusLine().find("Saved weights"), std::string::npos) << "still there after 5 seconds";
    EXPECT_EQ(SecondsUntilWeightsNoticeEnds(), kNoDeadline) << "gone, so nothing is due";
    // Back to short frames, or the notice of the failed load below would be gone within two
    // frames.
    io.DeltaTime = 1.0f / 60.0f;
    ClickInfoTab("Architecture");
    EXPECT_TRUE(Shows(Frame(), "Saved weights to weights.bin")) << "the tab keeps the last result";

    folder.Write("weights.bin", "not weights");
    testing::internal::CaptureStderr();
    ClickFileMenuItem(*driver, *app, "Load Weights");
    testing::internal::GetCapturedStderr();
    // A failed load is announced in the same place as a successful save.
    EXPECT_TRUE(Shows(StatusLine(), "[IDLE] Weights not loaded: "));
}

}  // namespace
