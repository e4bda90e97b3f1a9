// The real program in a real window on the X display (the test command runs
// the suite under Xvfb): opening, closing, start-up failures, and a whole
// session of loading, training and chatting through pointer and keyboard,
// with the trained weights kept across a restart.
// Widget positions come from headless frames of the same layout and font.

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <X11/keysym.h>

#include "editor/model/graph.h"
#include "editor/view/canvas.h"
#include "editor/view/palette.h"
#include "formats/weights_file.h"
#include "shell/chat_panel.h"
#include "shell/close_question.h"
#include "tests/shell/file_menu.h"
#include "tests/shell/studio_fixture.h"
#include "tests/shell/studio_window.h"

namespace fs = std::filesystem;

namespace {

constexpr int kWindowWidth = 1600;
constexpr int kWindowHeight = 1000;
const std::string kChatLine = "Привет";
constexpr int kTrainedEpochs = 150;
constexpr int kOwnWordsEpochs = 250;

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
        if (!std::getenv("DISPLAY"))
            GTEST_SKIP() << "no X display: DISPLAY is not set (the test command runs under xvfb-run)";
        const char* program = std::getenv("ONDARI_STUDIO");
        if (!program) GTEST_SKIP() << "ONDARI_STUDIO does not name the program (ctest sets it)";
        studio = program;
        // Connected before waiting for the display: the X server resets when
        // its last client leaves, and a program starting during a reset fails.
        x = std::make_unique<XSession>();
        if (!x->ok()) GTEST_SKIP() << "cannot open the X display " << std::getenv("DISPLAY");
        displayLock = std::make_unique<DisplayLock>();
        // The headless studio only lays the window out: the real one keeps the folder's chats.
        CloseChats();
        Frame();
        statusBandBottom = static_cast<int>(UiDriver::Child("Main", "Graph")->Pos.y);
    }

    std::unique_ptr<StudioProcess> Launch(const fs::path& dir,
                                          StudioProcess::Output output = StudioProcess::Output::Terminal) {
        return std::make_unique<StudioProcess>(studio, dir, output);
    }

    std::string ChatsFile() {
        std::string text;
        EXPECT_TRUE(LoadDatasetFromFile(text, (folder.path() / "chats.txt").string())) << "no chats.txt";
        return text;
    }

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

    // The processor time the untouched window takes over 3 s, in cores,
    // once the frames after the last input are drawn.
    static double IdleCores(StudioProcess& process) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        const double before = process.CpuSeconds();
        const auto from = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(3));
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
        return (process.CpuSeconds() - before) / seconds;
    }

    void CloseAndExpectCleanExit(StudioProcess& process, XWindowId w) {
        x->RequestClose(w);
        EXPECT_EQ(process.WaitForExit(), 0) << "stderr:\n" << process.Stderr();
    }

    // Where the close question has the button, from headless frames that ask
    // it as the real window does; a running training adds a line to it.
    ImRect CloseQuestionButton(const char* label, bool whileTraining) {
        ui.trainedSinceWeightsKept = true;
        if (whileTraining) ui.trainer.Update([](TrainerReport& r) { r.activity = Activity::Training; });
        ReadyToClose(true);
        Frame();  // opens it
        Frame();  // sizes it
        ImGuiWindow* question = ImGui::FindWindowByName("Save trained weights before closing?");
        const ImRect r = question ? driver->ItemRect(*app, question, UiDriver::Id(question->ID, label)) : ImRect();
        if (!question) ADD_FAILURE() << "the close question did not open";
        ui.closing = Closing::No;
        Frame();
        ui.trainer.Update([](TrainerReport& report) { report.activity = Activity::Idle; });
        ui.trainedSinceWeightsKept = false;
        return r;
    }

    // Asks the window to close, as a window manager does, and waits for the
    // question, whose modal shade changes the whole window; `before` is the
    // window without it. A studio that closes at once fails the test before
    // its window is gone from the display.
    void AskToClose(StudioProcess& process, XWindowId w, const Screenshot& before) {
        x->RequestClose(w);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < deadline) {
            ASSERT_TRUE(process.Running()) << "closing did not ask: the studio ended";
            if (Shaded(before, x->Grab(w))) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        FAIL() << "closing did not ask";
    }
    void AskToClose(StudioProcess& process, XWindowId w) { AskToClose(process, w, x->Grab(w)); }

    static bool Shaded(const Screenshot& before, const Screenshot& now) {
        return ChangedPixels(before, now, ImRect(0, 0, kWindowWidth, kWindowHeight)) > kWindowWidth * kWindowHeight / 2;
    }

    // Closes a window that asks about its trained weights with "Don't Save".
    void CloseWithoutSaving(StudioProcess& process, XWindowId w, const ImRect& dontSave) {
        ASSERT_NO_FATAL_FAILURE(AskToClose(process, w));
        Click(w, dontSave);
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

    // Types the epoch count into the Training tab's field.
    void SetEpochs(XWindowId w, const Layout& layout, const std::string& epochs) {
        Click(w, layout.trainingTab);
        Click(w, layout.epochs);  // a number field selects its whole text
        x->Type(epochs);
        x->PressReturn();
    }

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
        l.samples = ui.dataset.parsedSamples.size();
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

    // Writes the architecture of a small hidden layer, starts the studio and
    // trains it in the window for kTrainedEpochs on the folder's dataset,
    // until the status line is back at [IDLE].
    void LaunchAndTrainSmallNetwork(const Layout& layout, std::unique_ptr<StudioProcess>& process, XWindowId& w) {
        const std::vector<LayerStructure_t> layers = {{65536, {}}, {16, {0}}, {300, {1}}};
        ASSERT_TRUE(NodeEditor::SaveArchitectureToFile(layers, (folder.path() / "architecture.txt").string()));
        const std::string epochs = std::to_string(kTrainedEpochs);
        x->MapKeysFor(kChatLine + epochs);
        process = Launch(folder.path());
        w = OpenedWindow(*process);
        ASSERT_NE(w, 0u);
        SetEpochs(w, layout, epochs);
        ASSERT_NO_FATAL_FAILURE(LoadAndClickStart(*process, w, layout));
        // Sanitizer builds train many times slower.
        ASSERT_TRUE(process->WaitForStdout("Epoch " + epochs + "/" + epochs + " | Loss: ", std::chrono::minutes(15)))
            << process->Stdout();
        ASSERT_TRUE(x->WaitForPicture(w, [this](const Screenshot& s) { return ShowsTag(s, false); }))
            << "the status line did not return to [IDLE] after the last epoch";
    }

    // A short run may be over before a screenshot could show it running.
    void LoadAndClickStart(StudioProcess& process, XWindowId w, const Layout& layout) {
        ASSERT_GT(layout.samples, 0u);
        Click(w, layout.trainingTab);
        Click(w, layout.load);
        ASSERT_TRUE(process.WaitForStdout("Loaded " + std::to_string(layout.samples) + " samples\n"))
            << process.Stdout();
        Click(w, layout.start);
    }

    // Sends the chat line and waits for the reply's console line.
    void ChatAndExpect(StudioProcess& process, XWindowId w, const Layout& layout, const std::string& generated,
                       const std::string& line = kChatLine) {
        Click(w, layout.input);
        x->Type(line);
        x->PressReturn();
        ASSERT_TRUE(process.WaitForStdout("Generated ")) << process.Stdout();
        EXPECT_TRUE(Shows(process.Stdout(), generated));
    }

    // Inside the Input node's box as the start-up view shows it; the canvas's
    // corner is where its background begins.
    ImVec2 InputNodeSpot() { return NodeSpot(0); }

    // Presses and releases mouse `button` at `spot`, a frame for each, in
    // headless frames.
    void ClickInFrames(ImVec2 spot, int button) {
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = spot;
        Frame();
        io.MouseDown[button] = true;
        Frame();
        io.MouseDown[button] = false;
        Frame();
    }

    // Clicks `spot` in headless frames, which selects the node there, and
    // returns the properties panel that opens for it (null when none does).
    ImGuiWindow* PropertiesPanelAfterClicking(ImVec2 spot) {
        ClickInFrames(spot, 0);
        Frame();
        return ImGui::FindWindowByName("##Props");
    }

    // A spot inside the box of the start-up graph's node `k`.
    ImVec2 NodeSpot(size_t k) {
        ImGuiWindow* graph = UiDriver::Child("Main", "Graph");
        ImVec2 canvasCorner(FLT_MAX, FLT_MAX);
        for (const ImDrawVert& v : graph->DrawList->VtxBuffer)
            if (v.col == kCanvasBackground)
                canvasCorner = ImVec2(std::min(canvasCorner.x, v.pos.x), std::min(canvasCorner.y, v.pos.y));
        const NodeEditor::Node& node = ui.architecture.graph.nodes[k];
        const ImVec2 corner =
            NodeEditor::NodeScreenPos(node, canvasCorner, ui.architecture.canvas.pan, ui.architecture.canvas.zoom);
        return ImVec2(corner.x + 90 * ui.architecture.canvas.zoom, corner.y + 60 * ui.architecture.canvas.zoom);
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
    EXPECT_LT(IdleCores(*studioProcess), 0.15) << "cores taken while idle";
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
    const ImRect dontSave = CloseQuestionButton("Don't Save", false);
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
    EXPECT_TRUE(x->WaitForPicture(w, [&](const Screenshot& s) {
        return ChangedPixels(emptyChat, s, layout.messages) > 30;
    })) << "the conversation does not show in the chat";

    SaveScreenshot(w, "trained-chat.png");
    CloseWithoutSaving(studioRun, w, dontSave);
}

// A small hidden layer and two short dialogues let enough epochs to learn
// the first reply run to their end in seconds, so the chat answers with it;
// saved weights give the same answer after a restart.
TEST_F(WindowTest, TrainsToTheEndChatsAndKeepsWhatItLearnedAcrossARestart) {
    if (!x->HasXTest()) GTEST_SKIP() << "the X server has no XTest extension for pointer and key input";
    const std::string reply = "Приветик!";
    folder.Write("dataset.txt", "[USER]" + kChatLine + "[AI]" + reply +
                                    "[EOS]\n"
                                    "[USER]Как дела?[AI]Сябки, что спросил! Хорошо.[EOS]\n");
    // Many epochs on a tiny dataset add a hint above START.
    ui.settings.epochs = kTrainedEpochs;
    const Layout layout = SessionLayout();
    const ImRect fileMenu = FileMenuRect(*driver, *app);
    const ImRect saveWeights = FileMenuItemRect(*driver, *app, "Save Weights");
    const ImRect loadWeights = FileMenuItemRect(*driver, *app, "Load Weights");
    std::unique_ptr<StudioProcess> studioProcess;
    XWindowId w = 0;
    ASSERT_NO_FATAL_FAILURE(LaunchAndTrainSmallNetwork(layout, studioProcess, w));
    StudioProcess& studioRun = *studioProcess;

    // The learned reply, ended by the end marker: an untrained network
    // rambles on until the token limit.
    const std::string generated = "Generated " + std::to_string(tok->textToTokens(reply).size()) + " tokens in ";
    ASSERT_NO_FATAL_FAILURE(ChatAndExpect(studioRun, w, layout, generated));
    SaveScreenshot(w, "trained-chat-after-training.png");
    Click(w, fileMenu);
    Click(w, saveWeights);
    ASSERT_TRUE(studioRun.WaitForStdout("Saved weights to weights.bin\n")) << studioRun.Stdout();
    CloseAndExpectCleanExit(studioRun, w);
    // The reply as learned, spelled with the network's own spacing.
    const std::string exchange = "[USER]" + kChatLine + "[AI]" + reply + "[EOS]\n";
    EXPECT_EQ(ChatsFile(), "# Chat 1\n" + exchange);

    auto restarted = Launch(folder.path());
    const XWindowId again = OpenedWindow(*restarted);
    ASSERT_NE(again, 0u);
    Click(again, fileMenu);
    Click(again, loadWeights);
    ASSERT_TRUE(restarted->WaitForStdout("Loaded weights from weights.bin\n")) << restarted->Stdout();
    ASSERT_NO_FATAL_FAILURE(ChatAndExpect(*restarted, again, layout, generated));
    CloseAndExpectCleanExit(*restarted, again);
    EXPECT_EQ(ChatsFile(), "# Chat 1\n" + exchange + exchange) << "the chat came back and went on";
}

// The tooltip's bars have the library's histogram colour, which nothing else
// in the chat column has.
bool IsBarAmber(Rgb p) { return p.r > 215 && p.r < 245 && p.g > 165 && p.g < 195 && p.b < 30; }

// After a short training the reply's first word, hovered, shows the bars of
// its step's likeliest ids, and the tint colours the reply.
TEST_F(WindowTest, AReplyWordShowsItsLikeliestIdsWhenHoveredAndTakesItsTint) {
    if (!x->HasXTest()) GTEST_SKIP() << "the X server has no XTest extension for pointer and key input";
    const std::string reply = "Приветик!";
    folder.Write("dataset.txt", "[USER]" + kChatLine + "[AI]" + reply + "[EOS]\n");
    ui.settings.epochs = kTrainedEpochs;
    const Layout layout = SessionLayout();
    // The exchange as it will stand, for where the reply's words and the tint's toggle are drawn.
    ChatMessage answer{"AI", reply, {}};
    for (int32_t id : tok->textToTokens(reply)) answer.tokens.push_back({{id, 1.0}, {}});
    ui.chat.chats[0].messages = {{"USER", kChatLine, {}}, answer};
    ImGuiWindow* chats = UiDriver::ChatsWindow();
    const ImRect column = chats->Rect();
    const ImRect tint = driver->ItemRect(*app, chats, UiDriver::Id(chats->ID, "Tint by probability"));
    ImGuiWindow* messages = UiDriver::Child(chats, "Messages");
    const ImRect replyRect = driver->ItemRect(*app, messages, UiDriver::Id(UiDriver::Id(messages->ID, 1), "Reply"));
    const ImVec2 firstWord(replyRect.Min.x + ImGui::CalcTextSize("[AI]: ").x + 6, replyRect.GetCenter().y);
    std::unique_ptr<StudioProcess> studioProcess;
    XWindowId w = 0;
    ASSERT_NO_FATAL_FAILURE(LaunchAndTrainSmallNetwork(layout, studioProcess, w));
    StudioProcess& studioRun = *studioProcess;
    const std::string generated = "Generated " + std::to_string(tok->textToTokens(reply).size()) + " tokens in ";
    ASSERT_NO_FATAL_FAILURE(ChatAndExpect(studioRun, w, layout, generated));

    // The progress bars of the status line and the Training tab have the same colour, outside the chat column.
    const auto bars = [&](const Screenshot& s) {
        return s.Count(static_cast<int>(column.Min.x), static_cast<int>(column.Min.y), s.width, s.height, IsBarAmber);
    };
    EXPECT_LT(bars(x->Grab(w)), 20) << "bars before any word was hovered";
    x->MovePointer(w, firstWord.x, firstWord.y);
    EXPECT_TRUE(x->WaitForPicture(w, [&](const Screenshot& s) { return bars(s) > 300; }))
        << "hovering the reply's first word showed no bars";
    SaveScreenshot(w, "reply-word-hovered.png");

    x->MovePointer(w, tint.Min.x - 40, tint.GetCenter().y);
    const Screenshot plain = x->Grab(w);
    Click(w, tint);
    EXPECT_TRUE(x->WaitForPicture(w, [&](const Screenshot& s) { return ChangedPixels(plain, s, replyRect) > 30; }))
        << "the tint did not change the reply's colours";
    SaveScreenshot(w, "reply-tinted.png");
    CloseWithoutSaving(studioRun, w, CloseQuestionButton("Don't Save", false));
}

// Another program destroys the window (as `xdotool windowclose` does), idle
// and while frames are drawn for a training run: the studio shuts down as a
// close does, with the chats saved and status 0, and says why.
TEST_F(WindowTest, ADestroyedWindowShutsTheStudioDownAsACloseDoes) {
    if (!x->HasXTest()) GTEST_SKIP() << "the X server has no XTest extension for pointer and key input";
    const Layout layout = SessionLayout();
    x->MapKeysFor(kChatLine);
    const std::string said = "The window was destroyed by another program: the studio shuts down as on a close";
    for (const bool training : {false, true}) {
        auto studioProcess = Launch(folder.path());
        const XWindowId w = OpenedWindow(*studioProcess);
        ASSERT_NE(w, 0u);
        ASSERT_NO_FATAL_FAILURE(ChatAndExpect(*studioProcess, w, layout, "Generated "));
        if (training) {
            SetEpochs(w, layout, "100000");
            ASSERT_NO_FATAL_FAILURE(LoadAndStartTraining(*studioProcess, w, layout));
        }
        x->Destroy(w);
        EXPECT_EQ(studioProcess->WaitForExit(), 0) << "stderr:\n" << studioProcess->Stderr();
        const std::string err = studioProcess->Stderr();
        EXPECT_TRUE(Shows(err, said + (training ? ", without the trained weights, which no file keeps.\n" : ".\n")))
            << training;
        EXPECT_EQ(err.find("X Error"), std::string::npos) << err;
        // One exchange of each run, the second run's too.
        const std::string chats = ChatsFile();
        EXPECT_EQ(chats.find("# Chat 1\n[USER]" + kChatLine + "[AI]"), 0u) << chats;
        EXPECT_EQ(std::count(chats.begin(), chats.end(), '\n'), training ? 3 : 2) << chats;
    }
}

// The shipped dataset, the default network and the default 10 epochs, with
// standard output redirected to a pipe as a log would be.
TEST_F(WindowTest, AfterTenEpochsOnTheDatasetItAnswersAsLearnedAndKeepsTheChat) {
    if (!x->HasXTest()) GTEST_SKIP() << "the X server has no XTest extension for pointer and key input";
    const Layout layout = SessionLayout();
    const ImRect dontSave = CloseQuestionButton("Don't Save", false);
    x->MapKeysFor(kChatLine);
    auto studioProcess = Launch(folder.path(), StudioProcess::Output::Pipe);
    StudioProcess& studioRun = *studioProcess;
    const XWindowId w = OpenedWindow(studioRun);
    ASSERT_NE(w, 0u);
    // The pipe gets each line as it is printed: the load's line at once, the
    // first epoch's while the run goes on.
    ASSERT_NO_FATAL_FAILURE(LoadAndStartTraining(studioRun, w, layout));
    ASSERT_TRUE(studioRun.WaitForStdout("Epoch 1/10 | Loss: ", std::chrono::minutes(5))) << studioRun.Stdout();
    EXPECT_TRUE(ShowsTag(x->Grab(w), true)) << "the first epoch's line came only after the run";
    ASSERT_TRUE(studioRun.WaitForStdout("Epoch 10/10 | Loss: ", std::chrono::minutes(15))) << studioRun.Stdout();
    ASSERT_TRUE(x->WaitForPicture(w, [this](const Screenshot& s) { return ShowsTag(s, false); }))
        << "the status line did not return to [IDLE] after the last epoch";

    const std::string reply = "Приветик!";
    const std::string generated = "Generated " + std::to_string(tok->textToTokens(reply).size()) + " tokens in ";
    ASSERT_NO_FATAL_FAILURE(ChatAndExpect(studioRun, w, layout, generated));
    SaveScreenshot(w, "ten-epochs-chat.png");
    CloseWithoutSaving(studioRun, w, dontSave);
    const std::string chats = "# Chat 1\n[USER]" + kChatLine + "[AI]" + reply + "[EOS]\n";
    EXPECT_EQ(ChatsFile(), chats);

    auto restarted = Launch(folder.path());
    const XWindowId again = OpenedWindow(*restarted);
    ASSERT_NE(again, 0u);
    CloseAndExpectCleanExit(*restarted, again);
    EXPECT_EQ(ChatsFile(), chats) << "the next start lost the chat";
}

// A dialogue of the user's own words: a vocabulary.txt that start-up refuses
// is left as it is; without it, the Dataset tab's button adds the words, and
// after a short training on a small network the chat answers in them.
TEST_F(WindowTest, AddsTheDatasetsOwnWordsTrainsAndAnswersInThem) {
    if (!x->HasXTest()) GTEST_SKIP() << "the X server has no XTest extension for pointer and key input";
    const std::vector<LayerStructure_t> layers = {{65536, {}}, {16, {0}}, {300, {1}}};
    ASSERT_TRUE(NodeEditor::SaveArchitectureToFile(layers, (folder.path() / "architecture.txt").string()));
    const std::string refused = "Hello\nHello\n";
    folder.Write("vocabulary.txt", refused);
    auto refusing = Launch(folder.path());
    const XWindowId first = OpenedWindow(*refusing);
    ASSERT_NE(first, 0u);
    CloseAndExpectCleanExit(*refusing, first);
    // The default network that start-up builds first may add the device's warning.
    EXPECT_TRUE(Shows(refusing->Stderr(),
                      "Vocabulary not loaded: \"vocabulary.txt\": line 2 \"Hello\" repeats line 1. "
                      "The built-in vocabulary is used, and the file is left as it is.\n"));
    std::ifstream kept(folder.path() / "vocabulary.txt", std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), refused);
    fs::remove(folder.path() / "vocabulary.txt");

    // Lower case: the keys are typed without Shift.
    const std::string line = "hello there";
    const std::string reply = "Hi! Nice to see you.";
    folder.Write("dataset.txt", "[USER]" + line + "[AI]" + reply +
                                    "[EOS]\n"
                                    "[USER]how are you?[AI]Fine, thank you.[EOS]\n");
    ui.settings.epochs = kOwnWordsEpochs;
    const Layout layout = SessionLayout();
    const std::vector<std::string> words = ui.vocabulary.wordsNotInVocabulary;
    ASSERT_EQ(words.size(), 11u);
    const std::string add = "Add 11 words to the vocabulary";
    ClickInfoTab("Dataset");
    const ImRect datasetTab = driver->ItemRect(*app, UiDriver::InfoWindow(), UiDriver::InfoTab("Dataset"));
    const ImRect addButton =
        driver->ItemRect(*app, UiDriver::InfoWindow(), UiDriver::InInfoTab("Dataset", add.c_str()));
    const ImRect dontSave = CloseQuestionButton("Don't Save", false);
    const std::string epochs = std::to_string(kOwnWordsEpochs);
    x->MapKeysFor(line + epochs);
    auto studioProcess = Launch(folder.path());
    StudioProcess& studioRun = *studioProcess;
    const XWindowId w = OpenedWindow(studioRun);
    ASSERT_NE(w, 0u);
    SetEpochs(w, layout, epochs);
    Click(w, layout.load);
    ASSERT_TRUE(studioRun.WaitForStdout("Loaded 2 samples\n")) << studioRun.Stdout();
    Click(w, datasetTab);
    Click(w, addButton);
    ASSERT_TRUE(studioRun.WaitForStdout("Added 11 words to the vocabulary: 274 entries\n")) << studioRun.Stdout();
    Click(w, layout.trainingTab);
    Click(w, layout.start);
    ASSERT_TRUE(studioRun.WaitForStdout("Epoch " + epochs + "/" + epochs + " | Loss: ", std::chrono::minutes(15)))
        << studioRun.Stdout();
    ASSERT_TRUE(x->WaitForPicture(w, [this](const Screenshot& s) { return ShowsTag(s, false); }))
        << "the status line did not return to [IDLE] after the last epoch";

    const Tokenizer grown(words);
    const std::string generated = "Generated " + std::to_string(grown.textToTokens(reply).size()) + " tokens in ";
    ASSERT_NO_FATAL_FAILURE(ChatAndExpect(studioRun, w, layout, generated, line));
    SaveScreenshot(w, "own-words-chat.png");
    ASSERT_NO_FATAL_FAILURE(CloseWithoutSaving(studioRun, w, dontSave));
    EXPECT_EQ(ChatsFile(), "# Chat 1\n[USER]" + line + "[AI]" + reply + "[EOS]\n");
    std::ifstream written(folder.path() / "vocabulary.txt", std::ios::binary);
    std::string expected;
    for (const std::string& word : words) expected += word + "\n";
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), expected);
}

