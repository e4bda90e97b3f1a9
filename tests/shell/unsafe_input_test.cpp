// Files and values a user can give the studio that once hurt it, through
// whole headless frames: a pipe as the architecture file at start-up, a save
// over a pipe, a dataset of invalid UTF-8 edited in the Dataset tab, and a
// setting that the evaluation thread reads.

#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "data/utf8.h"
#include "shell/architecture_panel.h"
#include "tests/shell/file_menu.h"
#include "tests/shell/studio_fixture.h"

namespace fs = std::filesystem;

namespace {

class UnsafeInputTest : public StudioTest {};

// An "architecture.txt" pipe gave a black window at start-up that ignored
// closing; now the start-up passes over it (it does not wait for a writer).
TEST_F(UnsafeInputTest, APipeAsTheArchitectureFileDoesNotBlockTheStartUp) {
    ASSERT_EQ(::mkfifo((folder.path() / "architecture.txt").c_str(), 0666), 0);
    testing::internal::CaptureStdout();
    LoadArchitectureAtStartUp(*app);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    ASSERT_TRUE(app->nn);
    EXPECT_EQ(app->nn->getSizes(), (std::vector<int32_t>{kSmallContext * kSmallEmbed, 512, 300}));

    ClickInfoTab("Architecture");
    ClickFileMenuItem(*driver, *app, "Load Arch");
    EXPECT_TRUE(Shows(Frame(), "Not loaded: \"architecture.txt\": it is not a regular file"));

    ClickFileMenuItem(*driver, *app, "Apply & Save Arch");
    EXPECT_TRUE(fs::is_fifo(folder.path() / "architecture.txt"));
    EXPECT_TRUE(Shows(Frame(), "Could not write \"architecture.txt\": it is not a regular file"));
}

TEST_F(UnsafeInputTest, SaveWeightsOverAPipeIsRefusedInRed) {
    ASSERT_EQ(::mkfifo((folder.path() / "weights.bin").c_str(), 0666), 0);
    ClickInfoTab("Architecture");
    testing::internal::CaptureStderr();
    ClickFileMenuItem(*driver, *app, "Save Weights");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "Weights not saved: weights.bin: it is not a regular file (a device, a pipe or a socket), so it "
              "is not replaced.\n");
    EXPECT_TRUE(ui.weights.notice.failed);
    EXPECT_TRUE(fs::is_fifo(folder.path() / "weights.bin"));
}

void SetDatasetPath(const std::string& path) {
    std::strncpy(ui.dataset.filePath, path.c_str(), sizeof ui.dataset.filePath - 1);
}

// "[USER]hello\xd0[AI]..." showed with the "[" swallowed, and one typed
// character later "Parse from Text" found no sample: the text field had
// written the broken sequence back together with the marker's first byte.
TEST_F(UnsafeInputTest, InvalidUtf8InALoadedDatasetIsReplacedAndSurvivesAnEdit) {
    const std::string file = std::string(kSmallDataset) + "[USER]hello\xD0[AI]Привет\xFF[EOS]\n";
    folder.Write("broken.txt", file);
    SetDatasetPath("broken.txt");
    ClickInfoTab("Training");
    ClickInTab("Training", "Load Dataset from File");
    ASSERT_EQ(ui.dataset.parsedSamples.size(), 4u);
    EXPECT_EQ(ui.dataset.parsedSamples[3].userText, std::string("hello") + kReplacementCharacter);
    EXPECT_EQ(ui.dataset.parsedSamples[3].aiText, std::string("Привет") + kReplacementCharacter);
    const std::vector<TrainingSample> fromFile = ui.dataset.parsedSamples;

    ClickInfoTab("Dataset");
    EXPECT_TRUE(Shows(Frame(), "2 invalid UTF-8 sequences of the file were replaced"));
    // A character typed at the end of the text, as the user would.
    driver->Click(*app, UiDriver::InfoWindow(), UiDriver::InInfoTab("Dataset", "##DS"));
    Press(ImGuiKey_End);
    Press(ImGuiKey_End);
    ImGui::GetIO().KeyCtrl = true;
    Press(ImGuiKey_End);
    ImGui::GetIO().KeyCtrl = false;
    Type("x");
    ASSERT_EQ(std::string(ui.dataset.dsBuf).back(), 'x') << "the typed character did not reach the text";
    ClickInTab("Dataset", "Parse from Text");
    ASSERT_EQ(ui.dataset.parsedSamples.size(), fromFile.size());
    for (size_t i = 0; i < fromFile.size(); ++i) {
        EXPECT_EQ(ui.dataset.parsedSamples[i].userText, fromFile[i].userText);
        EXPECT_EQ(ui.dataset.parsedSamples[i].aiText, fromFile[i].aiText);
    }
}

// An evaluation's figures hold for the "Max Response Tokens" it started
// with: the field is off while it runs. The network's lock is held so that
// the evaluation cannot end meanwhile.
TEST_F(UnsafeInputTest, MaxResponseTokensIsOffWhileAnEvaluationRuns) {
    ParseDatasetText(kSmallDataset);
    ClickInfoTab("Training");
    const ImGuiID plus = UiDriver::Id(UiDriver::InInfoTab("Training", "Max Response Tokens"), "+");
    driver->Click(*app, UiDriver::InfoWindow(), plus);
    ASSERT_EQ(ui.settings.MAX_RESPONSE_TOKENS, 129) << "the field's + button was not found";
    {
        std::lock_guard<std::mutex> hold(ui.engineMtx);
        ClickInTab("Training", "Evaluate");
        ASSERT_EQ(ui.trainer.Report().activity, Activity::Evaluating);
        driver->Click(*app, UiDriver::InfoWindow(), plus);
        EXPECT_EQ(ui.settings.MAX_RESPONSE_TOKENS, 129);
    }
    FramesUntilIdle();
    driver->Click(*app, UiDriver::InfoWindow(), plus);
    EXPECT_EQ(ui.settings.MAX_RESPONSE_TOKENS, 130);
}

}  // namespace
