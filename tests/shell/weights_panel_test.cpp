// "Save Weights", "Load Weights" and "Export ONNX" through whole headless
// frames: the File menu, the file fields and the result line of the
// Architecture tab.

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "editor/model/graph.h"
#include "formats/onnx_model.h"
#include "shell/weights_panel.h"
#include "tests/shell/file_menu.h"
#include "tests/shell/studio_fixture.h"

namespace fs = std::filesystem;

namespace {

// Drives a headless studio through the File menu and compares what an item printed, what the next
// frame shows and what the network then computes. SetUp leaves the Architecture tab open, where
// the result line is read. Output() feeds one fixed input forward, so equal vectors stand for
// unchanged parameters, and TrainOnce() moves them away from a remembered state. Console capture
// starts just before the action under test and is read right after it, so that exact comparisons
// see that action's text alone.
class WeightsPanelTest : public StudioTest {
protected:
    void SetUp() override {
        StudioTest::SetUp();
        ClickInfoTab("Architecture");
    }

    // The leading :: reaches the free function of the same name; without it, lookup would stop at
    // this one-argument member and the call would not compile.
    void ClickFileMenuItem(const char* item) { ::ClickFileMenuItem(*driver, *app, item); }

    std::vector<double> Output() {
        return app->nn->feedForward({{0, std::vector<double>(kSmallContext * kSmallEmbed, 0.3)}});
    }
    // A step that changes every output.
    void TrainOnce() {
        // One-hot target: entry 7 is 1 and the rest are 0, so UI_VOCAB has to be larger than 7.
        std::vector<double> target(ui.settings.UI_VOCAB, 0.0);
        target[7] = 1.0;
        app->nn->train({{0, std::vector<double>(kSmallContext * kSmallEmbed, 0.3)}}, target, 0.05);
    }
};

TEST_F(WeightsPanelTest, SavedWeightsComeBackThroughTheFileMenu) {
    TrainOnce();
    const std::vector<double> trained = Output();
    testing::internal::CaptureStdout();
    ClickFileMenuItem("Save Weights");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Saved weights to weights.bin\n");
    EXPECT_TRUE(fs::exists(folder.path() / "weights.bin"));
    EXPECT_TRUE(Shows(Frame(), "Saved weights to weights.bin"));

    TrainOnce();
    // Guards the comparison after the load: had the second step changed nothing, a load that does
    // nothing would pass too.
    ASSERT_NE(Output(), trained);
    testing::internal::CaptureStdout();
    ClickFileMenuItem("Load Weights");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Loaded weights from weights.bin\n");
    EXPECT_EQ(Output(), trained);
    EXPECT_TRUE(Shows(Frame(), "Loaded weights from weights.bin"));
}

TEST_F(WeightsPanelTest, ARefusedLoadSaysWhyInTheTabAndOnTheConsoleAndChangesNothing) {
    // The text begins with "not " where the four characters "ONDW" are expected, so the refusal
    // comes from the start of the file.
    folder.Write("weights.bin", "not weights");
    const std::vector<double> before = Output();
    testing::internal::CaptureStderr();
    ClickFileMenuItem("Load Weights");
    const std::string line = "Weights not loaded: weights.bin: not a weights file (it does not start with \"ONDW\").";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line + "\n");
    EXPECT_TRUE(Shows(Frame(), line));
    EXPECT_EQ(Output(), before);
}

// A save copies the parameters between two steps of the running training;
// a load would change them under it, so it waits until the run ends.
TEST_F(WeightsPanelTest, WhileTrainingRunsSavingWorksAndLoadingIsOfferedOnlyAfterwards) {
    ParseDatasetText(kSmallDataset);
    // Enough epochs that the run is still going through all the clicks up to STOP.
    ui.settings.epochs = 100000;
    ClickInfoTab("Training");
    ClickInTab("Training", "▶ START TRAINING");
    ASSERT_TRUE(ui.trainer.Training());
    ClickInfoTab("Architecture");
    EXPECT_TRUE(Shows(Frame(), "Stop training to change the architecture or load weights."));

    testing::internal::CaptureStdout();
    // Saving comes first so that weights.bin exists: the missing "Loaded weights" line then cannot
    // be due to a missing file, and the load after the run has something to read.
    ClickFileMenuItem("Save Weights");
    ClickFileMenuItem("Load Weights");
    // The run prints its epochs meanwhile.
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(Shows(out, "Saved weights to weights.bin\n"));
    EXPECT_FALSE(Shows(out, "Loaded weights"));

    ClickInfoTab("Training");
    ClickInTab("Training", "⏹ STOP");
    // The click only asks the run to end; frames go on until it has, since loading is offered
    // again only then.
    FramesUntilIdle();
    ClickInfoTab("Architecture");
    // This is the tail of the hint checked above, and neither result line contains it.
    EXPECT_FALSE(Shows(Frame(), "load weights."));
    testing::internal::CaptureStdout();
    ClickFileMenuItem("Load Weights");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Loaded weights from weights.bin\n");
}