bool IsCheckRed(Rgb p) { return p.r > 240 && p.g < 80 && p.b < 80; }
bool IsOutputBorder(Rgb p) { return p.r > 200 && p.r < 235 && p.g > 65 && p.g < 95 && p.b > 65 && p.b < 95; }

// Waits for the file to appear and reads its layers.
std::vector<LayerStructure_t> SavedLayers(const fs::path& file) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(file) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // written whole
    std::vector<LayerStructure_t> layers;
    NodeEditor::LoadArchitectureFromFile(layers, file.string());
    return layers;
}

void ExpectDefaultLayers(const std::vector<LayerStructure_t>& saved) {
    ASSERT_EQ(saved.size(), 3u);
    EXPECT_EQ(saved[0].size, 65536);
    EXPECT_EQ(saved[1].size, 512);
    EXPECT_EQ(saved[1].sources, std::vector<int32_t>{0});
    EXPECT_EQ(saved[2].sources, std::vector<int32_t>{1});
}

// A node added from the canvas menu leaves an input layer of the wrong size,
// which Ctrl+S refuses; Ctrl+Z takes it away again, and Ctrl+S then saves the
// default architecture. Deleting the Input node with Delete is refused the
// same way and undone. The start-up view shows the whole graph, the Output
// node too, and Home keeps it in view.
TEST_F(WindowTest, EditsUndoesAndSavesWithTheKeyboard) {
    if (!x->HasXTest()) GTEST_SKIP() << "the X server has no XTest extension for pointer and key input";
    // Where the menu's " Hidden" lies after a right click on empty canvas,
    // from headless frames of the same layout.
    ImGuiWindow* graph = UiDriver::Child("Main", "Graph");
    ASSERT_NE(graph, nullptr);
    const ImVec2 spot(graph->Pos.x + 60, graph->Pos.y + graph->Size.y - 200);
    ClickInFrames(spot, 1);
    ASSERT_FALSE(GImGui->OpenPopupStack.empty());
    ImGuiWindow* menu = GImGui->OpenPopupStack.back().Window;
    ASSERT_NE(menu, nullptr);
    // The second item that the mouse hovers going down the menu.
    ImGuiIO& io = ImGui::GetIO();
    ImVec2 hidden(0, 0);
    ImGuiID current = 0;
    int items = 0;
    for (float y = menu->Pos.y + 1; y < menu->Pos.y + menu->Size.y && items < 2; y += 1) {
        io.MousePos = ImVec2(menu->Pos.x + 20, y);
        Frame();
        if (GImGui->HoveredId == current) continue;
        current = GImGui->HoveredId;
        if (current != 0 && ++items == 2) hidden = ImVec2(io.MousePos.x, y + 4);
    }
    ASSERT_EQ(items, 2);
    const ImVec2 inputNode = InputNodeSpot();

    const fs::path file = folder.path() / "architecture.txt";
    auto studioProcess = Launch(folder.path());
    const XWindowId w = OpenedWindow(*studioProcess);
    ASSERT_NE(w, 0u);
    const ImRect column = graph->Rect();
    auto count = [&](const Screenshot& s, bool (*match)(Rgb)) {
        return s.Count(static_cast<int>(column.Min.x), static_cast<int>(column.Min.y), static_cast<int>(column.Max.x),
                       static_cast<int>(column.Max.y), match);
    };
    auto marked = [&](const Screenshot& s) { return count(s, IsCheckRed) > 50; };
    auto unmarked = [&](const Screenshot& s) { return !marked(s); };
    ASSERT_FALSE(marked(x->Grab(w)));
    EXPECT_GT(count(x->Grab(w), IsOutputBorder), 100) << "the start-up view cuts the Output node off";

    x->Click(w, spot.x, spot.y, 3);
    x->Click(w, hidden.x, hidden.y);
    EXPECT_TRUE(x->WaitForPicture(w, marked, std::chrono::seconds(30))) << "the added node is not marked";
    x->PressWithControl(XK_s);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_FALSE(fs::exists(file)) << "the graph with the added node was saved";
    x->PressWithControl(XK_z);
    EXPECT_TRUE(x->WaitForPicture(w, unmarked, std::chrono::seconds(30))) << "the added node is still there";
    x->PressWithControl(XK_s);
    ASSERT_NO_FATAL_FAILURE(ExpectDefaultLayers(SavedLayers(file)));
    const auto savedAt = fs::last_write_time(file);

    x->Click(w, inputNode.x, inputNode.y);
    x->PressKey(XK_Delete);
    EXPECT_TRUE(x->WaitForPicture(w, marked, std::chrono::seconds(30))) << "deleting the Input node is not marked";
    x->PressWithControl(XK_s);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(fs::last_write_time(file), savedAt) << "the graph without an Input node was saved";
    x->PressWithControl(XK_z);
    EXPECT_TRUE(x->WaitForPicture(w, unmarked, std::chrono::seconds(30))) << "the Input node did not come back";

    x->PressKey(XK_Home);
    EXPECT_TRUE(x->WaitForPicture(
        w, [&](const Screenshot& s) { return count(s, IsOutputBorder) > 100; }, std::chrono::seconds(30)))
        << "Home did not bring the Output node into view";
    SaveScreenshot(w, "graph-after-home.png");

    // Keys pressed and released between two frames, while the loop sleeps.
    x->PressWithControlAtOnce(XK_y);
    EXPECT_TRUE(x->WaitForPicture(w, marked, std::chrono::seconds(30))) << "a quick Ctrl+Y was lost";
    x->PressWithControlAtOnce(XK_z);
    EXPECT_TRUE(x->WaitForPicture(w, unmarked, std::chrono::seconds(30))) << "a quick Ctrl+Z was lost";
    CloseAndExpectCleanExit(*studioProcess, w);
}

