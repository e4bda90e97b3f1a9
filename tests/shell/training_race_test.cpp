// A training run on the shared network while the window keeps being used:
// chat replies run between training steps, the controls that would change
// what the run reads are disabled, and closing waits for the run to end.
// Meant to run under ThreadSanitizer as well.

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tests/shell/studio_fixture.h"

namespace {

TEST_F(StudioTest, WindowStaysUsableAndHarmlessWhileTrainingRuns) {
    ParseDatasetText(kSmallDataset);
    const std::string textBefore = ui.dsBuf;
    folder.Write("other.txt", "[USER]Да[AI]Нет[EOS]");
    std::strcpy(ui.datasetFilePath, "other.txt");
    ui.settings.epochs = 100000;
    ClickInfoTab("Training");
    ClickInTab("Training", "▶ START TRAINING");
    ASSERT_TRUE(ui.trainer.Training());

    for (const char* line : {"Привет", "Как дела?", "Hello"}) SendChatLine(line);
    ASSERT_EQ(ui.chats[0].messages.size(), 6u);
    EXPECT_EQ(ui.chats[0].messages[5].role, "AI");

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

    EXPECT_EQ(ui.parsedSamples.size(), 3u);
    EXPECT_EQ(std::string(ui.dsBuf).rfind(textBefore, 0), 0u) << "typed text lost";
    EXPECT_GT(std::strlen(ui.dsBuf), textBefore.size()) << "the dataset text stays editable";
    EXPECT_EQ(ui.settings.UI_CONTEXT, kSmallContext);
    EXPECT_EQ(ui.settings.UI_EMBED, kSmallEmbed);
    EXPECT_EQ(ui.settings.UI_VOCAB, 300);
    EXPECT_EQ(ui.trainer.Epochs(), 100001);
    ASSERT_TRUE(ui.trainer.Training()) << "the run ended before the controls were tried";

    ShutDown(*app);
    EXPECT_FALSE(ui.trainer.Training());
    EXPECT_FALSE(app->nn);
}

}  // namespace
