// Figures that describe something that changed since say so or go: the
// result of "Evaluate" after the network was rebuilt, given other weights or
// trained, and each action's result on the status line, which lasts a few
// seconds and shows in every tab.

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "editor/view/palette.h"
#include "shell/frame_pacing.h"
#include "shell/status_notice.h"
#include "tests/shell/file_menu.h"
#include "tests/shell/studio_fixture.h"

namespace {

// Drives the studio by menu, tab and shortcut, then reads back what was drawn: words through
// Frame() and StatusLine(), colour through NoticeShade(). StatusLine() draws a new frame and so
// moves the notice's clock on by DeltaTime, whereas NoticeShade() looks at the frame already drawn
// and belongs after it. The tests walk through tables of changes in which later rows use files,
// settings or a running training left by earlier ones, so rows cannot be reordered freely. This
// constant is the note on Evaluate's figures; the last test has its own text for those of a
// training run.
const char* const kEarlierNetwork = "Measured on an earlier network";

class StaleFiguresTest : public StudioTest {
protected:
    // Evaluate and START work on parsed samples, so the tests begin with the small dataset in
    // place.
    void SetUp() override {
        StudioTest::SetUp();
        ParseDatasetText(kSmallDataset);
    }

    void EvaluateNow() {
        ClickInfoTab("Training");
        ClickInTab("Training", "Evaluate");
        FramesUntilIdle();
    }

    // The status line is the row of the epoch figures.
    std::string StatusLine() {
        // The row has to be in the frame: without "Epoch: " the start is npos and substr throws.
        // If no line break follows, the rest of the text is returned.
        const std::string text = Frame();
        const size_t start = text.find("Epoch: ");
        return text.substr(start, text.find('\n', start) - start);
    }

    enum class Shade { None, Green, Red };
    // The colour of the notice as the last frame drew it above the columns.
    static Shade NoticeShade() {
        // The graph's top edge separates the status line from the columns, so green or red text
        // inside the Main window's lower part is not taken for the notice.
        const float columnsTop = UiDriver::Child("Main", "Graph")->Pos.y;
        const ImU32 green = ImGui::ColorConvertFloat4ToU32(kLightGreen);
        const ImU32 red = ImGui::ColorConvertFloat4ToU32(kLightRed);
        bool greenSeen = false, redSeen = false;
        for (const ImDrawVert& v : ImGui::FindWindowByName("Main")->DrawList->VtxBuffer) {
            if (v.pos.y >= columnsTop) continue;
            greenSeen |= v.col == green;
            redSeen |= v.col == red;
        }
        // Equal flags mean that neither colour was seen or that both were, and in both cases there
        // is no single shade to report.
        if (greenSeen == redSeen) return Shade::None;
        return greenSeen ? Shade::Green : Shade::Red;
    }

    // Ctrl and a letter, as the shortcuts read them.
    void PressCtrl(char upper) {
        ImGuiIO& io = ImGui::GetIO();
        io.KeyCtrl = true;
        // Relies on the letter keys having consecutive indices: 'S' is 18 after the key mapped to
        // A, 'O' is 14. The argument must be a capital, as 's' would give 50.
        const int key = io.KeyMap[ImGuiKey_A] + (upper - 'A');
        io.KeysDown[key] = true;
        Frame();
        // The release gets a frame of its own, so that a later press of the same key counts as a
        // new one.
        io.KeysDown[key] = false;
        io.KeyCtrl = false;
        Frame();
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
             ClickInTab("Training", "▶ START TRAINING");
             FramesUntilIdle();
         }},
    };
    // Puts weights.bin in place for the "other weights" row. The rebuild before that row leaves
    // the sizes unedited, so the file still fits the network.
    ClickFileMenuItem(*driver, *app, "Save Weights");
    for (const Change& c : changes) {
        // Measures again in each round, which clears the note left by the previous change. The
        // first check below confirms that before the next change is made.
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
    // Overwrites the good file with text that cannot be read as weights. The load fails, and the
    // fresh figures must stay without the note.
    folder.Write("weights.bin", "not weights");
    testing::internal::CaptureStderr();
    ClickFileMenuItem(*driver, *app, "Load Weights");
    testing::internal::GetCapturedStderr();
    ClickInfoTab("Training");
    EXPECT_FALSE(Shows(Frame(), kEarlierNetwork));
}

