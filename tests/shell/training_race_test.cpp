// A training run on the shared network while the window keeps being used:
// chat replies run between training steps, the controls that would change
// what the run reads are disabled, and closing waits for the run to end.
// Meant to run under ThreadSanitizer as well.

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/shell/studio_fixture.h"

namespace {

TEST_F(StudioTest, WindowStaysUsableAndHarmlessWhileTrainingRuns) {
    ParseDatasetText(kSmallDataset);
    const std::string textBefore = ui.dataset.dsBuf;
    folder.Write("other.txt", "[USER]Да[AI]Нет[EOS]");
    std::strcpy(ui.dataset.filePath, "other.txt");
    ui.settings.epochs = 100000;
    ClickInfoTab("Training");
    ClickInTab("Training", "▶ START TRAINING");
    ASSERT_TRUE(ui.trainer.Training());

    for (const char* line : {"Привет", "Как дела?", "Hello"}) SendChatLine(line);
    ASSERT_EQ(ui.chat.chats[0].messages.size(), 6u);
    EXPECT_EQ(ui.chat.chats[0].messages[5].role, "AI");

    ClickInTab("Training", "Load Dataset from File");
    for (const char* size : {"Context Size", "Embedding Dim", "Vocab Size"})
        driver->Click(*app, UiDriver::InfoWindow(), UiDriver::Id(UiDriver::InInfoTab("Training", size), "+"));
    // The epoch count stays live.
    driver->Click(*app, UiDriver::InfoWindow(), UiDriver::Id(UiDriver::InInfoTab("Training", "Epochs"), "+"));
    const std::string trainingText = Frame();
    EXPECT_TRUE(Shows(trainingText, "[TRAINING]"));
    EXPECT_TRUE(Shows(trainingText, "Stop training to change the dataset or the sizes."));

    ClickInfoTab("Dataset");
    ClickInTab("Dataset", "##DS");
    Type("[USER]Да[AI]Нет[EOS]");
    ClickInTab("Dataset", "Parse from Text");

    EXPECT_EQ(ui.dataset.parsedSamples.size(), 3u);
    EXPECT_EQ(std::string(ui.dataset.dsBuf).rfind(textBefore, 0), 0u) << "typed text lost";
    EXPECT_GT(std::strlen(ui.dataset.dsBuf), textBefore.size()) << "the dataset text stays editable";
    EXPECT_EQ(ui.settings.UI_CONTEXT, kSmallContext);
    EXPECT_EQ(ui.settings.UI_EMBED, kSmallEmbed);
    EXPECT_EQ(ui.settings.UI_VOCAB, 300);
    EXPECT_EQ(ui.trainer.Epochs(), 100001);
    ASSERT_TRUE(ui.trainer.Training()) << "the run ended before the controls were tried";

    ShutDown(*app);
    EXPECT_FALSE(ui.trainer.Training());
    EXPECT_FALSE(app->nn);
}

// Holds the network's lock once the run has finished an epoch in which every
// reply was learned: the worker is then at the first pass of the check that
// generates every reply, or waiting for it. Fails when the run ends first.
std::unique_lock<std::mutex> HoldTheUntilLearnedCheck() {
    std::unique_lock<std::mutex> hold(ui.engineMtx, std::defer_lock);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (std::chrono::steady_clock::now() < deadline) {
        hold.lock();
        const TrainerReport r = ui.trainer.Report();
        if (r.activity != Activity::Training) break;
        if (r.learnedEpoch == r.epochsRun && r.repliesLearned == r.repliesTotal) return hold;
        hold.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ADD_FAILURE() << "the run ended before its check was caught";
    if (hold.owns_lock()) hold.unlock();
    return hold;
}

// The "Until learned" check generates the replies of the dataset on the
// worker thread while this thread edits every setting: the rate, the epochs
// and the reply limit through their widgets, the sizes (whose widgets are off
// during a run) and the reply limit once more directly. The check keeps the
// settings its job started with, so a reply limit of 1 and a vocabulary of 1
// cannot cut its replies; a running training follows the new rate and epoch
// count. Meant to run under ThreadSanitizer, which reports a worker that
// reads what this thread writes.
TEST_F(StudioTest, EveryFieldCanChangeWhileTheUntilLearnedCheckRuns) {
    std::string dataset;
    for (int i = 0; i < 20; ++i) dataset += "[USER]Привет[AI]Приветик![EOS]\n";  // learned in a few epochs
    ASSERT_NO_FATAL_FAILURE(StartUntilLearnedRun(dataset));
    ASSERT_TRUE(ui.trainer.Training());

    std::unique_lock<std::mutex> check = HoldTheUntilLearnedCheck();
    ASSERT_TRUE(check.owns_lock());
    check.unlock();
    ui.settings.UI_CONTEXT = 1;
    ui.settings.UI_EMBED = 1;
    ui.settings.UI_VOCAB = 1;
    ui.settings.MAX_RESPONSE_TOKENS = 1;
    for (const char* field : {"Max Response Tokens", "Epochs"})
        driver->Click(*app, UiDriver::InfoWindow(), UiDriver::Id(UiDriver::InInfoTab("Training", field), "+"));
    ClickInTab("Training", "Learning Rate");
    EXPECT_EQ(ui.settings.MAX_RESPONSE_TOKENS, 2);
    EXPECT_EQ(ui.settings.epochs, 1001);
    EXPECT_NE(ui.settings.lr, 0.05f) << "the slider was not moved";
    EXPECT_EQ(ui.trainer.Epochs(), ui.settings.epochs);
    EXPECT_EQ(ui.trainer.LearningRate(), ui.settings.lr);

    FramesUntilIdle();
    const TrainerReport r = ui.trainer.Report();
    EXPECT_EQ(r.learnOutcome, LearnOutcome::Learned) << "the check generated its replies with the edited settings";
    EXPECT_EQ(r.trainingError, "");
}

}  // namespace
