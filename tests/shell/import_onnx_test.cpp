// File > "Import ONNX" through whole headless frames: the model becomes the
// network, the layer list, the graph and the report; a model that cannot be
// imported, or a declined question, changes nothing.

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "editor/model/graph.h"
#include "formats/onnx_model.h"
#include "formats/weights_file.h"
#include "tests/shell/file_menu.h"
#include "tests/shell/studio_fixture.h"

namespace fs = std::filesystem;

namespace {

const char* const kQuestion = "Discard trained weights?";
const char* const kChatLine = "Привет";

class ImportOnnxTest : public StudioTest {
protected:
    void SetUp() override {
        StudioTest::SetUp();
        ClickInfoTab("Architecture");
    }

    void ClickFileMenuItem(const char* item) { ::ClickFileMenuItem(*driver, *app, item); }
    void ClickInQuestion(const char* label) {
        ImGuiWindow* question = ImGui::FindWindowByName(kQuestion);
        ASSERT_NE(question, nullptr) << "no question";
        driver->Click(*app, question, UiDriver::Id(question->ID, label));
    }

    std::vector<double> Output() {
        return app->nn->feedForward({{0, std::vector<double>(kSmallContext * kSmallEmbed, 0.3)}});
    }
    std::string LastReply() const { return ui.chat.chats[0].messages.back().content; }
    static std::string FileText(const char* path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    static std::vector<LayerStructure_t> Chain(int input, int hidden) {
        return {{input, {}}, {hidden, {0}}, {300, {1}}};
    }
    // A model reading the input layer's values, with parameters that no
    // network starts with.
    void WriteValuesModel(const std::vector<LayerStructure_t>& layers) {
        size_t weights = 0, biases = 0;
        for (size_t i = 1; i < layers.size(); ++i) {
            weights += static_cast<size_t>(layers[i].size) * static_cast<size_t>(layers[i - 1].size);
            biases += static_cast<size_t>(layers[i].size);
        }
        std::vector<float> w(weights), b(biases);
        for (size_t i = 0; i < w.size(); ++i) w[i] = 0.05f * std::sin(0.7f * static_cast<float>(i));
        for (size_t i = 0; i < b.size(); ++i) b[i] = 0.01f * std::cos(0.3f * static_cast<float>(i));
        ASSERT_EQ(ExportOnnx(layers, w, b, (folder.path() / "model.onnx").string()), "");
    }
    // The studio's network as a model reading token ids in the vocabulary of `words`.
    void WriteTokenModel(const Tokenizer& words) {
        ASSERT_EQ(ExportOnnx(Network(*app), TokenInputOf(words, *emb, ui.settings.UI_CONTEXT),
                             (folder.path() / "model.onnx").string()),
                  "");
    }
    static std::vector<int32_t> NodeSizes() {
        std::vector<int32_t> sizes;
        for (const NodeEditor::Node& n : ui.architecture.graph.nodes) sizes.push_back(n.layerSize);
        return sizes;
    }
};

// A learned network goes out as a model and comes back in place of another
// network: its layer list, graph, report, outputs and replies are back, and
// the architecture file keeps the other network.
TEST_F(ImportOnnxTest, TheModelBecomesTheNetworkWithItsGraphReportAndReplies) {
    StartUntilLearnedRun(kSmallDataset);
    FramesUntilIdle();
    SendChatLine(kChatLine);
    const std::string learnedReply = LastReply();
    ASSERT_NE(learnedReply, "");
    const std::vector<double> learned = Output();
    const std::vector<LayerStructure_t> learnedLayers = ui.architecture.layers;
    const std::vector<int32_t> learnedNodes = NodeSizes();
    ClickInfoTab("Architecture");
    ClickInTab("Architecture", "Refresh");
    const std::string learnedReport = ui.architecture.text;
    ClickFileMenuItem("Export ONNX");

    const std::vector<LayerStructure_t> other = Chain(kSmallContext * kSmallEmbed, 24);
    ASSERT_TRUE(NodeEditor::SaveArchitectureToFile(other, "architecture.txt"));
    ClickFileMenuItem("Load Arch");
    ASSERT_EQ(ui.architecture.layers[1].size, 24);
    const std::string layout = FileText("architecture.layout.txt");
    ASSERT_NE(Output(), learned);

    testing::internal::CaptureStdout();
    ClickFileMenuItem("Import ONNX");
    const std::string done = "Imported ONNX model from model.onnx; its architecture is not saved in architecture.txt";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), done + "\n");
    EXPECT_TRUE(Shows(Frame(), done));
    EXPECT_EQ(LayerListDifference(ui.architecture.layers, learnedLayers), "");
    EXPECT_EQ(NodeSizes(), learnedNodes);
    EXPECT_EQ(ui.architecture.text, learnedReport);
    EXPECT_EQ(Output(), learned);
    SendChatLine(kChatLine);
    EXPECT_EQ(LastReply(), learnedReply);
    EXPECT_FALSE(ui.trainedSinceWeightsKept) << "the model keeps what the network holds";
    std::vector<LayerStructure_t> inFile;
    ASSERT_EQ(NodeEditor::ReadArchitectureFile(inFile, "architecture.txt"), "");
    EXPECT_EQ(LayerListDifference(inFile, other), "");
    // A node moved now is no layout of the file's architecture.
    ui.architecture.graph.nodes[1].pos.y += 50;
    Frame();
    EXPECT_EQ(FileText("architecture.layout.txt"), layout);
}

