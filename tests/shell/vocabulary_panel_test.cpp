// The user's own words in whole headless frames: the Dataset tab's count of
// the samples' words that are not in the vocabulary and its button that adds
// them, the sizes that follow, the refusal while the network is in use, the
// question before trained weights go, and vocabulary.txt at start-up.

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data/vocabulary.h"
#include "shell/vocabulary_panel.h"
#include "shell/worker.h"
#include "tests/shell/file_menu.h"
#include "tests/shell/studio_fixture.h"

namespace fs = std::filesystem;

namespace {

// Seven words that are no entry, in order of first appearance; "Hello" twice.
const char* const kEnglishDataset =
    "[USER]Hello there[AI]Hello, nice to see you![EOS]\n"
    "[USER]How are you?[AI]Приветик! Как дела?[EOS]\n";
const std::vector<std::string> kEnglishWords = {"Hello", "there", "nice", "to", "see", "you", "How", "are"};

// One sample with `count` words that are no entry: more than the 37 free
// Output units of the default Vocab Size need a larger Output layer.
std::string DatasetOfWords(int count, std::vector<std::string>& words) {
    std::string reply;
    for (int i = 0; i < count; ++i) {
        words.push_back("w" + std::to_string(i));
        reply += (i > 0 ? " " : "") + words.back();
    }
    return "[USER]Привет[AI]" + reply + "[EOS]\n";
}

std::string FileText(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

std::string Lines(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) text += word + "\n";
    return text;
}

class VocabularyPanelTest : public StudioTest {
protected:
    static std::string AddLabel(size_t count) { return "Add " + std::to_string(count) + " words to the vocabulary"; }
    void ClickAdd(size_t count) {
        ClickInfoTab("Dataset");
        ClickInTab("Dataset", AddLabel(count).c_str());
    }
    static ImGuiWindow* Confirmation() { return ImGui::FindWindowByName("Discard trained weights?"); }
    void ClickInConfirmation(const char* button) {
        ImGuiWindow* popup = Confirmation();
        ASSERT_NE(popup, nullptr);
        driver->Click(*app, popup, UiDriver::Id(popup->ID, button));
    }
    void TrainOneEpoch() {
        ui.settings.epochs = 1;
        ClickInfoTab("Training");
        ClickInTab("Training", "▶ START TRAINING");
        FramesUntilIdle();
    }
    fs::path VocabularyFile() const { return folder.path() / kVocabularyFileName; }
};

TEST_F(VocabularyPanelTest, ParsedOrLoadedTheDatasetTabCountsTheNewWordsAndAddsThemInOrder) {
    for (const bool fromFile : {false, true}) {
        SCOPED_TRACE(fromFile ? "Load Dataset from File" : "Parse from Text");
        Restart([&] { fs::remove(VocabularyFile()); });
        if (fromFile) {
            folder.Write("dataset.txt", kEnglishDataset);
            ClickInfoTab("Training");
            ClickInTab("Training", "Load Dataset from File");
        } else {
            ParseDatasetText(kEnglishDataset);
        }
        ClickInfoTab("Dataset");
        const std::string frame = Frame();
        EXPECT_TRUE(Shows(frame, "8 words not in the vocabulary: Hello, there, nice, to, see, \xE2\x80\xA6"));
        EXPECT_TRUE(Shows(frame, AddLabel(8)));

        testing::internal::CaptureStdout();
        ClickAdd(8);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Added 8 words to the vocabulary: 271 entries\n");
        EXPECT_EQ(tok->addedWords(), kEnglishWords);
        EXPECT_EQ(FileText(VocabularyFile()), Lines(kEnglishWords));
        EXPECT_FALSE(Shows(Frame(), "not in the vocabulary:"));
        // Within the 300 units there are, nothing else grows.
        EXPECT_EQ(ui.settings.UI_VOCAB, 300);
        EXPECT_EQ(emb->matrix.size(), 300u);
    }
}

TEST_F(VocabularyPanelTest, MoreWordsThanVocabSizeRaiseItTheOutputLayerAndTheEmbeddingTable) {
    const Embedder before = *emb;
    std::vector<std::string> words;
    ParseDatasetText(DatasetOfWords(40, words));
    ClickAdd(40);
    EXPECT_EQ(tok->size(), 303);
    EXPECT_EQ(ui.settings.UI_VOCAB, 303);
    EXPECT_EQ(ui.layers.back().size, 303);
    EXPECT_EQ(app->nn->feedForward({}).size(), 303u);
    int outputNodeSize = 0;
    for (const NodeEditor::Node& n : ui.graph.nodes)
        if (n.type == NodeEditor::NodeType::Output) outputNodeSize = n.layerSize;
    EXPECT_EQ(outputNodeSize, 303);
    ASSERT_EQ(emb->matrix.size(), 303u);
    EXPECT_TRUE(std::equal(before.matrix.begin(), before.matrix.end(), emb->matrix.begin())) << "rows 0 to 299 changed";

    // The next start takes the words and the sizes from the file.
    Restart();
    EXPECT_EQ(tok->addedWords(), words);
    EXPECT_EQ(ui.settings.UI_VOCAB, 303);
    EXPECT_EQ(app->nn->feedForward({}).size(), 303u);
}

// START would train without the words: it says so and offers them.
TEST_F(VocabularyPanelTest, StartRefusesSamplesWithWordsNotInTheVocabularyAndOffersToAddThem) {
    ParseDatasetText(kEnglishDataset);
    ClickInfoTab("Training");
    ClickInTab("Training", "▶ START TRAINING");
    EXPECT_FALSE(ui.trainer.Training());
    const std::string refusal =
        "Not started: 8 words of the samples are not in the vocabulary, and training would leave them out.";
    const std::string frame = Frame();
    EXPECT_TRUE(Shows(frame, refusal));
    EXPECT_TRUE(ui.statusNotice.failed);
    EXPECT_TRUE(Shows(frame, "8 words not in the vocabulary: Hello, there, nice, to, see, \xE2\x80\xA6"));
    ClickInTab("Training", AddLabel(8).c_str());
    EXPECT_EQ(tok->addedWords(), kEnglishWords);
    EXPECT_FALSE(Shows(Frame(), refusal));
    ui.settings.epochs = 1;
    ClickInTab("Training", "▶ START TRAINING");
    EXPECT_NE(ui.trainer.Report().activity, Activity::Idle);
    FramesUntilIdle();
    EXPECT_EQ(ui.trainer.Report().epochsRun, 1);
}

// Only a run started before the words were parsed could hold them; the
// tokenizer stays as it is all the same.
TEST_F(VocabularyPanelTest, WhileTrainingRunsAddingIsRefusedWithTheReason) {
    ParseDatasetText(kEnglishDataset);
    ui.settings.epochs = 100000;
    StartWorker(*app, Activity::Training);
    ASSERT_TRUE(ui.trainer.Training());
    ClickInfoTab("Dataset");
    EXPECT_TRUE(Shows(Frame(), "Stop training to add words: the network reads the vocabulary."));
    ClickAdd(8);
    EXPECT_EQ(tok->size(), BUILT_IN_ENTRIES);
    EXPECT_FALSE(fs::exists(VocabularyFile()));

    ClickInfoTab("Training");
    ClickInTab("Training", "⏹ STOP");
    FramesUntilIdle();
    ClickAdd(8);
    EXPECT_EQ(tok->addedWords(), kEnglishWords);
}

// Words that fit the Output layer keep the network, and what it learned;
// more words rebuild it, so the user is asked first, as "Apply" asks.
TEST_F(VocabularyPanelTest, AfterTrainingAddingAsksFirstOnlyWhenTheOutputLayerGrows) {
    ParseDatasetText(kSmallDataset);
    TrainOneEpoch();
    ParseDatasetText(kEnglishDataset);
    const std::vector<double> trained = app->nn->feedForward({});
    ClickAdd(8);
    EXPECT_FALSE(Shows(Frame(), "Discard Weights"));
    EXPECT_EQ(tok->size(), 271);
    EXPECT_EQ(app->nn->feedForward({}), trained);

    std::vector<std::string> words;
    ParseDatasetText(DatasetOfWords(40, words));
    ClickAdd(40);
    const std::string asked = Frame();
    EXPECT_TRUE(Shows(asked, "Adding the words builds a new network with an Output unit for each of them."));
    ClickInConfirmation("Cancel");
    Frame();
    EXPECT_EQ(tok->size(), 271);
    EXPECT_FALSE(Shows(FileText(VocabularyFile()), "w0"));

    ClickAdd(40);
    Frame();
    ClickInConfirmation("Discard Weights");
    Frame();
    EXPECT_EQ(tok->size(), 311);
    EXPECT_EQ(app->nn->feedForward({}).size(), 311u);
}

TEST_F(VocabularyPanelTest, WeightsOfAnotherVocabularyAreNotLoaded) {
    ClickInfoTab("Architecture");
    ClickFileMenuItem(*driver, *app, "Save Weights");
    ParseDatasetText(kEnglishDataset);
    ClickAdd(8);
    const std::vector<double> before = app->nn->feedForward({});
    testing::internal::CaptureStderr();
    ClickFileMenuItem(*driver, *app, "Load Weights");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Weights not loaded: weights.bin: the weights are for a vocabulary of 263 entries, the vocabulary in "
              "use has 271.\n");
    EXPECT_EQ(app->nn->feedForward({}), before);

