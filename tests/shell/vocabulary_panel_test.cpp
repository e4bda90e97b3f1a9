// The user's own words in whole headless frames: the Dataset tab's count of
// the samples' words that are not in the vocabulary and its button that adds
// them, the sizes that follow, the refusal while the network is in use, the
// question before trained weights go, and vocabulary.txt at start-up; and the
// buttons that take added words out again, with the same refusals and question.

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
// "Hello" and "you" occur twice in the text but once here. The Russian words and the punctuation
// are missing because they are entries already. The order matters: the tokenizer's added words and
// the lines of the vocabulary file are both compared with it.
const std::vector<std::string> kEnglishWords = {"Hello", "there", "nice", "to", "see", "you", "How", "are"};

// One sample with `count` words that are no entry: more than the 37 free
// Output units of the default Vocab Size need a larger Output layer.
std::string DatasetOfWords(int count, std::vector<std::string>& words) {
    // The new words are appended to `words`, so callers pass an empty vector. A count of 3 gives
    // the reply "w0 w1 w2".
    std::string reply;
    for (int i = 0; i < count; ++i) {
        words.push_back("w" + std::to_string(i));
        reply += (i > 0 ? " " : "") + words.back();
    }
    return "[USER]Привет[AI]" + reply + "[EOS]\n";
}

// Reads in binary so that the comparison is byte for byte. A file that cannot be opened reads as
// empty text.
std::string FileText(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// Builds the expected content of the vocabulary file: a line feed follows each word, the last one
// too.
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
    static constexpr const char* kRemoveAll = "Remove all 8 added words";
    void ClickRemove(const std::string& label) {
        ClickInfoTab("Dataset");
        ClickInTab("Dataset", label.c_str());
    }
    // The eight words of kEnglishDataset added, then `dataset` parsed.
    void AddTheEnglishWordsThenParse(const std::string& dataset) {
        ParseDatasetText(kEnglishDataset);
        ClickAdd(8);
        ASSERT_EQ(tok->addedWords(), kEnglishWords);
        ParseDatasetText(dataset);
    }
};

// Samples that use some of the eight words and no other word outside the
// built-in entries.
const char* const kUsesAllButHowAndAre = "[USER]Hello there[AI]nice to see you[EOS]\n";
const char* const kUsesHelloAndYou = "[USER]Hello[AI]Приветик, you[EOS]\n";
const std::string kKeepsTheNetwork = "The other words keep their ids, and the network keeps what it learned.";

