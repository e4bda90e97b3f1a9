// The Training tab's loss chart and its "Evaluate" section, through whole
// headless frames.

#include <cfloat>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "data/held_out.h"
#include "shell/architecture_panel.h"
#include "tests/shell/studio_fixture.h"
#include "training/evaluation.h"

namespace {

// Checks what the Training tab draws against the trainer's own report and against evaluations run
// directly. SetUp parses the small dataset and opens the tab, so each test starts there. A test
// then writes to the shared ui.settings, clicks a button by its label, waits with FramesUntilIdle
// and compares the text of a fresh frame with the figures. The wait matters: the worker runs
// beside the frames, so final figures and the network are read only after it. Tests that need a
// run still going ask for 100000 epochs and end it with STOP.
class TrainingTabTest : public StudioTest {
protected:
    void SetUp() override {
        StudioTest::SetUp();
        ParseDatasetText(kSmallDataset);
        ClickInfoTab("Training");
    }

    // Four significant digits, so 0.123456 becomes "0.1235". The tests look for this exact text,
    // so the format has to match the chart's scale labels.
    static std::string Formatted(float value) {
        char text[32];
        std::snprintf(text, sizeof text, "%.4g", value);
        return text;
    }

    // Selects the integer field's text, types `text` and presses Enter.
    void TypeIntoField(const char* label, const char* text) {
        // The text box inside the field has an id seeded with the field's own id. The click comes
        // first because ReplaceFocusedText types into whatever has the focus.
        driver->Click(*app, UiDriver::InfoWindow(), UiDriver::Id(UiDriver::InInfoTab("Training", label), ""));
        ReplaceFocusedText(text);
        // Its tooltip is a window of its own, whose end ends the frame's text log.
        ImGui::GetIO().MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    }