    // Saved with the words, they load again.
    ClickFileMenuItem(*driver, *app, "Save Weights");
    testing::internal::CaptureStdout();
    ClickFileMenuItem(*driver, *app, "Load Weights");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Loaded weights from weights.bin\n");
}

TEST_F(VocabularyPanelTest, WordsThatCannotBeWrittenAreNotAdded) {
    fs::create_directory(VocabularyFile());
    ParseDatasetText(kEnglishDataset);
    testing::internal::CaptureStderr();
    ClickAdd(8);
    const std::string reason =
        "Words not added: cannot write \"vocabulary.txt\": it is a folder, so it is not replaced.";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), reason + "\n");
    EXPECT_TRUE(Shows(Frame(), reason));
    EXPECT_EQ(tok->size(), BUILT_IN_ENTRIES);
    EXPECT_TRUE(Shows(Frame(), AddLabel(8))) << "the words are still offered";
}

TEST_F(VocabularyPanelTest, ARefusedVocabularyFileIsReportedLeftAsItIsAndTheBuiltInVocabularyUsed) {
    const std::string refused = "Hello\n\xD0\n";
    testing::internal::CaptureStderr();
    Restart([&] { folder.Write(kVocabularyFileName, refused); });
    const std::string reason =
        "Vocabulary not loaded: \"vocabulary.txt\": line 2 is not valid UTF-8. The built-in vocabulary is used, and "
        "the file is left as it is.";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), reason + "\n");
    EXPECT_EQ(tok->size(), BUILT_IN_ENTRIES);
    ParseDatasetText(kEnglishDataset);
    ClickInfoTab("Dataset");
    EXPECT_TRUE(Shows(Frame(), reason));
    // Adding would replace the file the user still has to mend.
    ClickAdd(8);
    EXPECT_EQ(tok->size(), BUILT_IN_ENTRIES);
    EXPECT_EQ(FileText(VocabularyFile()), refused);
}

