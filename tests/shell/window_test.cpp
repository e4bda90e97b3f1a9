// The real program in a real window on the X display (the test command runs
// the suite under Xvfb): opening, closing, start-up failures, and a whole
// session of loading, training and chatting through pointer and keyboard,
// with the trained weights kept across a restart.
// Widget positions come from headless frames of the same layout and font.

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "editor/model/graph.h"
#include "tests/shell/file_menu.h"
#include "tests/shell/studio_fixture.h"
#include "tests/shell/studio_window.h"

namespace fs = std::filesystem;

namespace {

constexpr int kWindowWidth = 1600;
constexpr int kWindowHeight = 1000;
const std::string kChatLine = "Привет";
constexpr int kTrainedEpochs = 150;

bool IsTagGreen(Rgb p) { return p.g > 200 && p.r < 90 && p.b < 90; }
bool IsTagYellow(Rgb p) { return p.r > 200 && p.g > 200 && p.b < 90; }

int ChangedPixels(const Screenshot& before, const Screenshot& after, const ImRect& area) {
    int changed = 0;
    for (int y = static_cast<int>(area.Min.y); y < static_cast<int>(area.Max.y); ++y)
        for (int x = static_cast<int>(area.Min.x); x < static_cast<int>(area.Max.x); ++x) {
            const Rgb a = before.At(x, y), b = after.At(x, y);
            changed += a.r != b.r || a.g != b.g || a.b != b.b;
        }
    return changed;
}

class WindowTest : public StudioTest {
protected:
    void SetUp() override {
        StudioTest::SetUp();
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display: DISPLAY is not set (the test command runs under xvfb-run)";
        const char* program = std::getenv("ONDARI_STUDIO");
        if (!program) GTEST_SKIP() << "ONDARI_STUDIO does not name the program (ctest sets it)";
        studio = program;
        // Connected before waiting for the display: the X server resets when
        // its last client leaves, and a program starting during a reset fails.
        x = std::make_unique<XSession>();
        if (!x->ok()) GTEST_SKIP() << "cannot open the X display " << std::getenv("DISPLAY");
        displayLock = std::make_unique<DisplayLock>();
        Frame();
        statusBandBottom = static_cast<int>(UiDriver::Child("Main", "Graph")->Pos.y);
    }

    std::unique_ptr<StudioProcess> Launch(const fs::path& dir) { return std::make_unique<StudioProcess>(studio, dir); }

    // Waits for the window, checks what it is, and for its first drawn frames.
    XWindowId OpenedWindow(StudioProcess& process) {
        const XWindowId w = x->WaitForWindow(process);
        if (!w) {
            ADD_FAILURE() << "no window appeared; stderr:\n" << process.Stderr();
            return 0;
        }
        EXPECT_EQ(x->Title(w), "Ondari Studio");
        int width = 0, height = 0;
        x->Size(w, width, height);
        EXPECT_EQ(width, kWindowWidth);
        EXPECT_EQ(height, kWindowHeight);
        EXPECT_TRUE(x->WaitForPicture(w, [this](const Screenshot& s) { return ShowsTag(s, false); }))
            << "the status line never showed [IDLE]";
        return w;
    }

    // "[TRAINING]" is green and "[IDLE]" yellow; nothing else above the
    // columns has either colour.
    bool ShowsTag(const Screenshot& s, bool training) const {
        const int green = s.Count(0, 0, s.width, statusBandBottom, IsTagGreen);
        const int yellow = s.Count(0, 0, s.width, statusBandBottom, IsTagYellow);
        return training ? green > 20 && yellow < 5 : yellow > 20 && green < 5;
    }

    void CloseAndExpectCleanExit(StudioProcess& process, XWindowId w) {
        x->RequestClose(w);
        EXPECT_EQ(process.WaitForExit(), 0) << "stderr:\n" << process.Stderr();
    }