TEST_F(StaleFiguresTest, TheWeightsResultShowsOnTheStatusLineForAFewSeconds) {
    ClickInfoTab("Training");
    EXPECT_EQ(SecondsUntilStatusNoticeEnds(), kNoDeadline) << "no notice yet";
    testing::internal::CaptureStdout();
    ClickFileMenuItem(*driver, *app, "Save Weights");
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(Shows(StatusLine(), "[IDLE] Saved weights to weights.bin"));
    // The idle frame loop sleeps until the notice is due to go.
    const double left = SecondsUntilStatusNoticeEnds();
    // The notice lasts 5 seconds, and the frames drawn since the save have already used a little
    // of that. At 1/60 second a frame, the lower bound leaves room for just under 30 frames.
    EXPECT_GT(left, 4.5);
    EXPECT_LE(left, 5.0);

    ImGuiIO& io = ImGui::GetIO();
    // Each StatusLine() call below draws one frame and so passes 4 seconds. With 4.9 seconds left,
    // the first call leaves 0.9 and the notice still shows; the second goes past the end.
    io.DeltaTime = 4.0f;
    EXPECT_TRUE(Shows(StatusLine(), "Saved weights to weights.bin"));
    EXPECT_NEAR(SecondsUntilStatusNoticeEnds(), left - 4.0, 0.1);
    EXPECT_EQ(StatusLine().find("Saved weights"), std::string::npos) << "still there after 5 seconds";
    EXPECT_EQ(SecondsUntilStatusNoticeEnds(), kNoDeadline) << "gone, so nothing is due";
    // Back to short frames before the next clicks, as otherwise a new notice would run out within
    // two frames.
    io.DeltaTime = 1.0f / 60.0f;
    ClickInfoTab("Architecture");
    EXPECT_TRUE(Shows(Frame(), "Saved weights to weights.bin")) << "the tab keeps the last result";

    folder.Write("weights.bin", "not weights");
    testing::internal::CaptureStderr();
    ClickFileMenuItem(*driver, *app, "Load Weights");
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(Shows(StatusLine(), "[IDLE] Weights not loaded: "));
}

// Each action is chosen while the Dataset tab is shown, where none of them
// has its own place.
TEST_F(StaleFiguresTest, EveryFileAndNetworkActionShowsItsResultOnTheStatusLineInAnyTab) {
    struct Action {
        const char* name;
        std::function<void()> run;
        const char* shown;
        Shade shade;
    };
    folder.Write("dataset.txt", kSmallDataset);
    // The order matters: weights and architecture are saved before they are loaded, the unreadable
    // files replace the good ones only after that, and the run started by "apply while training"
    // is stopped by "discard weights".
    const Action actions[] = {
        {"save weights", [this] { ClickFileMenuItem(*driver, *app, "Save Weights"); }, "Saved weights to weights.bin",
         Shade::Green},
        {"export", [this] { ClickFileMenuItem(*driver, *app, "Export ONNX"); }, "Exported ONNX model to model.onnx",
         Shade::Green},
        {"apply", [this] { PressCtrl('S'); }, "Applied the graph and saved it to architecture.txt", Shade::Green},
        {"load arch", [this] { PressCtrl('O'); }, "Loaded architecture from architecture.txt", Shade::Green},
        {"load weights", [this] { ClickFileMenuItem(*driver, *app, "Load Weights"); },
         "Loaded weights from weights.bin", Shade::Green},
        {"refused apply",
         [this] {
             ui.architecture.graph.nodes.front().layerSize = 7;
             ClickFileMenuItem(*driver, *app, "Apply & Save Arch");
             // Puts the input size back to context times embedding, so that the refused edit does
             // not spoil the later applies.
             ui.architecture.graph.nodes.front().layerSize = kSmallContext * kSmallEmbed;
         },
         "Not applied: ", Shade::Red},
        {"unreadable arch",
         [this] {
             folder.Write("architecture.txt", "not an architecture");
             ClickFileMenuItem(*driver, *app, "Load Arch");
         },
         "Not loaded: \"architecture.txt\": ", Shade::Red},
        {"unreadable weights",
         [this] {
             folder.Write("weights.bin", "not weights");
             ClickFileMenuItem(*driver, *app, "Load Weights");
         },
         "Weights not loaded: ", Shade::Red},
        {"dataset",
         [this] {
             ClickInfoTab("Training");
             ClickInTab("Training", "Load Dataset from File");
         },
         "Loaded 3 samples from dataset.txt", Shade::Green},
        {"missing dataset",
         [this] {
             std::snprintf(ui.dataset.filePath, sizeof ui.dataset.filePath, "missing.txt");
             ClickInfoTab("Training");
             ClickInTab("Training", "Load Dataset from File");
         },
         "Failed to load dataset: cannot read \"missing.txt\"", Shade::Red},
        {"apply while training",
         [this] {
             // So many epochs that the run is still going when the shortcut is pressed. It is left
             // running for the next row to stop.
             ui.settings.epochs = 100000;
             ClickInfoTab("Training");
             ClickInTab("Training", "▶ START TRAINING");
             ClickInfoTab("Dataset");
             PressCtrl('S');
         },
         "\"Apply & Save Arch\" refused: Stop training first.", Shade::Red},
        {"discard weights",
         [this] {
             ClickInfoTab("Training");
             ClickInTab("Training", "⏹ STOP");
             FramesUntilIdle();
             ClickInfoTab("Dataset");
             PressCtrl('S');
             // The stopped run has left trained weights that were not saved, so applying asks
             // first and Enter confirms. A failed assertion here leaves just this lambda, and the
             // loop goes on.
             ASSERT_TRUE(Shows(Frame(), "Discard Weights"));
             Press(ImGuiKey_Enter);
         },
         "Applied the graph and saved it to architecture.txt", Shade::Green},
        {"add words",
         [this] {
             ParseDatasetText("[USER]hello[AI]world[EOS]\n");
             ClickInTab("Dataset", "Add 2 words to the vocabulary");
         },
         "Added 2 words to the vocabulary: ", Shade::Green},
    };
    for (const Action& a : actions) {
        ClickInfoTab("Dataset");
        // Google Test allows one capture per stream at a time, so an action in the table must not
        // start its own.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        a.run();
        ClickInfoTab("Dataset");
        const std::string status = StatusLine();
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        EXPECT_TRUE(Shows(status, a.shown)) << a.name;
        EXPECT_EQ(NoticeShade(), a.shade) << a.name;
        EXPECT_EQ(status.rfind("Epoch: ", 0), 0u) << a.name << ": the status line keeps its own text first";
    }
}