    // Returns only after the run has ended. Settings such as validationPercent have to be set
    // before the call, since the click starts the run with them.
    void TrainEpochs(int epochs) {
        ui.settings.epochs = epochs;
        ClickInTab("Training", "▶ START TRAINING");
        FramesUntilIdle();
    }
};

TEST_F(TrainingTabTest, ChartShowsTheRunsCurvesWithTheirScalesAndKeepsThemAfterIt) {
    EXPECT_TRUE(Shows(Frame(), "no points yet"));
    ui.settings.epochs = 2;
    ClickInTab("Training", "▶ START TRAINING");
    FramesUntilIdle();

    const std::string text = Frame();
    // Read after the run, so the labels drawn and the values expected come from the same finished
    // history.
    const LossHistory history = ui.trainer.Report().lossHistory;
    ASSERT_EQ(history.EpochMeans().size(), 2u);
    EXPECT_TRUE(Shows(text, "Mean loss per epoch"));
    // The chart has two curves with scales of their own: this checks the top of the epoch curve,
    // and the step curve is checked by its low end below.
    EXPECT_TRUE(Shows(text, Formatted(history.EpochRange().high)));
    EXPECT_TRUE(Shows(text, "2 epochs"));
    EXPECT_TRUE(Shows(text, Formatted(history.StepRange().low)));
    EXPECT_TRUE(Shows(text, std::to_string(history.StepAverages().size()) + " steps"));
    EXPECT_FALSE(Shows(text, "no points yet"));
}

TEST_F(TrainingTabTest, EvaluateShowsTheFiguresOfTheCurrentNetwork) {
    ClickInTab("Training", "Evaluate");
    // It holds the network like a training run: START waits for it.
    EXPECT_TRUE(NetworkInUse());
    FramesUntilIdle();

    // The same network, layers, samples and settings as the button used, so the counts must agree
    // exactly. It runs after the wait because the evaluation holds the network until then.
    const Evaluation direct =
        Evaluate(Network(*app), ui.architecture.layers, *tok, *emb, ui.dataset.parsedSamples, ui.settings);
    const std::string text = Frame();
    EXPECT_TRUE(Shows(text, "Exact replies: " + std::to_string(direct.exact) + "/3"));
    EXPECT_TRUE(Shows(
        text, "Next-token accuracy: " + std::to_string(direct.correct) + "/" + std::to_string(direct.predictions)));
}

TEST_F(TrainingTabTest, EvaluateIsOffWhileTrainingAndWithoutSamples) {
    ui.settings.epochs = 100000;
    ClickInTab("Training", "▶ START TRAINING");
    EXPECT_TRUE(Shows(Frame(), "Stop training to evaluate."));
    ClickInTab("Training", "Evaluate");
    EXPECT_NE(ui.trainer.Report().activity, Activity::Evaluating);
    ClickInTab("Training", "⏹ STOP");
    FramesUntilIdle();

    // With the run over, the empty sample list is the one reason left for the button to be off.
    ui.dataset.parsedSamples.clear();
    EXPECT_TRUE(Shows(Frame(), "Load a dataset to evaluate."));
}

TEST_F(TrainingTabTest, UntilLearnedEndsTheRunAndTheStatusLineSaysHow) {
    // A fatal failure inside a helper only returns from that helper; the macro makes it end this
    // test too.
    ASSERT_NO_FATAL_FAILURE(StartUntilLearnedRun("[USER]Привет[AI]Приветик![EOS]"));  // learned in a few epochs
    FramesUntilIdle();
    TrainerReport r = ui.trainer.Report();
    ASSERT_EQ(r.learnOutcome, LearnOutcome::Learned);
    ASSERT_LT(r.epochsRun, 1000);
    std::string text = Frame();
    const std::string epochs = std::to_string(r.epochsRun);
    EXPECT_TRUE(Shows(text, "Learned in " + epochs + " epochs"));
    // The run ends at the epoch that learned the last reply, so one number fits both texts: after
    // 7 epochs, "Learned in 7 epochs" and "(epoch 7)".
    EXPECT_TRUE(Shows(text, "Replies learned: 1 / 1 (epoch " + epochs + ")"));
    EXPECT_TRUE(Shows(text, epochs + " epochs"));  // the learned-replies curve
    EXPECT_TRUE(Shows(text, "Mean cross-entropy of the target per epoch"));

    // One epoch from fresh weights cannot learn them: the cap ends it.
    ASSERT_EQ(RebuildNetwork(*app, ui.architecture.layers), "");
    // The until-learned mode is still on from the first run, so this number is a cap and not a
    // fixed length.
    ui.settings.epochs = 1;
    ClickInTab("Training", "▶ START TRAINING");
    FramesUntilIdle();
    // Read again, because r is a copy that still holds the first run's figures.
    r = ui.trainer.Report();
    text = Frame();
    EXPECT_TRUE(Shows(
        text, "Not learned: the cap of 1 epochs was reached (" + std::to_string(r.repliesLearned) + " / 1 replies)"));
    EXPECT_FALSE(Shows(text, "Learned in"));
}

// The status line's loss is the mean squared error; beside it, the run's
// cross-entropy and how the run ended.
TEST_F(TrainingTabTest, TheStatusLineShowsTheRunsCrossEntropyAndHowItEnded) {
    const std::string before = Frame();
    EXPECT_FALSE(Shows(before, "| Cross-entropy: "));
    EXPECT_TRUE(Shows(before, "Epoch: 0/10 | Loss: 0.00000 | 0.0% [IDLE]"));
    ui.settings.epochs = 2;
    ClickInTab("Training", "▶ START TRAINING");
    FramesUntilIdle();
    char crossEntropy[64];
    std::snprintf(crossEntropy, sizeof crossEntropy, "| Cross-entropy: %.4f", ui.trainer.Report().epochCrossEntropy);
    std::string line = Frame();
    // Searched as one string, which also checks the order and that nothing stands between: "[IDLE]
    // | Cross-entropy: 1.2346 Finished 2 epochs".
    EXPECT_TRUE(Shows(line, std::string("[IDLE] ") + crossEntropy + " Finished 2 epochs"));

    ui.settings.epochs = 100000;
    ClickInTab("Training", "▶ START TRAINING");
    ClickInTab("Training", "⏹ STOP");
    FramesUntilIdle();
    // The epoch at which STOP takes effect depends on timing, so the expected number comes from
    // the report once it no longer changes.
    const int stoppedAt = ui.trainer.Report().epochsRun;
    line = Frame();
    EXPECT_TRUE(Shows(line, "Stopped at epoch " + std::to_string(stoppedAt) + " of 100000"));
    EXPECT_FALSE(Shows(line, "Finished"));
}

TEST_F(TrainingTabTest, TheValidationFieldKeepsItsBoundsAndSaysHowManyAreHeldOut) {
    EXPECT_FALSE(Shows(Frame(), "held out"));
    // Values are clamped to 0 to 90. The 34 has to stay last, as the rest of the test builds on
    // it: 34% of 3 samples is 1.02, so one is held out.
    const std::pair<const char*, int> cases[] = {{"-5", 0}, {"95", 90}, {"34", 34}};
    for (const auto& [typed, kept] : cases) {
        TypeIntoField("Validation %", typed);
        EXPECT_EQ(ui.settings.validationPercent, kept) << typed;
    }
    EXPECT_TRUE(Shows(Frame(), "1 of 3 samples held out"));

    // A run keeps the share it started with, and so does the field. Once an
    // epoch ended, its figures no longer move the field down.
    ui.settings.epochs = 100000;
    ClickInTab("Training", "▶ START TRAINING");
    const auto start = std::chrono::steady_clock::now();
    while (ui.trainer.Report().heldOutEpoch == 0) {
        // Bounds the wait, so a run that never reports held-out figures fails the test instead of
        // hanging it.
        ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    TypeIntoField("Validation %", "50");
    EXPECT_EQ(ui.settings.validationPercent, 34);
    ClickInTab("Training", "⏹ STOP");
    FramesUntilIdle();
    // The same typing now takes effect, which shows that the running training refused it before
    // and not the field's bounds.
    TypeIntoField("Validation %", "50");
    EXPECT_EQ(ui.settings.validationPercent, 50);
}

TEST_F(TrainingTabTest, RepliesLearnedOnHeldOutSamplesShowBesideThoseOnTrainedOnes) {
    TrainEpochs(1);
    TrainerReport r = ui.trainer.Report();
    std::string text = Frame();
    EXPECT_TRUE(Shows(text, "Replies learned: " + std::to_string(r.repliesLearned) + " / 3 (epoch 1)"));
    EXPECT_FALSE(Shows(text, "Held-out"));

    ui.settings.validationPercent = 34;  // of 3 samples, the second
    TrainEpochs(2);
    r = ui.trainer.Report();
    // Epochs are counted per run: after the earlier run of one epoch this is 2, not 3.
    ASSERT_EQ(r.heldOutEpoch, 2);
    text = Frame();
    EXPECT_TRUE(Shows(text, "Replies learned: " + std::to_string(r.repliesLearned) + " / 2 trained (epoch 2)"));
    EXPECT_TRUE(Shows(text, "Held-out replies learned: " + std::to_string(r.heldOutLearned) + " / 1 (epoch 2)"));
    char crossEntropy[64];
    std::snprintf(crossEntropy, sizeof crossEntropy, "Held-out cross-entropy: %.4f", r.heldOutCrossEntropy);
    EXPECT_TRUE(Shows(text, crossEntropy));
}

// Evaluate says which share each figure is of, and when the network was
// trained with another share than the one it parts the samples by.
TEST_F(TrainingTabTest, EvaluateFiguresTheTrainedAndHeldOutSamplesApart) {
    ui.settings.validationPercent = 34;
    TrainEpochs(1);
    ClickInTab("Training", "Evaluate");
    FramesUntilIdle();
    // Parts the samples by the share the tab uses, giving the totals expected below: 2 trained and
    // 1 held out.
    const SampleSplit split = SplitSamples(ui.dataset.parsedSamples, 34);
    const Evaluation trained = Evaluate(Network(*app), ui.architecture.layers, *tok, *emb, split.trained, ui.settings);
    const Evaluation heldOut = Evaluate(Network(*app), ui.architecture.layers, *tok, *emb, split.heldOut, ui.settings);
    std::string text = Frame();
    EXPECT_TRUE(Shows(text, "Trained samples:"));
    EXPECT_TRUE(Shows(text, "Exact replies: " + std::to_string(trained.exact) + "/2"));
    EXPECT_TRUE(Shows(text, "Held-out samples (Validation 34%):"));
    EXPECT_TRUE(Shows(text, "Exact replies: " + std::to_string(heldOut.exact) + "/1"));
    EXPECT_TRUE(Shows(
        text, "Next-token accuracy: " + std::to_string(heldOut.correct) + "/" + std::to_string(heldOut.predictions)));
    EXPECT_FALSE(Shows(text, "Parted by"));

    // Only the setting changes and the network is not trained again, so the two shares now differ
    // and the tab has to say so.
    ui.settings.validationPercent = 0;
    ClickInTab("Training", "Evaluate");
    FramesUntilIdle();
    text = Frame();
    // A share of 0 leaves one group, so the total is all 3 samples.
    EXPECT_TRUE(Shows(text, "/3 ("));
    EXPECT_FALSE(Shows(text, "Held-out samples"));
    EXPECT_TRUE(Shows(text, "Parted by Validation 0%, but the network was trained with Validation 34%"));
}

}  // namespace