// The properties panel of the selected node lies over the canvas; a node
// dragged onto it and released there stays where it was dropped.
TEST_F(WindowTest, ANodeDroppedOnThePropertiesPanelStaysThere) {
    if (!x->HasXTest()) GTEST_SKIP() << "the X server has no XTest extension for pointer input";
    ImGuiWindow* graph = UiDriver::Child("Main", "Graph");
    ASSERT_NE(graph, nullptr);
    const ImVec2 inputNode = InputNodeSpot();
    ImGuiWindow* props = PropertiesPanelAfterClicking(inputNode);
    ASSERT_TRUE(props && props->Active) << "selecting the Input node opened no properties panel";
    const ImRect panel = props->Rect();
    const ImVec2 emptyCanvas(graph->Pos.x + 60, graph->Pos.y + graph->Size.y - 200);
    // Below the panel, where the node would follow the mouse to.
    const ImRect below(graph->Pos.x, panel.Max.y + 5, graph->Pos.x + graph->Size.x, graph->Pos.y + graph->Size.y);

    auto studioProcess = Launch(folder.path());
    const XWindowId w = OpenedWindow(*studioProcess);
    ASSERT_NE(w, 0u);
    x->Click(w, inputNode.x, inputNode.y);
    x->Drag(w, inputNode.x, inputNode.y, panel.GetCenter().x, panel.GetCenter().y);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const Screenshot dropped = x->Grab(w);
    x->MovePointer(w, emptyCanvas.x, emptyCanvas.y);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_LT(ChangedPixels(dropped, x->Grab(w), below), 100) << "the dropped node follows the mouse";
    SaveScreenshot(w, "node-dropped-on-panel.png");
    CloseAndExpectCleanExit(*studioProcess, w);
}