    // Kept in test-artifacts/ for a person to look at.
    void SaveScreenshot(XWindowId w, const std::string& name) {
        const fs::path shot = ArtifactFolder() / name;
        const std::string grab = "import -window " + std::to_string(w) + " '" + shot.string() + "'";
        EXPECT_EQ(std::system(grab.c_str()), 0) << grab;
    }

    // Where the real window has the widgets of a session, found in headless
    // frames of the same layout going through the same steps.
    struct Layout {
        ImRect trainingTab, epochs, load, start, stop, input, messages;
        size_t samples = 0;
    };

    // The dataset is the folder's own when the test wrote one, else the
    // repository's; its size moves the widgets below the hints it gives.
    Layout SessionLayout() {
        if (!fs::exists(folder.path() / "dataset.txt"))
            fs::copy_file(RepositoryRoot() / "dataset.txt", folder.path() / "dataset.txt");
        Layout l;
        ImGuiWindow* info = UiDriver::InfoWindow();
        l.trainingTab = driver->ItemRect(*app, info, UiDriver::InfoTab("Training"));
        ClickInfoTab("Training");
        l.epochs = driver->ItemRect(*app, info, UiDriver::Id(UiDriver::InInfoTab("Training", "Epochs"), ""));
        l.load = driver->ItemRect(*app, info, UiDriver::InInfoTab("Training", "Load Dataset from File"));
        ClickInTab("Training", "Load Dataset from File");
        l.samples = ui.parsedSamples.size();
        l.start = driver->ItemRect(*app, info, UiDriver::InInfoTab("Training", "▶ START TRAINING"));
        // The face of a running training, without running one.
        ui.trainer.Update([](TrainerReport& r) { r.activity = Activity::Training; });
        l.stop = driver->ItemRect(*app, info, UiDriver::InInfoTab("Training", "⏹ STOP"));
        ui.trainer.Update([](TrainerReport& r) { r.activity = Activity::Idle; });
        ImGuiWindow* chats = UiDriver::ChatsWindow();
        l.input = driver->ItemRect(*app, chats, UiDriver::Id(chats->ID, "##Input"));
        l.messages = UiDriver::Child(chats, "Messages")->Rect();
        return l;
    }

    // Loads the folder's dataset.txt through the Training tab and starts training.
    void LoadAndStartTraining(StudioProcess& process, XWindowId w, const Layout& layout) {
        ASSERT_NO_FATAL_FAILURE(LoadAndClickStart(process, w, layout));
        ASSERT_TRUE(x->WaitForPicture(w, [this](const Screenshot& s) { return ShowsTag(s, true); }))
            << "the status line never showed [TRAINING]";
    }

    // A short run may be over before a screenshot could show it running.
    void LoadAndClickStart(StudioProcess& process, XWindowId w, const Layout& layout) {
        ASSERT_GT(layout.samples, 0u);
        Click(w, layout.trainingTab);
        Click(w, layout.load);
        ASSERT_TRUE(process.WaitForStdout("Loaded " + std::to_string(layout.samples) + " samples\n")) << process.Stdout();
        Click(w, layout.start);
    }

    // Sends the chat line and waits for the reply's console line.
    void ChatAndExpect(StudioProcess& process, XWindowId w, const Layout& layout, const std::string& generated) {
        Click(w, layout.input);
        x->Type(kChatLine);
        x->PressReturn();
        ASSERT_TRUE(process.WaitForStdout("Generated ")) << process.Stdout();
        EXPECT_TRUE(Shows(process.Stdout(), generated));
    }

    void Click(XWindowId w, const ImRect& r) {
        const ImVec2 c = r.GetCenter();
        x->Click(w, c.x, c.y);
    }

