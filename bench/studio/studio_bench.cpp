// ondari-studio-bench: the real program in its real window on the X display,
// driven through pointer and keyboard as a user would: launch, wait idle,
// load the dataset, train a few epochs, save and load the weights, export the
// ONNX model twice. Prints one
// "name: value" line per figure; bench/studio.sh runs it under Xvfb and adds
// the headless training speed for comparison.
//   ONDARI_STUDIO   the program (bench/studio.sh sets it)
//   ONDARI_ROOT     the repository, for the engine folder and dataset.txt
//   ONDARI_BENCH_EPOCHS  epochs to train (default 3)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "shell/chat_panel.h"
#include "tests/shell/file_menu.h"
#include "tests/shell/studio_fixture.h"
#include "tests/shell/studio_window.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kIdleSeconds = 5;

double SecondsBetween(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

void Figure(const char* name, double value) { std::printf("%s: %.3f\n", name, value); }

// The "Time: 12.3s" of every "Epoch k/n" console line.
std::vector<double> EpochSeconds(const std::string& out) {
    std::vector<double> seconds;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        const size_t at = line.find("| Time: ");
        // For "Epoch 2/3 | Loss: 0.5 | Time: 12.3s" the 8 characters of "| Time: " are skipped,
        // and stod reads 12.3 and stops at the "s". Lines without both marks are passed over.
        if (line.rfind("Epoch ", 0) == 0 && at != std::string::npos) seconds.push_back(std::stod(line.substr(at + 8)));
    }
    return seconds;
}

// Counts matches that do not overlap, since each search resumes behind the last match. The part
// must not be empty, or the search would never move on.
size_t Occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// Low blue is what tells yellow from white: (255, 220, 60) passes, (255, 255, 255) does not.
bool IsTagYellow(Rgb p) { return p.r > 200 && p.g > 200 && p.b < 90; }
bool IsBlack(Rgb p) { return p.r == 0 && p.g == 0 && p.b == 0; }

class StudioBench : public StudioTest {
protected:
    // GTEST_SKIP returns from here and keeps the test body from running, so the body can rely on
    // the display, the program path and the lock being there. The lock is taken only once the X
    // session has proved usable.
    void SetUp() override {
        StudioTest::SetUp();
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X display: run it under xvfb-run (bench/studio.sh does)";
        const char* program = std::getenv("ONDARI_STUDIO");
        if (!program) GTEST_SKIP() << "ONDARI_STUDIO does not name the program";
        studio = program;
        // atoi gives 0 for text that is no number, which the lower bound turns into one epoch.
        if (const char* e = std::getenv("ONDARI_BENCH_EPOCHS")) epochs = std::max(1, std::atoi(e));
        x = std::make_unique<XSession>();
        if (!x->ok()) GTEST_SKIP() << "cannot open the X display " << std::getenv("DISPLAY");
        if (!x->HasXTest()) GTEST_SKIP() << "the X server has no XTest extension";
        displayLock = std::make_unique<DisplayLock>();
        // The headless studio only lays the window out: the measured one keeps the folder's chats.
        CloseChats();
        Frame();
        // Read after a frame has been laid out, because the graph's position comes from that
        // layout. Its top edge is used as a pixel row in pictures of the real window.
        statusBandBottom = static_cast<int>(UiDriver::Child("Main", "Graph")->Pos.y);
    }

    // Judges the program's state from its picture alone: more than 20 yellow pixels above the
    // graph count as idle, so a few stray ones do not.
    bool ShowsIdle(const Screenshot& s) const { return s.Count(0, 0, s.width, statusBandBottom, IsTagYellow) > 20; }

    void Click(XWindowId w, const ImRect& r) {
        const ImVec2 c = r.GetCenter();
        x->Click(w, c.x, c.y);
    }

    std::string studio;
    int epochs = 3;
    std::unique_ptr<XSession> x;
    // Declared after the X session, so it is destroyed first, while the session still exists.
    std::unique_ptr<DisplayLock> displayLock;
    int statusBandBottom = 0;
};