// The question comes while the run goes on; "Don't Save" ends it and closes.
TEST_F(WindowTest, ClosingWhileTrainingEndsTheRunAndExitsCleanly) {
    if (!x->HasXTest()) GTEST_SKIP() << "the X server has no XTest extension for pointer input";
    const Layout layout = SessionLayout();
    const ImRect dontSave = CloseQuestionButton("Don't Save", true);
    auto studioProcess = Launch(folder.path());
    const XWindowId w = OpenedWindow(*studioProcess);
    ASSERT_NE(w, 0u);
    ASSERT_NO_FATAL_FAILURE(LoadAndStartTraining(*studioProcess, w, layout));
    CloseWithoutSaving(*studioProcess, w, dontSave);
    EXPECT_TRUE(Shows(studioProcess->Stdout(), "Epoch 1/10 | Loss: "));
}

// A tiny network trains for a moment. Escape closes the File menu. Closing
// then asks, at once even while the menu is open: "Cancel" keeps the window,
// "Save" writes the weights file and closes. The next start loads the file,
// and with nothing trained since it closes without asking.
TEST_F(WindowTest, ClosingAfterTrainingAsksAndSavedWeightsComeBackAtTheNextStart) {
    if (!x->HasXTest()) GTEST_SKIP() << "the X server has no XTest extension for pointer and key input";
    folder.Write("dataset.txt", "[USER]" + kChatLine + "[AI]Приветик![EOS]\n");
    const Layout layout = SessionLayout();
    const ImRect fileMenu = FileMenuRect(*driver, *app);
    const ImRect menuItem = FileMenuItemRect(*driver, *app, "Load Arch");
    const ImRect save = CloseQuestionButton("Save", false);
    const ImRect cancel = CloseQuestionButton("Cancel", false);
    const std::vector<LayerStructure_t> layers = {{65536, {}}, {16, {0}}, {300, {1}}};
    ASSERT_TRUE(NodeEditor::SaveArchitectureToFile(layers, (folder.path() / "architecture.txt").string()));
    auto studioProcess = Launch(folder.path());
    StudioProcess& studioRun = *studioProcess;
    const XWindowId w = OpenedWindow(studioRun);
    ASSERT_NE(w, 0u);
    ASSERT_NO_FATAL_FAILURE(LoadAndClickStart(studioRun, w, layout));
    ASSERT_TRUE(studioRun.WaitForStdout("Epoch 10/10 | Loss: ", std::chrono::minutes(5))) << studioRun.Stdout();
    ASSERT_TRUE(x->WaitForPicture(w, [this](const Screenshot& s) { return ShowsTag(s, false); }));

    const Screenshot unasked = x->Grab(w);
    auto menuShown = [&](const Screenshot& s) { return ChangedPixels(unasked, s, menuItem) > 100; };
    Click(w, fileMenu);
    ASSERT_TRUE(x->WaitForPicture(w, menuShown)) << "the File menu did not open";
    x->PressKey(XK_Escape);
    EXPECT_TRUE(x->WaitForPicture(
        w, [&](const Screenshot& s) { return !menuShown(s); }, std::chrono::seconds(10)))
        << "Escape did not close the File menu";
    Click(w, fileMenu);
    ASSERT_TRUE(x->WaitForPicture(w, menuShown)) << "the File menu did not open again";
    ASSERT_NO_FATAL_FAILURE(AskToClose(studioRun, w, unasked));
    SaveScreenshot(w, "close-question.png");
    Click(w, cancel);
    ASSERT_TRUE(x->WaitForPicture(w, [&](const Screenshot& s) { return !Shaded(unasked, s); }))
        << "the question did not go";
    EXPECT_TRUE(studioRun.Running()) << "Cancel closed the window";
    ASSERT_NO_FATAL_FAILURE(AskToClose(studioRun, w, unasked));
    Click(w, save);
    EXPECT_EQ(studioRun.WaitForExit(), 0) << studioRun.Stderr();
    EXPECT_TRUE(Shows(studioRun.Stdout(), "Saved weights to weights.bin\n"));
    EXPECT_TRUE(fs::exists(folder.path() / "weights.bin"));

    auto restarted = Launch(folder.path());
    const XWindowId again = OpenedWindow(*restarted);
    ASSERT_NE(again, 0u);
    EXPECT_EQ(restarted->Stdout(), "Loaded architecture from architecture.txt\nLoaded weights from weights.bin\n");
    CloseAndExpectCleanExit(*restarted, again);
}