// Refused before the question about the trained weights could be asked: the
// network, the graph and the report stay, and the reason is shown and printed.
TEST_F(ImportOnnxTest, AModelThatCannotBeImportedIsRefusedBeforeAnyQuestionAndChangesNothing) {
    const std::vector<LayerStructure_t> narrowInput = Chain(kSmallContext * kSmallEmbed / 2, 24);
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::string reason;  // what the line says after "ONNX model not imported: "
    };
    const Case cases[] = {
        {"not a model", [this] { folder.Write("model.onnx", "not a model"); }, "model.onnx: "},
        {"no file", [] { fs::remove("model.onnx"); }, "model.onnx: "},
        {"an empty field", [] { ui.weights.onnxFilePath[0] = '\0'; }, "the ONNX File field is empty."},
        {"an input layer the window does not fill", [&] { WriteValuesModel(narrowInput); },
         "model.onnx: " + NodeEditor::OutputFromInputFault(narrowInput, ui.settings).text + "."},
    };
    ui.trainedSinceWeightsKept = true;
    const std::vector<LayerStructure_t> layers = ui.architecture.layers;
    const std::vector<double> before = Output();
    const std::string report = ui.architecture.text;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::strcpy(ui.weights.onnxFilePath, "model.onnx");
        c.prepare();
        testing::internal::CaptureStderr();
        ClickFileMenuItem("Import ONNX");
        const std::string line = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(Shows(line, "ONNX model not imported: " + c.reason));
        const std::string frame = Frame();
        EXPECT_TRUE(Shows(frame, line.substr(0, line.size() - 1)));
        EXPECT_FALSE(Shows(frame, kQuestion));
        EXPECT_EQ(LayerListDifference(ui.architecture.layers, layers), "");
        EXPECT_EQ(NodeSizes(), (std::vector<int32_t>{kSmallContext * kSmallEmbed, 512, 300}));
        EXPECT_EQ(ui.architecture.text, report);
        EXPECT_EQ(Output(), before);
        EXPECT_TRUE(ui.trainedSinceWeightsKept);
        EXPECT_FALSE(ui.architecture.modelToImport.has_value());
    }
}

// As `ondari-bench import` does, the refusal says how to get the model's
// words; the studio reads its vocabulary at start-up.
TEST_F(ImportOnnxTest, AModelOfOtherWordsIsRefusedWithWhatToDoAboutThem) {
    const std::string refused = "ONNX model not imported: model.onnx: its vocabulary is not the one in use: ";
    {
        SCOPED_TRACE("a model with a word of its own");
        WriteTokenModel(Tokenizer({"zebra"}));
        testing::internal::CaptureStderr();
        ClickFileMenuItem("Import ONNX");
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  refused +
                      "the weights are for a vocabulary of 264 entries, the vocabulary in use has 263. To use it, "
                      "write its 1 added word to \"vocabulary.txt\" with \"build/ondari-bench import --onnx "
                      "model.onnx --out imported-weights.bin --vocabulary-out vocabulary.txt\", start the studio "
                      "again and import it then.\n");
    }
    {
        SCOPED_TRACE("a studio with words of its own");
        Restart([this] { folder.Write("vocabulary.txt", "zebra\nokapi\n"); });
        ASSERT_EQ(tok->size(), 265);
        WriteTokenModel(Tokenizer());
        const std::vector<double> before = Output();
        testing::internal::CaptureStderr();
        ClickFileMenuItem("Import ONNX");
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  refused +
                      "the weights are for a vocabulary of 263 entries, the vocabulary in use has 265. The model "
                      "knows the built-in words alone: remove the 2 added words (the Dataset tab's button) and "
                      "import it again.\n");
        EXPECT_EQ(Output(), before);
    }
}