// A window of 4096 x 240 values gives a hidden layer of 1.9 GiB, which
// lavapipe's heap of 2 GiB still holds beside an Output layer of 300; the
// words' Output layer of 70263 (144 MiB) does not fit beside it: the tab says
// why there is no network.
TEST_F(VocabularyPanelTest, AVocabularyTheDeviceCannotHoldIsNamedInTheArchitectureTab) {
    constexpr int kAdded = 70000;
    std::string lines;
    for (int i = 0; i < kAdded; ++i) lines += "w" + std::to_string(i) + "\n";
    ui.settings.UI_CONTEXT = 4096;
    ui.settings.UI_EMBED = 240;
    testing::internal::CaptureStderr();
    Restart([&] { folder.Write(kVocabularyFileName, lines); });
    const std::string console = testing::internal::GetCapturedStderr();
    EXPECT_EQ(console.rfind("ERROR: Cannot build the default network: The Vulkan device cannot hold this network: ", 0),
              0u)
        << console;
    EXPECT_EQ(console.find("failed too"), std::string::npos) << "the one list's reason twice: " << console;
    EXPECT_EQ(app->nn, nullptr);

    ClickInfoTab("Architecture");
    const std::string frame = Frame();
    EXPECT_TRUE(Shows(frame, "Could not build the default network: The Vulkan device cannot hold this network: "));
    EXPECT_TRUE(Shows(frame,
                      "Its Output layer has a unit for each of the vocabulary's 70263 entries, 70000 of them "
                      "the words of \"vocabulary.txt\"."));
    EXPECT_TRUE(
        Shows(frame, "There is no network until an architecture that the device can hold is applied or loaded."));
    EXPECT_TRUE(Shows(frame, "One training step of the applied network: not measured: there is no network"));
    EXPECT_FALSE(Shows(Frame(), "being measured"));
}

}  // namespace