// File > "Quit", chosen with the pointer, closes the window as its close
// button does: at once, with nothing trained.
TEST_F(WindowTest, FileQuitClosesTheWindow) {
    if (!x->HasXTest()) GTEST_SKIP() << "the X server has no XTest extension for pointer input";
    const ImRect fileMenu = FileMenuRect(*driver, *app);
    const ImRect quit = FileMenuItemRect(*driver, *app, "Quit");
    auto studioProcess = Launch(folder.path());
    const XWindowId w = OpenedWindow(*studioProcess);
    ASSERT_NE(w, 0u);
    const Screenshot closed = x->Grab(w);
    Click(w, fileMenu);
    ASSERT_TRUE(x->WaitForPicture(w, [&](const Screenshot& s) { return ChangedPixels(closed, s, quit) > 100; }))
        << "the File menu did not open";
    Click(w, quit);
    EXPECT_EQ(studioProcess->WaitForExit(), 0) << "stderr:\n" << studioProcess->Stderr();
    EXPECT_EQ(studioProcess->Stdout(), "");
}

// ReLU chosen in the Hidden node's properties is what Ctrl+S saves and
// trains; the trained weights saved at the close come back with it at the
// next start.
TEST_F(WindowTest, AReluChosenInThePanelIsSavedTrainedAndComesBack) {
    if (!x->HasXTest()) GTEST_SKIP() << "the X server has no XTest extension for pointer and key input";
    folder.Write("dataset.txt", "[USER]" + kChatLine + "[AI]Приветик![EOS]\n");
    const Layout layout = SessionLayout();
    const ImRect save = CloseQuestionButton("Save", false);
    // Where the Hidden node's ReLU lies, from headless frames of the same layout:
    // beside Tanh, the first choice of the panel's activation rows.
    const ImVec2 hiddenNode = NodeSpot(1);
    ImGuiWindow* props = PropertiesPanelAfterClicking(hiddenNode);
    ASSERT_TRUE(props && props->Active) << "selecting the Hidden node opened no properties panel";
    ImGuiIO& io = ImGui::GetIO();
    // The rows down the panel's left edge: Neurons, Tanh (ReLU beside it), Sigmoid, Delete.
    std::vector<float> rows;
    ImGuiID current = 0;
    for (float y = props->Pos.y + 1; y < props->Pos.y + props->Size.y; y += 1) {
        io.MousePos = ImVec2(props->Pos.x + 12, y);
        Frame();
        if (GImGui->HoveredId == current) continue;
        current = GImGui->HoveredId;
        if (current != 0) rows.push_back(y + 4);
    }
    ASSERT_EQ(rows.size(), 4u);
    ImVec2 relu(0, 0);
    io.MousePos = ImVec2(props->Pos.x + 12, rows[1]);
    Frame();
    const ImGuiID tanh = GImGui->HoveredId;
    for (float at = props->Pos.x + 12; at < props->Pos.x + props->Size.x && relu.x == 0; at += 1) {
        io.MousePos = ImVec2(at, rows[1]);
        Frame();
        if (GImGui->HoveredId != 0 && GImGui->HoveredId != tanh) relu = ImVec2(at + 4, rows[1]);
    }
    ASSERT_NE(relu.x, 0) << "no choice beside Tanh";
    // Back to the unselected start-up state for the layout helpers.
    io.MousePos = ImVec2(0, 0);
    Frame();

    const fs::path file = folder.path() / "architecture.txt";
    auto studioProcess = Launch(folder.path());
    StudioProcess& studioRun = *studioProcess;
    const XWindowId w = OpenedWindow(studioRun);
    ASSERT_NE(w, 0u);
    x->Click(w, hiddenNode.x, hiddenNode.y);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    x->Click(w, relu.x, relu.y);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    x->PressWithControl(XK_s);
    const std::vector<LayerStructure_t> saved = SavedLayers(file);
    ASSERT_NO_FATAL_FAILURE(ExpectDefaultLayers(saved));
    EXPECT_EQ(saved[1].activation, Activation::ReLU);
    SaveScreenshot(w, "relu-chosen.png");

    ASSERT_NO_FATAL_FAILURE(LoadAndClickStart(studioRun, w, layout));
    ASSERT_TRUE(studioRun.WaitForStdout("Epoch 10/10 | Loss: ", std::chrono::minutes(5))) << studioRun.Stdout();
    ASSERT_TRUE(x->WaitForPicture(w, [this](const Screenshot& s) { return ShowsTag(s, false); }));
    const Screenshot unasked = x->Grab(w);
    ASSERT_NO_FATAL_FAILURE(AskToClose(studioRun, w, unasked));
    Click(w, save);
    EXPECT_EQ(studioRun.WaitForExit(), 0) << studioRun.Stderr();
    std::vector<LayerStructure_t> inWeights;
    ASSERT_EQ(ReadWeightsLayerList((folder.path() / "weights.bin").string(), inWeights), "");
    ASSERT_EQ(inWeights.size(), 3u);
    EXPECT_EQ(inWeights[1].activation, Activation::ReLU);

    auto restarted = Launch(folder.path());
    const XWindowId again = OpenedWindow(*restarted);
    ASSERT_NE(again, 0u);
    EXPECT_EQ(restarted->Stdout(), "Loaded architecture from architecture.txt\nLoaded weights from weights.bin\n");
    CloseAndExpectCleanExit(*restarted, again);
}