    std::string studio;
    std::unique_ptr<XSession> x;
    std::unique_ptr<DisplayLock> displayLock;  // released before the session ends
    int statusBandBottom = 0;
};

TEST_F(WindowTest, OpensDrawsFramesAndClosesOnRequestWithoutConsoleOutput) {
    auto studioProcess = Launch(folder.path());
    const XWindowId w = OpenedWindow(*studioProcess);
    ASSERT_NE(w, 0u);
    CloseAndExpectCleanExit(*studioProcess, w);
    EXPECT_EQ(studioProcess->Stdout(), "");
}

// Nothing changes on an idle screen, so the frame loop waits for events
// instead of drawing: the process takes next to no processor time.
TEST_F(WindowTest, AnIdleWindowTakesAlmostNoProcessorTime) {
    auto studioProcess = Launch(folder.path());
    const XWindowId w = OpenedWindow(*studioProcess);
    ASSERT_NE(w, 0u);
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the frames after the last input
    const double before = studioProcess->CpuSeconds();
    const auto from = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    EXPECT_LT((studioProcess->CpuSeconds() - before) / seconds, 0.15) << "cores taken while idle";
    CloseAndExpectCleanExit(*studioProcess, w);
}

TEST_F(WindowTest, StartedWithoutTheShaderItReportsItAndExitsWithOne) {
    TempFolder bare;
    auto studioProcess = Launch(bare.path());
    EXPECT_EQ(studioProcess->WaitForExit(), 1);
    const std::string err = studioProcess->Stderr();
    EXPECT_TRUE(Shows(err, "ERROR: Cannot open file: Ondari/shader.comp.spv\n"));
    EXPECT_TRUE(Shows(err, "ERROR: Failed to load shader.comp.spv!\n"));
}

TEST_F(WindowTest, LoadsTheArchitectureFileOfItsFolderAtStartUp) {
    TempFolder custom;
    custom.LinkEngineFolder();
    std::vector<LayerStructure_t> layers = {{65536, {}}, {256, {0}}, {300, {1}}};
    ASSERT_TRUE(NodeEditor::SaveArchitectureToFile(layers, (custom.path() / "architecture.txt").string()));
    auto studioProcess = Launch(custom.path());
    const XWindowId w = OpenedWindow(*studioProcess);
    ASSERT_NE(w, 0u);
    EXPECT_EQ(studioProcess->Stdout(), "Loaded architecture from architecture.txt\n");
    CloseAndExpectCleanExit(*studioProcess, w);
}

TEST_F(WindowTest, LoadsTrainsStopsAndChatsThroughTheWindow) {
    if (!x->HasXTest()) GTEST_SKIP() << "the X server has no XTest extension for pointer and key input";
    const Layout layout = SessionLayout();
    x->MapKeysFor(kChatLine);
    auto studioProcess = Launch(folder.path());
    StudioProcess& studioRun = *studioProcess;
    const XWindowId w = OpenedWindow(studioRun);
    ASSERT_NE(w, 0u);
    ASSERT_NO_FATAL_FAILURE(LoadAndStartTraining(studioRun, w, layout));
    SaveScreenshot(w, "training.png");

    Click(w, layout.stop);
    ASSERT_TRUE(x->WaitForPicture(w, [this](const Screenshot& s) { return ShowsTag(s, false); }))
        << "the status line did not return to [IDLE]";
    // A stopped run still reports the epoch it was in.
    EXPECT_TRUE(studioRun.WaitForStdout("Epoch 1/10 | Loss: ")) << studioRun.Stdout();

    Click(w, layout.input);
    const Screenshot emptyChat = x->Grab(w);
    x->Type(kChatLine);
    x->PressReturn();
    ASSERT_TRUE(studioRun.WaitForStdout("Generated ")) << studioRun.Stdout();
    // What the reply holds depends on how far training got: it may even be
    // line feeds that scroll the typed line away. Either way the messages
    // are drawn.
    EXPECT_TRUE(x->WaitForPicture(w, [&](const Screenshot& s) { return ChangedPixels(emptyChat, s, layout.messages) > 30; }))
        << "the conversation does not show in the chat";

    SaveScreenshot(w, "trained-chat.png");
    CloseAndExpectCleanExit(studioRun, w);
}

// A small hidden layer and two short dialogues let enough epochs to learn
// the first reply run to their end in seconds, so the chat answers with it;
// saved weights give the same answer after a restart.
TEST_F(WindowTest, TrainsToTheEndChatsAndKeepsWhatItLearnedAcrossARestart) {
    if (!x->HasXTest()) GTEST_SKIP() << "the X server has no XTest extension for pointer and key input";
    const std::string reply = "Приветик!";
    folder.Write("dataset.txt",
                 "[USER]" + kChatLine + "[AI]" + reply + "[EOS]\n"
                 "[USER]Как дела?[AI]Сябки, что спросил! Хорошо.[EOS]\n");
    // Many epochs on a tiny dataset add a hint above START.
    ui.trainer.SetEpochs(kTrainedEpochs);
    const Layout layout = SessionLayout();
    const ImRect fileMenu = FileMenuRect(*driver, *app);
    const ImRect saveWeights = FileMenuItemRect(*driver, *app, "Save Weights");
    const ImRect loadWeights = FileMenuItemRect(*driver, *app, "Load Weights");
    const std::vector<LayerStructure_t> layers = {{65536, {}}, {16, {0}}, {300, {1}}};
    ASSERT_TRUE(NodeEditor::SaveArchitectureToFile(layers, (folder.path() / "architecture.txt").string()));
    const std::string epochs = std::to_string(kTrainedEpochs);
    x->MapKeysFor(kChatLine + epochs);
    auto studioProcess = Launch(folder.path());
    StudioProcess& studioRun = *studioProcess;
    const XWindowId w = OpenedWindow(studioRun);
    ASSERT_NE(w, 0u);
    Click(w, layout.trainingTab);
    Click(w, layout.epochs);  // a number field selects its whole text
    x->Type(epochs);
    x->PressReturn();
    ASSERT_NO_FATAL_FAILURE(LoadAndClickStart(studioRun, w, layout));
    // Sanitizer builds train many times slower.
    ASSERT_TRUE(studioRun.WaitForStdout("Epoch " + epochs + "/" + epochs + " | Loss: ", std::chrono::minutes(5)))
        << studioRun.Stdout();
    ASSERT_TRUE(x->WaitForPicture(w, [this](const Screenshot& s) { return ShowsTag(s, false); }))
        << "the status line did not return to [IDLE] after the last epoch";

    // The learned reply, ended by the end marker: an untrained network
    // rambles on until the token limit.
    const std::string generated = "Generated " + std::to_string(tok->textToTokens(reply).size()) + " tokens in ";
    ASSERT_NO_FATAL_FAILURE(ChatAndExpect(studioRun, w, layout, generated));
    SaveScreenshot(w, "trained-chat-after-training.png");
    Click(w, fileMenu);
    Click(w, saveWeights);
    ASSERT_TRUE(studioRun.WaitForStdout("Saved weights to weights.bin\n")) << studioRun.Stdout();
    CloseAndExpectCleanExit(studioRun, w);

    auto restarted = Launch(folder.path());
    const XWindowId again = OpenedWindow(*restarted);
    ASSERT_NE(again, 0u);
    Click(again, fileMenu);
    Click(again, loadWeights);
    ASSERT_TRUE(restarted->WaitForStdout("Loaded weights from weights.bin\n")) << restarted->Stdout();
    ASSERT_NO_FATAL_FAILURE(ChatAndExpect(*restarted, again, layout, generated));
    CloseAndExpectCleanExit(*restarted, again);
}

TEST_F(WindowTest, ClosingWhileTrainingEndsTheRunAndExitsCleanly) {
    if (!x->HasXTest()) GTEST_SKIP() << "the X server has no XTest extension for pointer input";
    const Layout layout = SessionLayout();
    auto studioProcess = Launch(folder.path());
    const XWindowId w = OpenedWindow(*studioProcess);
    ASSERT_NE(w, 0u);
    ASSERT_NO_FATAL_FAILURE(LoadAndStartTraining(*studioProcess, w, layout));
    CloseAndExpectCleanExit(*studioProcess, w);
    EXPECT_TRUE(Shows(studioProcess->Stdout(), "Epoch 1/10 | Loss: "));
}

}  // namespace