TEST_F(VocabularyPanelTest, ParsedOrLoadedTheDatasetTabCountsTheNewWordsAndAddsThemInOrder) {
    for (const bool fromFile : {false, true}) {
        SCOPED_TRACE(fromFile ? "Load Dataset from File" : "Parse from Text");
        // The first pass leaves a vocabulary file behind. Removing it during the restart gives the
        // second pass the built-in vocabulary again, so all eight words are new once more.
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
        // Only the first five of the eight words are named.
        EXPECT_TRUE(Shows(frame, "8 words not in the vocabulary: Hello, there, nice, to, see, \xE2\x80\xA6"));
        EXPECT_TRUE(Shows(frame, AddLabel(8)));

        testing::internal::CaptureStdout();
        ClickAdd(8);
        // The 263 built-in entries and 8 new ones make 271.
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
    EXPECT_EQ(ui.architecture.layers.back().size, 303);
    EXPECT_EQ(app->nn->feedForward({}).size(), 303u);
    int outputNodeSize = 0;
    for (const NodeEditor::Node& n : ui.architecture.graph.nodes)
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

// The marks around words are words of their own for every count the user
// meets: START's refusal, the Dataset tab's line and button, the words added
// and the added words the samples use.
TEST_F(VocabularyPanelTest, MarksAroundWordsAreWordsOfTheirOwnForStartAndAdd) {
    ParseDatasetText("[USER]Is it a dog?\"[AI]\"Graduate\"![EOS]\n");
    const std::vector<std::string> words = {"Is", "it", "a", "dog", "\"", "Graduate"};
    ClickInfoTab("Training");
    ClickInTab("Training", "▶ START TRAINING");
    EXPECT_FALSE(ui.trainer.Training());
    const std::string frame = Frame();
    EXPECT_TRUE(Shows(frame, "Not started: 6 words of the samples are not in the vocabulary"));
    EXPECT_TRUE(Shows(frame, "6 words not in the vocabulary: Is, it, a, dog, \", \xE2\x80\xA6"));

    testing::internal::CaptureStdout();
    ClickInTab("Training", AddLabel(6).c_str());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Added 6 words to the vocabulary: 269 entries\n");
    EXPECT_EQ(tok->addedWords(), words);
    EXPECT_EQ(FileText(VocabularyFile()), Lines(words));
    EXPECT_EQ(tok->textToTokens("dog?\""), (std::vector<int32_t>{266, 10, 267}));
    EXPECT_TRUE(ui.vocabulary.wordsNotInVocabulary.empty());
    EXPECT_TRUE(ui.vocabulary.unusedAddedWords.empty());
    ui.settings.epochs = 1;
    ClickInTab("Training", "▶ START TRAINING");
    EXPECT_NE(ui.trainer.Report().activity, Activity::Idle);
    FramesUntilIdle();
    EXPECT_EQ(ui.trainer.Report().epochsRun, 1);
}

// A file that kept marks on its words still loads, and its words are found
// whole where they stand, as longest match finds them.
TEST_F(VocabularyPanelTest, AVocabularyFileWithMarksOnItsWordsStillLoads) {
    Restart([&] { folder.Write(kVocabularyFileName, "dog?\"\n\"Graduate\n"); });
    EXPECT_EQ(tok->addedWords(), (std::vector<std::string>{"dog?\"", "\"Graduate"}));
    ParseDatasetText("[USER]dog?\"[AI]\"Graduate\"![EOS]\n");
    EXPECT_EQ(ui.vocabulary.wordsNotInVocabulary, std::vector<std::string>{"\""});
    EXPECT_TRUE(ui.vocabulary.unusedAddedWords.empty());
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
    // Eight words fit the 300 Output units, so the layer sizes still match the saved file. Only
    // the number of entries, 263 against 271, can make the load fail.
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
    // A folder of the same name keeps the file from being written.
    fs::create_directory(VocabularyFile());
    ParseDatasetText(kEnglishDataset);
    testing::internal::CaptureStderr();
    ClickAdd(8);
    const std::string reason =
        "Words not added: cannot write \"vocabulary.txt\": it is a folder, so it is not replaced.";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), reason + "\n");
    EXPECT_TRUE(Shows(Frame(), reason));
    // A failed write must not leave the words in memory alone: the next start would not know them.
    EXPECT_EQ(tok->size(), BUILT_IN_ENTRIES);
    EXPECT_TRUE(Shows(Frame(), AddLabel(8))) << "the words are still offered";
}