// A chat reply's last pass shows on the nodes of its layers, the idle
// window with them shown draws nothing, and the toggle takes them away.
TEST_F(WindowTest, AReplyShowsTheLayersActivityOnTheirNodesUntilTheToggleHidesIt) {
    if (!x->HasXTest()) GTEST_SKIP() << "the X server has no XTest extension for pointer and key input";
    const Layout layout = SessionLayout();
    ImGuiWindow* graph = UiDriver::Child("Main", "Graph");
    const ImRect toggle = driver->ItemRect(*app, graph, UiDriver::Id(graph->ID, "Activity"));
    const ImRect canvas = driver->ItemRect(*app, graph, UiDriver::Id(graph->ID, "##Canvas"));
    x->MapKeysFor(kChatLine);
    auto studioProcess = Launch(folder.path());
    const XWindowId w = OpenedWindow(*studioProcess);
    ASSERT_NE(w, 0u);
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the start-up view settles
    const Screenshot before = x->Grab(w);
    ASSERT_NO_FATAL_FAILURE(ChatAndExpect(*studioProcess, w, layout, "Generated "));
    EXPECT_TRUE(x->WaitForPicture(w, [&](const Screenshot& s) { return ChangedPixels(before, s, canvas) > 2000; }))
        << "the nodes show no activity";
    SaveScreenshot(w, "activity.png");

    EXPECT_LT(IdleCores(*studioProcess), 0.15) << "cores taken while idle, the activity shown";

    Click(w, toggle);
    EXPECT_TRUE(x->WaitForPicture(w, [&](const Screenshot& s) { return ChangedPixels(before, s, canvas) < 50; }))
        << "the activity stays on the nodes";
    CloseAndExpectCleanExit(*studioProcess, w);
}

