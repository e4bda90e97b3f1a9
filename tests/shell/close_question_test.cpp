// The question that closing the window asks while the network holds training
// that no file keeps, through whole headless frames.

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "shell/close_question.h"
#include "tests/shell/file_menu.h"
#include "tests/shell/studio_fixture.h"

namespace {

const char* const kQuestion = "Save trained weights before closing?";

class CloseQuestionTest : public StudioTest {
protected:
    // Asks to close as the frame loop does, and draws the frames in which the
    // question opens and takes its size.
    bool AskToClose() {
        const bool closes = ReadyToClose(true);
        Frame();
        Frame();
        return closes;
    }

    void ClickInQuestion(const char* label) {
        ImGuiWindow* question = ImGui::FindWindowByName(kQuestion);
        ASSERT_NE(question, nullptr);
        driver->Click(*app, question, UiDriver::Id(question->ID, label));
    }

    // Opens the File menu with a click on its label.
    void OpenFileMenu() {
        Frame();
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = FileMenuRect(*driver, *app).GetCenter();
        Frame();
        io.MouseDown[0] = true;
        Frame();
        io.MouseDown[0] = false;
        Frame();
    }
    static bool FileMenuOpen() {
        ImGuiWindow* menu = ImGui::FindWindowByName("##Menu_00");
        return menu && menu->Active;
    }
};

TEST_F(CloseQuestionTest, WithNothingTrainedTheWindowClosesWithoutAsking) {
    EXPECT_TRUE(AskToClose());
    EXPECT_FALSE(Shows(Frame(), kQuestion));
}

TEST_F(CloseQuestionTest, AFailedSaveKeepsTheWindowOpenWithTheReasonAndDontSaveThenCloses) {
    ui.trainedSinceWeightsKept = true;
    std::snprintf(ui.weights.filePath, sizeof ui.weights.filePath, "%s", "no-such-folder/weights.bin");
    ASSERT_FALSE(AskToClose());
    EXPECT_TRUE(Shows(Frame(), kQuestion));
    ASSERT_NO_FATAL_FAILURE(ClickInQuestion("Save"));
    EXPECT_FALSE(ReadyToClose(false));
    const std::string frame = Frame();
    EXPECT_TRUE(Shows(frame, "Weights not saved: no-such-folder/weights.bin: "));
    EXPECT_TRUE(Shows(frame, "The studio stays open."));
    ASSERT_NO_FATAL_FAILURE(ClickInQuestion("Don't Save"));
    EXPECT_TRUE(ReadyToClose(false));
}

TEST_F(CloseQuestionTest, CancelKeepsTheWindowAndTheTrainingAndAsksAgainOnTheNextClose) {
    ui.trainedSinceWeightsKept = true;
    ASSERT_FALSE(AskToClose());
    ASSERT_NO_FATAL_FAILURE(ClickInQuestion("Cancel"));
    EXPECT_FALSE(ReadyToClose(false));
    EXPECT_FALSE(Shows(Frame(), kQuestion));
    EXPECT_TRUE(ui.trainedSinceWeightsKept);
    EXPECT_FALSE(AskToClose());
    EXPECT_TRUE(Shows(Frame(), kQuestion));
}

// Two dialogs at once would close each other in turn, every frame.
TEST_F(CloseQuestionTest, AskedWhileAnotherDialogIsOpenItWaitsUntilThatOneIsAnswered) {
    ui.trainedSinceWeightsKept = true;
    ui.architecture.confirmingAction = ArchitectureAction::Load;
    Frame();
    ASSERT_FALSE(AskToClose());
    std::string frame = Frame();
    EXPECT_TRUE(Shows(frame, "Discard trained weights?"));
    EXPECT_FALSE(Shows(frame, kQuestion));
    ImGuiWindow* other = ImGui::FindWindowByName("Discard trained weights?");
    ASSERT_NE(other, nullptr);
    driver->Click(*app, other, UiDriver::Id(other->ID, "Cancel"));
    Frame();
    frame = Frame();
    EXPECT_FALSE(Shows(frame, "Discard trained weights?"));
    EXPECT_TRUE(Shows(frame, kQuestion));
}

// File > "Quit" and Ctrl+Q are the window's close button: the question
// comes when the network holds training that no file keeps.
TEST_F(CloseQuestionTest, QuitClosesAsTheCloseButtonDoes) {
    ImGuiIO& io = ImGui::GetIO();
    Frame();
    const struct {
        const char* name;
        std::function<void()> quit;
    } ways[] = {
        {"File > Quit", [this] { ClickFileMenuItem(*driver, *app, "Quit"); }},
        {"Ctrl+Q",
         [&] {
             io.KeyCtrl = true;
             const int q = io.KeyMap[ImGuiKey_A] + ('Q' - 'A');
             io.KeysDown[q] = true;
             Frame();
             io.KeysDown[q] = false;
             io.KeyCtrl = false;
             Frame();
         }},
    };
    for (const auto& way : ways) {
        SCOPED_TRACE(way.name);
        ui.trainedSinceWeightsKept = false;
        ui.closing = Closing::No;
        way.quit();
        EXPECT_TRUE(ReadyToClose(false)) << "nothing to lose, so it closes at once";

        ui.trainedSinceWeightsKept = true;
        ui.closing = Closing::No;
        way.quit();
        EXPECT_FALSE(ReadyToClose(false));
        Frame();
        EXPECT_TRUE(Shows(Frame(), kQuestion));
        ASSERT_NO_FATAL_FAILURE(ClickInQuestion("Don't Save"));
        EXPECT_TRUE(ReadyToClose(false));
    }
}

// This Dear ImGui has no keyboard navigation here: Escape is the studio's.
TEST_F(CloseQuestionTest, EscapeClosesAnOpenMenu) {
    OpenFileMenu();
    ASSERT_TRUE(FileMenuOpen());
    Press(ImGuiKey_Escape);
    Frame();
    EXPECT_FALSE(FileMenuOpen());
}

// A menu is no dialog: the question does not wait for the user to close it.
TEST_F(CloseQuestionTest, AskedWhileAMenuIsOpenItShowsAtOnce) {
    ui.trainedSinceWeightsKept = true;
    OpenFileMenu();
    ASSERT_TRUE(FileMenuOpen());
    ASSERT_FALSE(AskToClose());
    EXPECT_TRUE(Shows(Frame(), kQuestion));
    EXPECT_FALSE(FileMenuOpen());
}

}  // namespace