// Two studios take part. The fixture's headless one supplies the widget rectangles and the
// expected sample count; the measured one is a separate process, clicked at those places and
// followed through its output and pictures. The clicks land only while both lay out their windows
// alike. Later figures build on earlier steps, so a failed ASSERT ends the run.
TEST_F(StudioBench, LaunchIdleTrainSaveAndLoad) {
    fs::copy_file(RepositoryRoot() / "dataset.txt", folder.path() / "dataset.txt");
    // Where the widgets are, from headless frames of the same layout.
    ImGuiWindow* info = UiDriver::InfoWindow();
    const ImRect trainingTab = driver->ItemRect(*app, info, UiDriver::InfoTab("Training"));
    ClickInfoTab("Training");
    const ImRect epochField = driver->ItemRect(*app, info, UiDriver::Id(UiDriver::InInfoTab("Training", "Epochs"), ""));
    const ImRect load = driver->ItemRect(*app, info, UiDriver::InInfoTab("Training", "Load Dataset from File"));
    ClickInTab("Training", "Load Dataset from File");
    const size_t samples = ui.dataset.parsedSamples.size();
    // Read with the dataset loaded, the same state in which the real window gets this click.
    const ImRect start = driver->ItemRect(*app, info, UiDriver::InInfoTab("Training", "▶ START TRAINING"));
    const ImRect fileMenu = FileMenuRect(*driver, *app);
    const ImRect saveWeights = FileMenuItemRect(*driver, *app, "Save Weights");
    const ImRect loadWeights = FileMenuItemRect(*driver, *app, "Load Weights");
    const ImRect exportOnnx = FileMenuItemRect(*driver, *app, "Export ONNX");
    ASSERT_GT(samples, 0u);
    const std::string epochText = std::to_string(epochs);
    // Done before the launch clock starts, so that its time stays out of the launch figures.
    x->MapKeysFor(epochText);

    const Clock::time_point launched = Clock::now();
    StudioProcess studioRun(studio, folder.path());
    const XWindowId w = x->WaitForWindow(studioRun);
    ASSERT_NE(w, 0u) << "no window appeared; stderr:\n" << studioRun.Stderr();
    // The clear colour of the first frame replaces the black of a new window.
    while (studioRun.Running() && x->Grab(w, 0, 0, 32, 32).Count(0, 0, 32, 32, IsBlack) == 32 * 32)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The wait ends once one of the 1024 pixels in the corner is not black. The clock started
    // before the process was created, so process start and window creation are included.
    Figure("first_frame_s", SecondsBetween(launched, Clock::now()));
    ASSERT_TRUE(x->WaitForPicture(w, [this](const Screenshot& s) { return ShowsIdle(s); })) << studioRun.Stderr();
    Figure("ready_s", SecondsBetween(launched, Clock::now()));

    // A second to settle keeps the last start-up work out of the idle figure.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double idleCpu = studioRun.CpuSeconds();
    const Clock::time_point idleFrom = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(kIdleSeconds));
    // CPU seconds over measured time, not over the nominal 5 seconds, so a late wake-up does not
    // distort it: 0.5 CPU seconds in 5.0 seconds give 0.1 cores.
    Figure("idle_cores", (studioRun.CpuSeconds() - idleCpu) / SecondsBetween(idleFrom, Clock::now()));

    Click(w, trainingTab);
    Click(w, epochField);  // a number field selects its whole text
    x->Type(epochText);
    x->PressReturn();
    Click(w, load);
    ASSERT_TRUE(studioRun.WaitForStdout("Loaded " + std::to_string(samples) + " samples\n")) << studioRun.Stdout();
    // Taken after the loaded line has appeared and before the start click, so loading is left out
    // and the start of training is counted.
    const double cpuBefore = studioRun.CpuSeconds(), uiBefore = studioRun.MainThreadCpuSeconds();
    const Clock::time_point trainFrom = Clock::now();
    Click(w, start);
    // Waits for the last epoch's line: with 3 epochs, "Epoch 3/3 | Loss: ".
    ASSERT_TRUE(studioRun.WaitForStdout("Epoch " + epochText + "/" + epochText + " | Loss: ", std::chrono::hours(1)))
        << studioRun.Stdout();
    const double trainWall = SecondsBetween(trainFrom, Clock::now());
    Figure("training_cores", (studioRun.CpuSeconds() - cpuBefore) / trainWall);
    Figure("ui_thread_training_cores", (studioRun.MainThreadCpuSeconds() - uiBefore) / trainWall);
    double windowSeconds = 0.0;
    for (double s : EpochSeconds(studioRun.Stdout())) {
        Figure("window_epoch_s", s);
        windowSeconds += s;
    }
    // The sum of the times the program prints for its epochs; the wall time above also holds the
    // click and whatever runs between epochs.
    Figure("window_train_s", windowSeconds);
    ASSERT_TRUE(x->WaitForPicture(w, [this](const Screenshot& s) { return ShowsIdle(s); }));

    // VmHWM is the highest resident memory so far and does not fall by itself, so an action shows
    // in it only by exceeding every earlier peak. VmRSS is the present amount and shows what stays
    // in use afterwards.
    Figure("peak_rss_before_save_mib", studioRun.MemoryMiB("VmHWM"));
    Click(w, fileMenu);
    Click(w, saveWeights);
    ASSERT_TRUE(studioRun.WaitForStdout("Saved weights to weights.bin\n")) << studioRun.Stdout() << studioRun.Stderr();
    Figure("peak_rss_after_save_mib", studioRun.MemoryMiB("VmHWM"));
    Figure("rss_after_save_mib", studioRun.MemoryMiB("VmRSS"));
    Click(w, fileMenu);
    Click(w, loadWeights);
    ASSERT_TRUE(studioRun.WaitForStdout("Loaded weights from weights.bin\n"))
        << studioRun.Stdout() << studioRun.Stderr();
    Figure("peak_rss_after_load_mib", studioRun.MemoryMiB("VmHWM"));
    Figure("rss_after_load_mib", studioRun.MemoryMiB("VmRSS"));
    const std::string exported = "Exported ONNX model to model.onnx\n";
    for (const char* time : {"first", "second"}) {
        // The first export's line stays in the collected output, so waiting for the text alone
        // would end the second round at once. Counting makes that round wait for the count to go
        // from 1 to 2.
        const size_t before = Occurrences(studioRun.Stdout(), exported);
        Click(w, fileMenu);
        Click(w, exportOnnx);
        const Clock::time_point deadline = Clock::now() + std::chrono::minutes(2);
        while (Occurrences(studioRun.Stdout(), exported) == before && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Also reached when the deadline passes; the count is then unchanged and the test fails
        // with the program's output.
        ASSERT_GT(Occurrences(studioRun.Stdout(), exported), before) << studioRun.Stdout() << studioRun.Stderr();
        std::printf("rss_after_%s_export_mib: %.3f\n", time, studioRun.MemoryMiB("VmRSS"));
        std::printf("peak_rss_after_%s_export_mib: %.3f\n", time, studioRun.MemoryMiB("VmHWM"));
    }

    // Ends the program through its window, so that the exit status of its own shutdown is checked
    // too.
    x->RequestClose(w);
    EXPECT_EQ(studioRun.WaitForExit(), 0) << studioRun.Stderr();
}

}  // namespace