// The menu item is off while a run uses the network, and the tab says why.
// Afterwards the network holds training that no file keeps, so the import
// asks first: "Cancel" keeps everything, "Discard Weights" imports.
TEST_F(ImportOnnxTest, WhileTrainingItIsOffAndAfterwardsItAsksBeforeDiscardingTheTraining) {
    const std::vector<LayerStructure_t> model = Chain(kSmallContext * kSmallEmbed, 24);
    WriteValuesModel(model);
    ParseDatasetText(kSmallDataset);
    ui.settings.epochs = 100000;
    ClickInfoTab("Training");
    ClickInTab("Training", "▶ START TRAINING");
    ASSERT_TRUE(ui.trainer.Training());
    ClickInfoTab("Architecture");
    testing::internal::CaptureStdout();
    ClickFileMenuItem("Import ONNX");
    EXPECT_FALSE(Shows(testing::internal::GetCapturedStdout(), "Imported"));
    Press(ImGuiKey_Escape);  // an item that is off leaves its menu open
    EXPECT_TRUE(Shows(Frame(), "Stop training to change the architecture or load weights."));
    EXPECT_EQ(ui.architecture.layers[1].size, 512);

    ClickInfoTab("Training");
    ClickInTab("Training", "⏹ STOP");
    FramesUntilIdle();
    ClickInfoTab("Architecture");
    ASSERT_TRUE(ui.trainedSinceWeightsKept);
    const std::vector<double> trained = Output();
    ClickFileMenuItem("Import ONNX");
    Frame();
    const std::string asked = Frame();
    EXPECT_TRUE(Shows(asked, kQuestion));
    EXPECT_TRUE(Shows(asked, "\"Import ONNX\" builds a new network from the model."));
    ASSERT_NO_FATAL_FAILURE(ClickInQuestion("Cancel"));
    Frame();
    EXPECT_FALSE(Shows(Frame(), kQuestion));
    EXPECT_EQ(ui.architecture.layers[1].size, 512);
    EXPECT_EQ(Output(), trained);
    EXPECT_FALSE(ui.architecture.modelToImport.has_value()) << "the declined model is still held";

    ClickFileMenuItem("Import ONNX");
    Frame();
    testing::internal::CaptureStdout();
    ASSERT_NO_FATAL_FAILURE(ClickInQuestion("Discard Weights"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Imported ONNX model from model.onnx; its architecture is not saved in architecture.txt\n");
    EXPECT_EQ(LayerListDifference(ui.architecture.layers, model), "");
    EXPECT_EQ(NodeSizes(), (std::vector<int32_t>{kSmallContext * kSmallEmbed, 24, 300}));
    EXPECT_FALSE(ui.trainedSinceWeightsKept);
}

// Of the architecture that the file holds, the model keeps the node layout
// kept beside the file, and nothing says that it is unsaved.
TEST_F(ImportOnnxTest, AModelOfTheFilesArchitectureKeepsItsLayout) {
    ui.architecture.graph.nodes[1].pos =
        ImVec2(ui.architecture.graph.nodes[1].pos.x + 40, ui.architecture.graph.nodes[1].pos.y + 90);
    ClickFileMenuItem("Apply & Save Arch");
    const std::vector<ImVec2> arranged = NodeEditor::NodePositions(ui.architecture.graph);
    WriteValuesModel(ui.architecture.layers);
    testing::internal::CaptureStdout();
    ClickFileMenuItem("Import ONNX");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Imported ONNX model from model.onnx\n");
    EXPECT_TRUE(NodeEditor::SamePositions(NodeEditor::NodePositions(ui.architecture.graph), arranged));
}

}  // namespace