// The second studio in a folder learns that the first keeps the chats there,
// and its chat column says in red that its own are not saved.
TEST_F(WindowTest, ASecondStudioInTheFolderSaysThatItsChatsAreNotSaved) {
    const ImRect column = UiDriver::ChatsWindow()->Rect();
    auto redInChats = [&](const Screenshot& s) {
        return s.Count(static_cast<int>(column.Min.x), static_cast<int>(column.Min.y), static_cast<int>(column.Max.x),
                       static_cast<int>(column.Max.y), IsCheckRed);
    };
    auto first = Launch(folder.path());
    const XWindowId w = OpenedWindow(*first);
    ASSERT_NE(w, 0u);
    auto second = Launch(folder.path());
    const XWindowId other = OpenedWindow(*second);
    ASSERT_NE(other, 0u);
    EXPECT_TRUE(x->WaitForPicture(other, [&](const Screenshot& s) { return redInChats(s) > 50; }))
        << "the second window does not say that its chats are not saved";
    EXPECT_EQ(redInChats(x->Grab(w)), 0) << "the first window says something in red";
    // Both write the folder's stderr.txt.
    EXPECT_TRUE(Shows(second->Stderr(),
                      "ERROR: Another Ondari Studio keeps the chats of this folder in chats.txt: "
                      "the chats of this window are not saved."));
    CloseAndExpectCleanExit(*second, other);
    CloseAndExpectCleanExit(*first, w);
}

}  // namespace