// The status line says it too: the Training tab shows no file result.
TEST_F(WeightsPanelTest, AtStartUpTheWeightsFileBesideTheArchitectureComesBackWhenItFits) {
    TrainOnce();
    const std::vector<double> trained = Output();
    ClickFileMenuItem("Save Weights");
    testing::internal::CaptureStdout();
    Restart();
    // The test writes no architecture.txt, so no "Loaded architecture" line is expected before
    // this one.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Loaded weights from weights.bin\n");
    EXPECT_EQ(Output(), trained);
    // The parameters now equal those in the file, so there is nothing left to save.
    EXPECT_FALSE(ui.trainedSinceWeightsKept);
    ClickInfoTab("Training");
    EXPECT_TRUE(Shows(Frame(), "Loaded weights from weights.bin"));
}

TEST_F(WeightsPanelTest, AtStartUpAWeightsFileOfAnotherNetworkIsRefusedWithTheReason) {
    ClickFileMenuItem("Save Weights");
    // Each entry is a layer's size and the indices of its source layers: 32 units fed by layer 0,
    // then 300 fed by layer 1.
    const std::vector<LayerStructure_t> other = {{kSmallContext * kSmallEmbed, {}}, {32, {0}}, {300, {1}}};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // The new studio must find this file at start-up. A failing ASSERT_TRUE inside the lambda
    // leaves only the lambda, so the checks below still run.
    Restart([&] { ASSERT_TRUE(NodeEditor::SaveArchitectureToFile(other, "architecture.txt")); });
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Loaded architecture from architecture.txt\n");
    // Stops at the colon, leaving the details of the mismatch that follow it unchecked.
    const std::string refusal = "Weights not loaded: weights.bin: the file is for another architecture: ";
    EXPECT_TRUE(Shows(testing::internal::GetCapturedStderr(), refusal));
    // The architecture is kept although its weights are refused. The size is asserted because the
    // next line indexes layer 1.
    ASSERT_EQ(ui.architecture.layers.size(), 3u);
    EXPECT_EQ(ui.architecture.layers[1].size, 32);
    ClickInfoTab("Training");
    EXPECT_TRUE(Shows(Frame(), refusal));
}

TEST_F(WeightsPanelTest, ARelativePathIsTakenBesideTheArchitectureFile) {
    struct Case {
        const char* arch;
        const char* weights;
        const char* path;
    };
    // The weights name replaces the last component of the architecture path, so "nets/arch.txt"
    // with "old/w.bin" gives "nets/old/w.bin"; an absolute weights path is taken as it is. No file
    // is touched here.
    const Case cases[] = {
        {"architecture.txt", "weights.bin", "weights.bin"},
        {"/data/nets/arch.txt", "trained.bin", "/data/nets/trained.bin"},
        {"nets/arch.txt", "old/w.bin", "nets/old/w.bin"},
        {"nets/arch.txt", "/tmp/w.bin", "/tmp/w.bin"},
    };
    for (const Case& c : cases) {
        std::strcpy(ui.architecture.filePath, c.arch);
        std::strcpy(ui.weights.filePath, c.weights);
        EXPECT_EQ(WeightsFilePath(), c.path) << c.arch << " + " << c.weights;
    }

    fs::create_directory(folder.path() / "nets");
    std::strcpy(ui.architecture.filePath, "nets/architecture.txt");
    // Emptied so that the typed text alone makes up the name.
    std::strcpy(ui.weights.filePath, "");
    ClickInTab("Architecture", "Weights File");
    Type("trained.bin");
    testing::internal::CaptureStdout();
    ClickFileMenuItem("Save Weights");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Saved weights to nets/trained.bin\n");
    EXPECT_TRUE(fs::exists(folder.path() / "nets" / "trained.bin"));
}

TEST_F(WeightsPanelTest, ExportOnnxWritesTheCurrentNetworkBesideTheArchitectureFile) {
    TrainOnce();
    // Comes before getWeights() so that the reference copy includes the step just trained.
    app->nn->syncToCPU();
    const std::vector<float> trained = app->nn->getWeights();
    testing::internal::CaptureStdout();
    ClickFileMenuItem("Export ONNX");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Exported ONNX model to model.onnx\n");
    EXPECT_TRUE(Shows(Frame(), "Exported ONNX model to model.onnx"));
    WeightsFile exported;
    // ImportOnnx returns the reason for a failure as text, so an empty string means that the model
    // was read.
    ASSERT_EQ(ImportOnnx((folder.path() / "model.onnx").string(), exported), "");
    EXPECT_EQ(exported.layers.size(), ui.architecture.layers.size());
    // Compared exactly, without a tolerance: export and import together must not alter a single
    // float.
    EXPECT_EQ(exported.weights, trained);

    // With no name there is nothing to place beside the architecture file, so the export is
    // refused and the reason goes to stderr and the tab.
    std::strcpy(ui.weights.onnxFilePath, "");
    testing::internal::CaptureStderr();
    ClickFileMenuItem("Export ONNX");
    const std::string line = "ONNX model not exported: the ONNX File field is empty.";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line + "\n");
    EXPECT_TRUE(Shows(Frame(), line));
}

}  // namespace