// The learned count, the cross-entropy with its guess line, the chart and
// the status line's outcome describe the network that the run trained.
TEST_F(StaleFiguresTest, TheLastRunsFiguresSayWhenTheNetworkChangedSince) {
    // Neither this text nor kEarlierNetwork contains the other, so a search for one cannot find
    // the other.
    const char* const note = "From the last run, on an earlier network";
    struct Change {
        const char* name;
        std::function<void()> apply;
    };
    const Change changes[] = {
        {"applied", [this] { ClickFileMenuItem(*driver, *app, "Apply & Save Arch"); }},
        {"other weights", [this] { ClickFileMenuItem(*driver, *app, "Load Weights"); }},
        {"loaded architecture", [this] { ClickFileMenuItem(*driver, *app, "Load Arch"); }},
    };
    ASSERT_NO_FATAL_FAILURE(StartUntilLearnedRun(kSmallDataset));
    for (const Change& c : changes) {
        // The first round uses the run started above the loop. Later rounds need a new one,
        // because the change before them made the old figures stale.
        if (&c != changes) ClickInTab("Training", "▶ START TRAINING");
        FramesUntilIdle();
        testing::internal::CaptureStdout();
        ClickFileMenuItem(*driver, *app, "Save Weights");  // nothing to discard, so no question
        ClickInfoTab("Training");
        std::string text = Frame();
        ASSERT_TRUE(Shows(StatusLine(), "Learned in ")) << c.name;
        EXPECT_TRUE(Shows(text, "Replies learned: 3 / 3")) << c.name;
        EXPECT_FALSE(Shows(text, note)) << c.name;

        // The guess line keeps the run's outputs, whatever the network has now.
        const int runOutputs = ui.architecture.layers.back().size;
        // Makes the graph's output size differ from the run's, so that a guess line computed from
        // the edited size would not match the text expected below.
        ui.architecture.graph.nodes.back().layerSize = runOutputs - 10;
        c.apply();
        testing::internal::GetCapturedStdout();
        ClickInfoTab("Training");
        text = Frame();
        EXPECT_FALSE(Shows(StatusLine(), "Learned in ")) << c.name;
        EXPECT_TRUE(Shows(text, "Replies learned: 3 / 3")) << c.name;
        char guess[96];
        // The guess is the natural logarithm of the output count: 300 outputs give 5.70 and 290
        // give 5.67, so two decimals are enough to tell the sizes apart.
        std::snprintf(guess, sizeof guess, "(%.2f is a guess among %d words, 0 is certainty)", std::log(runOutputs),
                      runOutputs);
        EXPECT_TRUE(Shows(text, guess)) << c.name;
        // Under the learning figures and at the chart's head.
        size_t notes = 0;
        // Resumes one character after each match, and npos ends the loop. An exact count catches a
        // note that is missing from one of the two places as well as one drawn twice.
        for (size_t at = text.find(note); at != std::string::npos; at = text.find(note, at + 1)) ++notes;
        EXPECT_EQ(notes, 2u) << c.name << "\n" << text;
    }
}

}  // namespace