TEST_F(VocabularyPanelTest, ARefusedVocabularyFileIsReportedLeftAsItIsAndTheBuiltInVocabularyUsed) {
    // The first line is valid, but the second is a lone lead byte without its continuation byte.
    // The file is refused as a whole, so "Hello" is not taken from it either.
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
    // Byte for byte the same file, so neither the start-up nor the click rewrote it.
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

// The unused words are not the last ones: the used words after them move
// down, and the network whose outputs meant the old ids is built again.
TEST_F(VocabularyPanelTest, RemovingTheWordsNoLoadedSampleUsesGivesTheWordsAfterThemNewIds) {
    AddTheEnglishWordsThenParse(kUsesHelloAndYou);
    ClickInfoTab("Dataset");
    const std::string frame = Frame();
    EXPECT_TRUE(Shows(frame, "8 words added to the 263 built-in entries, kept in vocabulary.txt"));
    EXPECT_TRUE(Shows(frame, kRemoveAll));
    EXPECT_TRUE(Shows(frame, kKeepsTheNetwork));
    const std::string removeUnused = "Remove the 6 added words that no loaded sample uses";
    EXPECT_TRUE(Shows(frame, removeUnused));
    EXPECT_TRUE(
        Shows(frame, "The 1 added word after them takes a new id, so the network is rebuilt with fresh weights."));

    const int32_t builds = ui.networkBuilds;
    testing::internal::CaptureStdout();
    ClickRemove(removeUnused);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Removed 6 words from the vocabulary: 265 entries; the words after them took new ids, so the network "
              "was rebuilt\n");
    EXPECT_EQ(tok->addedWords(), (std::vector<std::string>{"Hello", "you"}));
    EXPECT_EQ(tok->textToTokens("Hello you"), (std::vector<int32_t>{263, 4, 264}));
    EXPECT_EQ(tok->getWord(265), "");
    EXPECT_EQ(FileText(VocabularyFile()), "Hello\nyou\n");
    EXPECT_EQ(ui.networkBuilds, builds + 1);
    // The Output layer and the table keep their sizes: fewer words than units is fine.
    EXPECT_EQ(ui.architecture.layers.back().size, 300);
    EXPECT_EQ(ui.settings.UI_VOCAB, 300);
    EXPECT_EQ(emb->matrix.size(), 300u);
    const std::string after = Frame();
    EXPECT_TRUE(Shows(after, "Remove all 2 added words"));
    EXPECT_FALSE(Shows(after, "that no loaded sample uses"));

    Restart();
    EXPECT_EQ(tok->addedWords(), (std::vector<std::string>{"Hello", "you"}));
}

// After training: removing the last words keeps the network and asks
// nothing; removing words before others asks first, and Cancel keeps all.
TEST_F(VocabularyPanelTest, AfterTrainingRemovingAsksFirstOnlyWhenWordsTakeNewIds) {
    ParseDatasetText(kSmallDataset);
    TrainOneEpoch();
    AddTheEnglishWordsThenParse(kUsesAllButHowAndAre);
    ASSERT_TRUE(ui.trainedSinceWeightsKept);
    const std::vector<double> trained = app->nn->feedForward({});
    ClickInfoTab("Dataset");
    EXPECT_TRUE(Shows(Frame(), kKeepsTheNetwork));
    ClickRemove("Remove the 2 added words that no loaded sample uses");
    EXPECT_FALSE(Shows(Frame(), "Discard Weights"));
    EXPECT_EQ(tok->addedWords(), (std::vector<std::string>{"Hello", "there", "nice", "to", "see", "you"}));
    EXPECT_EQ(app->nn->feedForward({}), trained);
    EXPECT_TRUE(ui.trainedSinceWeightsKept);

    ParseDatasetText(kUsesHelloAndYou);
    const std::string removeUnused = "Remove the 4 added words that no loaded sample uses";
    ClickRemove(removeUnused);
    EXPECT_TRUE(Shows(Frame(),
                      "Removing the words gives the added words after them new ids, so it builds a new "
                      "network."));
    ClickInConfirmation("Cancel");
    Frame();
    EXPECT_EQ(tok->size(), 269);
    EXPECT_EQ(FileText(VocabularyFile()), "Hello\nthere\nnice\nto\nsee\nyou\n");
    EXPECT_EQ(app->nn->feedForward({}), trained);

    ClickRemove(removeUnused);
    Frame();
    ClickInConfirmation("Discard Weights");
    Frame();
    EXPECT_EQ(tok->addedWords(), (std::vector<std::string>{"Hello", "you"}));
    EXPECT_EQ(tok->textToTokens("you"), std::vector<int32_t>{264});
    EXPECT_NE(app->nn->feedForward({}), trained);
    EXPECT_FALSE(ui.trainedSinceWeightsKept);
}

// Removing every added word moves no word that stays: the network keeps what
// it learned, and the samples' words are offered for adding again.
TEST_F(VocabularyPanelTest, RemovingAllAddedWordsKeepsTheNetworkAndOffersTheSamplesWordsAgain) {
    ParseDatasetText(kSmallDataset);
    TrainOneEpoch();
    AddTheEnglishWordsThenParse(kUsesHelloAndYou);
    const std::vector<double> trained = app->nn->feedForward({});
    ClickRemove(kRemoveAll);
    EXPECT_FALSE(Shows(Frame(), "Discard Weights"));
    EXPECT_EQ(tok->size(), BUILT_IN_ENTRIES);
    EXPECT_EQ(FileText(VocabularyFile()), "");
    EXPECT_EQ(app->nn->feedForward({}), trained);
    EXPECT_TRUE(Shows(ui.statusNotice.text, "Removed 8 words from the vocabulary: 263 entries"));
    const std::string frame = Frame();
    EXPECT_FALSE(Shows(frame, "added to the 263 built-in entries"));
    EXPECT_TRUE(Shows(frame, AddLabel(2)));
    ClickAdd(2);
    EXPECT_EQ(tok->addedWords(), (std::vector<std::string>{"Hello", "you"}));
}

TEST_F(VocabularyPanelTest, WhileTrainingRunsRemovingIsRefusedWithTheReason) {
    AddTheEnglishWordsThenParse(kUsesHelloAndYou);
    ui.settings.epochs = 100000;
    StartWorker(*app, Activity::Training);
    ASSERT_TRUE(ui.trainer.Training());
    ClickInfoTab("Dataset");
    EXPECT_TRUE(Shows(Frame(), "Stop training to remove words: the network reads the vocabulary."));
    ClickRemove(kRemoveAll);
    ClickRemove("Remove the 6 added words that no loaded sample uses");
    EXPECT_EQ(tok->addedWords(), kEnglishWords);
    EXPECT_EQ(FileText(VocabularyFile()), Lines(kEnglishWords));

    ClickInfoTab("Training");
    ClickInTab("Training", "⏹ STOP");
    FramesUntilIdle();
    ClickRemove(kRemoveAll);
    EXPECT_EQ(tok->size(), BUILT_IN_ENTRIES);
}

TEST_F(VocabularyPanelTest, WordsThatCannotBeWrittenAreNotRemoved) {
    AddTheEnglishWordsThenParse(kUsesHelloAndYou);
    fs::remove(VocabularyFile());
    fs::create_directory(VocabularyFile());
    const int32_t builds = ui.networkBuilds;
    testing::internal::CaptureStderr();
    ClickRemove("Remove the 6 added words that no loaded sample uses");
    const std::string reason =
        "Words not removed: cannot write \"vocabulary.txt\": it is a folder, so it is not replaced.";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), reason + "\n");
    EXPECT_TRUE(Shows(Frame(), reason));
    EXPECT_EQ(tok->addedWords(), kEnglishWords);
    EXPECT_EQ(ui.networkBuilds, builds);
}

// A reply's token steps name words by id: those that removing changed are
// dropped, and the reply is drawn from its text; user lines are checked again.
TEST_F(VocabularyPanelTest, AfterRemovingChatsNoLongerShowWordsByTheirOldIds) {
    AddTheEnglishWordsThenParse(kUsesHelloAndYou);
    ChatMessage line{"USER", "Hello there", {}};
    ChatMessage oldIds{"AI", "Приветик you", {}};
    oldIds.tokens = {{{6, 0.9}, {}}, {{4, 0.9}, {}}, {{268, 0.5}, {{268, 0.5}, {6, 0.1}}}};
    ChatMessage builtInIds{"AI", "Приветик", {}};
    builtInIds.tokens = {{{6, 0.9}, {{6, 0.9}, {11, 0.1}}}};
    ui.chat.chats[0].messages = {line, oldIds, builtInIds};
    ClickRemove("Remove the 6 added words that no loaded sample uses");
    const std::vector<ChatMessage>& messages = ui.chat.chats[0].messages;
    EXPECT_EQ(messages[0].unknownWords, std::vector<std::string>{"there"});
    EXPECT_TRUE(messages[1].tokens.empty());
    EXPECT_EQ(messages[2].tokens.size(), 1u);
    ui.chat.tintReplies = true;
    const std::string frame = Frame();
    EXPECT_TRUE(Shows(frame, "Приветик you"));
}

}  // namespace
