// Whole studio frames without a window: start-up state, status line,
// Training and Dataset tabs, chat panel.

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/shell/studio_fixture.h"

namespace {

// Runs whole studio frames against the global `ui` state and checks the text a frame draws, the
// fields it leaves behind and the lines it prints. Tests prepare that state by writing `ui` fields
// directly or by clicking and typing in the widgets, then search the text that Frame() returns. A
// tab is brought forward with ClickInfoTab before its controls are clicked, and a value written
// directly is acted on by the frame that follows. The start-up test stands apart: it builds its
// own App inside a child process, because the code it calls ends the process. This helper supplies
// n identical samples for checks where just their count matters.
std::vector<TrainingSample> Samples(size_t n) { return std::vector<TrainingSample>(n, TrainingSample{"a", "b"}); }

class DefaultSizeStudioTest : public StudioTest {
protected:
    // Replaces the base SetUp without calling it, so the studio starts at context 512 and
    // embedding 128. The input layer follows from these: 512 * 128 = 65536, the size expected of
    // layer 0 and of graph node 0.
    void SetUp() override { Start(512, 128); }
};

TEST_F(DefaultSizeStudioTest, StartsWithTheDefaultArchitectureOneChatAndAnIdleStatusLine) {
    // Fatal on purpose: the lines below index three layers and would read past the end of a
    // shorter list.
    ASSERT_EQ(ui.architecture.layers.size(), 3u);
    EXPECT_EQ(ui.architecture.layers[0].size, 65536);
    EXPECT_TRUE(ui.architecture.layers[0].sources.empty());
    EXPECT_EQ(ui.architecture.layers[0].branch, -1);
    EXPECT_EQ(ui.architecture.layers[1].size, 512);
    // Sources are indices into the same list, so {0} here and {1} on the next layer make one
    // chain: input, hidden, output.
    EXPECT_EQ(ui.architecture.layers[1].sources, std::vector<int32_t>{0});
    EXPECT_EQ(ui.architecture.layers[2].size, 300);
    EXPECT_EQ(ui.architecture.layers[2].sources, std::vector<int32_t>{1});
    ASSERT_EQ(ui.architecture.graph.nodes.size(), 3u);
    EXPECT_EQ(ui.architecture.graph.nodes[0].layerSize, 65536);
    EXPECT_EQ(ui.architecture.graph.nodes[1].layerSize, 512);
    EXPECT_EQ(ui.architecture.graph.nodes[2].layerSize, 300);
    ASSERT_TRUE(app->nn);
    EXPECT_EQ(app->nn->getSizes(), (std::vector<int32_t>{65536, 512, 300}));
    EXPECT_EQ(app->lastContext, 512);
    EXPECT_EQ(app->lastEmbed, 128);
    // The vocabulary size equals the size of the last layer, 300, so the output has one value for
    // each entry.
    EXPECT_EQ(app->lastVocab, 300);
    ASSERT_EQ(ui.chat.chats.size(), 1u);
    EXPECT_EQ(ui.chat.chats[0].name, "Chat 1");
    EXPECT_EQ(ui.chat.chats[0].id, 0);
    EXPECT_EQ(ui.chat.activeChat, 0);
    EXPECT_TRUE(ui.architecture.text.empty());
    EXPECT_FALSE(ui.dataset.loaded);
    EXPECT_FALSE(ui.trainer.Training());
    EXPECT_STREQ(ui.architecture.filePath, "architecture.txt");
    EXPECT_STREQ(ui.dataset.filePath, "dataset.txt");
    // Has to be read before the first Frame() below, which clears it.
    EXPECT_TRUE(ui.chat.scrollChat);

    const std::string text = Frame();
    EXPECT_TRUE(Shows(text, "Epoch: 0/10 | Loss: 0.00000 | 0.0%"));
    EXPECT_TRUE(Shows(text, "[IDLE]"));
    EXPECT_FALSE(Shows(text, "[TRAINING]"));
    EXPECT_TRUE(Shows(text, "NODE GRAPH EDITOR"));
    EXPECT_TRUE(Shows(text, "Chat 1"));
    // The first frame that shows the messages has scrolled to their end.
    EXPECT_FALSE(ui.chat.scrollChat);
}

TEST_F(StudioTest, MainWindowAndColumnsFollowTheDisplaySize) {
    // The sizes shrink and then grow again, so a layout that keeps an earlier size fails. For the
    // width of 1000 the columns should start near 0, 350 and 700.
    for (const ImVec2 display : {ImVec2(1600, 1000), ImVec2(1000, 700), ImVec2(1920, 1080)}) {
        SCOPED_TRACE(testing::Message() << display.x << " x " << display.y);
        ImGui::GetIO().DisplaySize = display;
        Frame();
        const ImGuiWindow* main = ImGui::FindWindowByName("Main");
        EXPECT_EQ(main->Pos.x, 0.0f);
        EXPECT_EQ(main->Pos.y, 0.0f);
        EXPECT_EQ(main->Size.x, display.x);
        EXPECT_EQ(main->Size.y, display.y);
        // Each column's child starts just inside its column.
        const float padding = ImGui::GetStyle().ItemSpacing.x + ImGui::GetStyle().WindowPadding.x;
        EXPECT_NEAR(UiDriver::Child("Main", "Graph")->Pos.x, 0.0f, padding);
        EXPECT_NEAR(UiDriver::InfoWindow()->Pos.x, 0.35f * display.x, padding);
        EXPECT_NEAR(UiDriver::ChatsWindow()->Pos.x, 0.70f * display.x, padding);
        EXPECT_NEAR(UiDriver::ChatsWindow()->Rect().Max.x, display.x, padding);
    }
}

TEST_F(StudioTest, IntegerFieldsBelowOneAreRaisedToOneInTheSameFrame) {
    Frame();
    ClickInfoTab("Training");
    struct Case {
        const char* name;
        // Plain function pointers suffice because `ui` is a global: the lambdas in the table
        // capture nothing and so convert to them.
        void (*set)(int);
        int (*get)();
    };
    const Case cases[] = {
        {"Epochs", [](int v) { ui.settings.epochs = v; }, [] { return ui.settings.epochs; }},
        {"Max Response Tokens", [](int v) { ui.settings.MAX_RESPONSE_TOKENS = v; },
         [] { return ui.settings.MAX_RESPONSE_TOKENS; }},
        {"Context Size", [](int v) { ui.settings.UI_CONTEXT = v; }, [] { return ui.settings.UI_CONTEXT; }},
        {"Embedding Dim", [](int v) { ui.settings.UI_EMBED = v; }, [] { return ui.settings.UI_EMBED; }},
        {"Vocab Size", [](int v) { ui.settings.UI_VOCAB = v; }, [] { return ui.settings.UI_VOCAB; }},
    };
    for (const Case& c : cases) {
        // 0 is the nearest value below the minimum and -7 stands for the negatives; both must come
        // out as 1.
        for (int typed : {0, -7}) {
            // Writes the field behind the widget's back, so it is the frame's own check that must
            // raise the value, not the handling of typed input. One frame has to be enough, as the
            // value is read back right after it.
            c.set(typed);
            Frame();
            EXPECT_EQ(c.get(), 1) << c.name << " set to " << typed;
        }
    }
}

TEST_F(StudioTest, EpochsTypedAsZeroShowOne) {
    Frame();
    ClickInfoTab("Training");
    ClickInTab("Training", "Epochs");
    ImGuiIO& io = ImGui::GetIO();
    // Ctrl+A selects the digits already in the field so that the typed 0 replaces them instead of
    // joining them. Ctrl has to be released before typing, since ImGui's text fields ignore
    // characters while it is held.
    io.KeyCtrl = true;
    Press(ImGuiKey_A);
    io.KeyCtrl = false;
    Type("0");
    Press(ImGuiKey_Enter);
    EXPECT_EQ(ui.settings.epochs, 1);
    // The status line must show the corrected total, 0/1, and not the 0 that was typed.
    EXPECT_TRUE(Shows(Frame(), "Epoch: 0/1 |"));
}

TEST_F(StudioTest, RecommendationsFollowSamplesEpochsAndLearningRate) {
    Frame();
    ClickInfoTab("Training");
    // The first four members are the state to set; the last three say which lines of advice that
    // state should bring up.
    struct Case {
        bool loaded;
        size_t samples;
        int epochs;
        float lr;
        bool tooFew, tooManyEpochs, highRate;
    };
    // A file without samples counts as loaded; before any dataset there is
    // nothing to judge, and a heading without lines is not shown.
    const Case cases[] = {
        {true, 4, 60, 0.01f, true, true, false},    {true, 5, 60, 0.01f, true, false, false},
        {true, 4, 50, 0.01f, true, false, false},   {true, 10, 60, 0.01f, false, false, false},
        {true, 12, 10, 0.02f, false, false, true},  {true, 0, 10, 0.01f, true, false, false},
        {false, 0, 60, 0.02f, false, false, false},
    };
    for (const Case& c : cases) {
        ui.dataset.loaded = c.loaded;
        // Puts the samples in place without a file or a parse, so the count and the loaded flag
        // can be combined freely, as in the rows with a loaded flag and no samples.
        ui.dataset.parsedSamples = Samples(c.samples);
        ui.settings.epochs = c.epochs;
        ui.settings.lr = c.lr;
        const std::string text = Frame();
        SCOPED_TRACE(testing::Message() << (c.loaded ? "loaded, " : "not loaded, ") << c.samples << " samples, "
                                        << c.epochs << " epochs, lr " << c.lr);
        // Comparing the search result with a bool checks absence as strictly as presence. The
        // heading is due exactly when at least one of the three lines is.
        EXPECT_EQ(text.find("⚠️ Recommendations:") != std::string::npos, c.tooFew || c.tooManyEpochs || c.highRate);
        EXPECT_EQ(text.find("• Too few samples! Add at least 10-20 examples") != std::string::npos, c.tooFew);
        EXPECT_EQ(text.find("• Too many epochs for small dataset! Reduce to 10-20") != std::string::npos,
                  c.tooManyEpochs);
        EXPECT_EQ(text.find("• High learning rate! Try 0.001-0.01") != std::string::npos, c.highRate);
    }
}

// Every sample of the file is loaded, as `ondari-bench learn` finds them; the
// text field holds what fits of the text, up to a zero byte, and the Dataset
// tab says when that is not all of it.
TEST_F(StudioTest, LoadingADatasetFileLoadsEverySampleAndSaysWhenTheFieldShowsOnlyPart) {
    std::string large;
    while (large.size() < 600000) large += "[USER]a[AI]b[EOS]\n";
    // One line is 18 bytes, so the loop stops at 33334 lines or 600012 bytes. Cutting to 600000
    // leaves 33333 whole lines and a bare "[USER]", so the file also ends inside a sample.
    large.resize(600000);
    // Each broken byte becomes a three-byte replacement character.
    std::string broken;
    while (broken.size() < 500000) broken += "[USER]a\xFF[AI]b[EOS]\n";
    struct Case {
        const char* name;
        std::string content;
        bool shownInPart;
    };
    // The broken text has 26316 lines of 19 bytes, 500004 bytes in all; each bad byte grows by
    // two, which makes 552636 after replacement. The zero-byte case has samples on both sides of
    // the zero, but the field, read as a C string, ends at it.
    const Case cases[] = {
        {"larger than the field", large, true},
        {"a zero byte", std::string(kSmallDataset) + '\0' + kSmallDataset, true},
        {"invalid UTF-8 that grows past the field", broken, true},
        {"small", kSmallDataset, false},
    };
    const std::string partNote = "The text below shows only the first ";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        folder.Write("data.txt", c.content);
        std::strcpy(ui.dataset.filePath, "data.txt");
        std::string learnText;
        // The expected count comes from calling the loader and the parser directly on the same
        // file, so the button is compared with them and not with a number fixed here.
        ASSERT_TRUE(LoadDatasetFromFile(learnText, "data.txt"));
        const size_t learnSamples = ParseDataset(learnText, *tok).size();
        ClickInfoTab("Training");
        // The capture starts after the tab click and ends right after the button, so the
        // comparison covers what the load prints. GoogleTest allows one capture of a stream at a
        // time, so it must be read before the next begins.
        testing::internal::CaptureStdout();
        ClickInTab("Training", "Load Dataset from File");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "Loaded " + std::to_string(learnSamples) + " samples\n");
        EXPECT_EQ(ui.dataset.parsedSamples.size(), learnSamples);
        EXPECT_TRUE(Shows(Frame(), "✓ " + std::to_string(learnSamples) + " samples"));
        // The length up to the terminating zero is also the byte count the note should name. It
        // must stay below the buffer size, because the terminator needs a place as well.
        const size_t shown = std::strlen(ui.dataset.dsBuf);
        EXPECT_LT(shown, sizeof(ui.dataset.dsBuf));
        // Replaced bytes make the field differ from the file, so the bytes are compared just for
        // content without 0xFF. There the field must be an exact prefix of the file.
        if (c.content.find('\xFF') == std::string::npos) {
            EXPECT_EQ(std::memcmp(ui.dataset.dsBuf, c.content.data(), shown), 0);
        }
        ClickInfoTab("Dataset");
        const std::string note = partNote + std::to_string(shown) + " bytes of the file, but all " +
                                 std::to_string(learnSamples) + " samples of the file are loaded.";
        // Converted to bool so that the small dataset can demand that the note is absent.
        EXPECT_EQ(static_cast<bool>(Shows(Frame(), note)), c.shownInPart) << note;
        // The samples then come from the field alone.
        ClickInTab("Dataset", "Parse from Text");
        // Searches for the part of the note before its numbers, so a leftover note is found
        // whatever count it gives.
        EXPECT_FALSE(Shows(Frame(), partNote));
    }
}

TEST_F(StudioTest, AFailedDatasetLoadChangesNothingAndSaysSo) {
    // A directory with a file's name gives a path that exists and still cannot be read as a
    // dataset, next to the path that does not exist at all.
    std::filesystem::create_directory(folder.path() / "folder.txt");
    // Loads three samples first, so that a failed load has something to lose: the text, the
    // samples and the loaded flag are all compared with this state.
    ParseDatasetText(kSmallDataset);
    ASSERT_EQ(ui.dataset.parsedSamples.size(), 3u);
    ClickInfoTab("Training");
    for (const char* path : {"missing.txt", "folder.txt"}) {
        SCOPED_TRACE(path);
        std::strcpy(ui.dataset.filePath, path);
        testing::internal::CaptureStderr();
        ClickInTab("Training", "Load Dataset from File");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to load dataset\n");
        EXPECT_STREQ(ui.dataset.dsBuf, kSmallDataset);
        EXPECT_EQ(ui.dataset.parsedSamples.size(), 3u);
        EXPECT_TRUE(ui.dataset.loaded);
        EXPECT_TRUE(Shows(Frame(), std::string("Failed to load dataset: cannot read \"") + path + "\""));
    }
}

// A file that holds no sample is no dataset: the samples loaded before stay,
// and the message says what the file holds.
TEST_F(StudioTest, AFileWithoutASampleIsNotLoadedAndSaysWhatItHolds) {
    ParseDatasetText(kSmallDataset);
    ClickInfoTab("Training");
    // The size is kept beside the content because the first entry holds zero bytes, at which a
    // plain C string would end. Its literal is split after \x7F because the E of "ELF" is a hex
    // digit and would otherwise become part of the escape.
    const struct {
        const char* content;
        size_t size;
        const char* found;
    } cases[] = {
        {"\x7F"
         "ELF\x02\x01\x01\0\0\0\xFF\xFE",
         12, "it is not text: it holds zero bytes, as a binary file does"},
        {"", 0, "it is empty"},
        {"Hello\nHow are you?\n[USER]no reply\n", 32, "its 3 lines hold 1 \"[USER]\", 0 \"[AI]\" and 0 \"[EOS]\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.found);
        folder.Write("data.txt", std::string(c.content, c.size));
        std::strcpy(ui.dataset.filePath, "data.txt");
        // Both streams are captured: the refusal belongs on stderr, and stdout must stay empty so
        // that no "Loaded" line goes with it.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        ClickInTab("Training", "Load Dataset from File");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to load dataset\n");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_STREQ(ui.dataset.dsBuf, kSmallDataset);
        EXPECT_EQ(ui.dataset.parsedSamples.size(), 3u);
        EXPECT_TRUE(ui.statusNotice.failed);
        // One frame must show both facts together: why the file was refused, and that the three
        // earlier samples are still in use.
        const std::string frame = Frame();
        EXPECT_TRUE(Shows(frame, std::string("Not loaded: \"data.txt\" holds no sample: ") + c.found));
        EXPECT_TRUE(Shows(frame, "✓ 3 samples"));
    }
}

// The Dataset tab's field is the Training tab's, and its button loads as
// that one does, with the same lines and messages.
TEST_F(StudioTest, TheDatasetTabLoadsTheFileOfTheTrainingTabsField) {
    folder.Write("data.txt", kSmallDataset);
    folder.Write("empty.txt", "");
    ClickInfoTab("Dataset");
    // ImGui does not draw a label from "##" on but still uses it for the widget's ID, so a field
    // without visible text can be found by this name.
    ClickInTab("Dataset", "##DSFile");
    ImGui::GetIO().KeyCtrl = true;
    Press(ImGuiKey_A);
    ImGui::GetIO().KeyCtrl = false;
    Type("data.txt");
    Press(ImGuiKey_Enter);
    EXPECT_STREQ(ui.dataset.filePath, "data.txt");
    testing::internal::CaptureStdout();
    ClickInTab("Dataset", "Load Dataset from File");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Loaded 3 samples\n");
    EXPECT_STREQ(ui.dataset.dsBuf, kSmallDataset);
    EXPECT_EQ(ui.statusNotice.text, "Loaded 3 samples from data.txt");
    EXPECT_TRUE(Shows(Frame(), "(3 samples)"));

    for (const char* path : {"missing.txt", "empty.txt"}) {
        SCOPED_TRACE(path);
        std::strcpy(ui.dataset.filePath, path);
        // Holds the load error left by each tab's button for the same path, so the two can be
        // compared after the loop.
        std::string messages[2];
        const char* const tabs[2] = {"Training", "Dataset"};
        for (int t = 0; t < 2; ++t) {
            ClickInfoTab(tabs[t]);
            testing::internal::CaptureStderr();
            ClickInTab(tabs[t], "Load Dataset from File");
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "Failed to load dataset\n");
            messages[t] = ui.dataset.loadError;
            // Looks for the first 40 characters in the frame; the full messages are compared with
            // each other below.
            EXPECT_TRUE(Shows(Frame(), messages[t].substr(0, 40)));
            EXPECT_STREQ(ui.dataset.dsBuf, kSmallDataset);
            EXPECT_EQ(ui.dataset.parsedSamples.size(), 3u);
        }
        EXPECT_EQ(messages[1], messages[0]);
        EXPECT_TRUE(Shows(messages[1], path));
    }
}

TEST_F(StudioTest, LinesOutsideTheMarkersAreCountedInANote) {
    // Three lines count as outside: the title, the " note" after the first [EOS], and "not a
    // sample". The blank line is not counted, and the line with the trailing note still gives its
    // sample.
    folder.Write("data.txt", "My dataset\n[USER]a[AI]b[EOS] note\n\nnot a sample\n[USER]c[AI]d[EOS]\n");
    std::strcpy(ui.dataset.filePath, "data.txt");
    ClickInfoTab("Training");
    testing::internal::CaptureStdout();
    ClickInTab("Training", "Load Dataset from File");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Loaded 2 samples\n");
    const std::string note = "3 lines lie outside the [USER]text[AI]response[EOS] markers and were skipped";
    // The status notice joins the note on without a full stop, while the tab shows it as a
    // sentence with one.
    EXPECT_EQ(ui.statusNotice.text, "Loaded 2 samples from data.txt; " + note);
    EXPECT_TRUE(Shows(Frame(), note + "."));
    ParseDatasetText(kSmallDataset);
    // The note belongs to the loaded file, so parsing other text must remove it.
    EXPECT_FALSE(Shows(Frame(), note + "."));
}

TEST_F(StudioTest, TheTrainingAndSamplingSettingsAreKeptAcrossARestart) {
    std::strcpy(ui.dataset.filePath, "my data.txt");
    ui.settings.epochs = 250;
    ui.settings.lr = 0.003f;
    ui.trainer.SetUntilLearned(true);
    // In order: temperature, top-k and seed, as the checks after the restart read them back.
    ui.chat.sampling = {0.7, 12, 4242};
    ui.settings.validationPercent = 20;
    // The changed settings reach the file while a frame runs, so one is needed before the restart;
    // nothing here saves them explicitly.
    Frame();
    Restart();
    EXPECT_STREQ(ui.dataset.filePath, "my data.txt");
    EXPECT_EQ(ui.settings.epochs, 250);
    // Exact equality on a float: the decimal text in the settings file must have enough digits to
    // give back the same value.
    EXPECT_EQ(ui.settings.lr, 0.003f);
    EXPECT_EQ(ui.settings.validationPercent, 20);
    EXPECT_TRUE(ui.trainer.Report().untilLearned);
    EXPECT_EQ(ui.chat.sampling.temperature, 0.7);
    EXPECT_EQ(ui.chat.sampling.topK, 12);
    EXPECT_EQ(ui.chat.sampling.seed, 4242u);
}

// A file without a share reads as none, and one written without a share
// holds only the lines that a studio which knows no share reads.
TEST_F(StudioTest, TheValidationShareIsKeptOnlyWhenOneIsSet) {
    // Reads the file afresh at each call and in binary, so the comparisons below hold byte for
    // byte.
    const auto keptText = [this] {
        std::ifstream in(folder.path() / "studio-settings.txt", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    ui.settings.epochs = 250;
    Frame();
    const std::string withoutShare = keptText();
    // The learning rate is the float 0.01 written with 17 significant digits, which is why it does
    // not read as 0.01.
    EXPECT_EQ(withoutShare,
              "dataset=dataset.txt\nepochs=250\nuntil_learned=0\nlearning_rate=0.0099999997764825821\n"
              "temperature=0\ntop_k=0\nseed=0\n");

    ui.settings.validationPercent = 15;
    Frame();
    EXPECT_EQ(keptText(), withoutShare + "validation_percent=15\n");
    // Going back to 0 must remove the line, not write "validation_percent=0", so the text equals
    // the earlier one again.
    ui.settings.validationPercent = 0;
    Frame();
    EXPECT_EQ(keptText(), withoutShare);

    // The callback puts the file in place in time for the restarted studio to read it. 90 is
    // accepted here, while 91 is refused in the next test.
    Restart([&] { folder.Write("studio-settings.txt", "validation_percent=90\n"); });
    EXPECT_EQ(ui.settings.validationPercent, 90);
    // The share was 90 just before, so the 0 below shows that a missing line resets it rather than
    // leaving the old value.
    Restart([&] { folder.Write("studio-settings.txt", withoutShare); });
    EXPECT_EQ(ui.settings.validationPercent, 0);
    EXPECT_EQ(ui.settings.epochs, 250);
}

TEST_F(StudioTest, ABadSettingsFileGivesTheDefaultsAndSaysWhy) {
    // The first case has a valid line before the bad one, yet epochs must still be 10 afterwards:
    // one bad line rejects the whole file. The last case passes its length, 12, because its path
    // contains a zero byte.
    const std::pair<std::string, std::string> cases[] = {
        {"epochs=250\nlearning_rate=5\n", "line 2: \"learning_rate\" cannot be 5"},
        {"validation_percent=91\n", "line 1: \"validation_percent\" cannot be 91"},
        {"validation_percent=2.5\n", "line 1: \"validation_percent\" cannot be 2.5"},
        {"epochs=many\n", "line 1: \"many\" is no number"},
        {std::string("dataset=a\0b\n", 12), "line 1: the dataset path is too long or holds a zero byte"},
    };
    for (const auto& [content, reason] : cases) {
        SCOPED_TRACE(reason);
        // The message is printed while the studio starts, so the capture has to surround the
        // restart.
        testing::internal::CaptureStderr();
        Restart([&] { folder.Write("studio-settings.txt", content); });
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "Settings not loaded: \"studio-settings.txt\": " + reason + ". The defaults are used.\n");
        EXPECT_EQ(ui.settings.epochs, 10);
        EXPECT_EQ(ui.settings.lr, 0.01f);
        EXPECT_EQ(ui.settings.validationPercent, 0);
        EXPECT_STREQ(ui.dataset.filePath, "dataset.txt");
    }
}

TEST_F(StudioTest, DatasetTextIsTypedWithTabsAndParsedOnlyOnRequest) {
    Frame();
    ClickInfoTab("Dataset");
    ClickInTab("Dataset", "##DS");
    Type("[USER]Привет[AI]Приветик![EOS]");
    // In this field Tab is text: it must add a tab character rather than move the focus to the
    // next widget.
    Press(ImGuiKey_Tab);
    EXPECT_STREQ(ui.dataset.dsBuf, "[USER]Привет[AI]Приветик![EOS]\t");
    // Typing alone must not produce samples, even when the text already holds a complete one.
    EXPECT_TRUE(ui.dataset.parsedSamples.empty());

    ClickInTab("Dataset", "Parse from Text");
    ASSERT_EQ(ui.dataset.parsedSamples.size(), 1u);
    EXPECT_EQ(ui.dataset.parsedSamples[0].userText, "Привет");
    EXPECT_EQ(ui.dataset.parsedSamples[0].aiText, "Приветик!");
    EXPECT_TRUE(ui.dataset.loaded);
    EXPECT_TRUE(Shows(Frame(), "(1 samples)"));
}

TEST_F(StudioTest, ParsingAnEmptyTextClearsTheSamples) {
    ParseDatasetText(kSmallDataset);
    ASSERT_TRUE(ui.dataset.loaded);
    // Needs the loaded state checked above; otherwise the cleared flag and the empty list would
    // prove nothing.
    ParseDatasetText("");
    EXPECT_TRUE(ui.dataset.parsedSamples.empty());
    EXPECT_FALSE(ui.dataset.loaded);
    ClickInfoTab("Training");
    const std::string text = Frame();
    EXPECT_TRUE(Shows(text, "Not loaded"));
    EXPECT_TRUE(Shows(text, "▶ START TRAINING (Load dataset first)"));
    // The button is still drawn under its longer label, but clicking it without a dataset must not
    // start a run.
    ClickInTab("Training", "▶ START TRAINING (Load dataset first)");
    EXPECT_FALSE(ui.trainer.Training());
}

TEST_F(StudioTest, StartRunsTrainingAndStopEndsItEarly) {
    ParseDatasetText(kSmallDataset);
    // So many epochs that the run is still going when the frames below look at it and the stop is
    // clicked.
    ui.settings.epochs = 100000;
    ClickInfoTab("Training");
    ClickInTab("Training", "▶ START TRAINING");
    EXPECT_TRUE(ui.trainer.Training());
    EXPECT_TRUE(Shows(Frame(), "[TRAINING]"));

    ClickInTab("Training", "⏹ STOP");
    // The run goes on beside the frames and may have ended by the time this is read, so either a
    // pending request or a finished run is right.
    EXPECT_TRUE(ui.trainer.StopRequested() || !ui.trainer.Training());
    FramesUntilIdle();
    // A request left set would carry over to the next run, so it must be gone once the trainer is
    // idle.
    EXPECT_FALSE(ui.trainer.StopRequested());
    // Fewer epochs than asked for shows that the stop ended the run and not its normal completion.
    EXPECT_LT(ui.trainer.Report().status.epoch, 100000);
    const std::string text = Frame();
    EXPECT_TRUE(Shows(text, "[IDLE]"));
    EXPECT_TRUE(Shows(text, "▶ START TRAINING"));
}

TEST_F(StudioTest, AnErrorThatEndedARunShowsOnTheStatusLineUntilTheNextStart) {
    ParseDatasetText(kSmallDataset);
    // Writes the error into the trainer's report directly, which gives the state after a failed
    // run without needing a device to fail.
    ui.trainer.Update([](TrainerReport& r) { r.trainingError = "vk::Queue::submit: ErrorDeviceLost"; });
    EXPECT_TRUE(Shows(Frame(), "[IDLE] Training stopped: vk::Queue::submit: ErrorDeviceLost"));

    ui.settings.epochs = 100000;
    ClickInfoTab("Training");
    ClickInTab("Training", "▶ START TRAINING");
    EXPECT_FALSE(Shows(Frame(), "Training stopped"));
    // Ends the long run and waits for it, so that no training is left going when the test
    // finishes.
    ClickInTab("Training", "⏹ STOP");
    FramesUntilIdle();
}

TEST_F(StudioTest, NewChatAddsNumberedOrTypedChatsWithoutSelectingThem) {
    Frame();
    ClickInChats("+ New Chat");
    ClickInChats("+ New Chat");
    ClickInChats("##NewChatName");
    Type("Ideas");
    ClickInChats("+ New Chat");
    ClickInChats("+ New Chat");

    // An empty name field gives "Chat" and the new total, typed names included: "Ideas" is the
    // fourth chat, so the next unnamed one is "Chat 5". The last click also shows that the typed
    // name was not used twice.
    const std::vector<std::string> names = {"Chat 1", "Chat 2", "Chat 3", "Ideas", "Chat 5"};
    ASSERT_EQ(ui.chat.chats.size(), names.size());
    for (size_t i = 0; i < names.size(); ++i) {
        EXPECT_EQ(ui.chat.chats[i].name, names[i]);
        EXPECT_EQ(ui.chat.chats[i].id, static_cast<int>(i));
    }
    EXPECT_EQ(ui.chat.activeChat, 0);
    EXPECT_STREQ(ui.chat.newChatName, "");

    // ImGui IDs are nested: the window's ID is combined with 3, the index of the chat, and then
    // with the label. The number keeps rows apart even when their names are equal.
    const ImGuiID row = UiDriver::Id(UiDriver::Id(UiDriver::ChatsWindow()->ID, 3), "Ideas");
    ClickInChats(row);
    EXPECT_EQ(ui.chat.activeChat, 3);
}

TEST_F(StudioTest, SendingALineAddsItAndTheReplyAndEmptiesTheInput) {
    Frame();
    testing::internal::CaptureStdout();
    SendChatLine("Привет");
    const std::string out = testing::internal::GetCapturedStdout();

    const std::vector<ChatMessage>& messages = ui.chat.chats[0].messages;
    // Fatal because both messages are indexed below: the typed line first, then the reply.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].role, "USER");
    EXPECT_EQ(messages[0].content, "Привет");
    EXPECT_EQ(messages[1].role, "AI");
    EXPECT_STREQ(ui.chat.inputBuf, "");
    EXPECT_TRUE(Shows(out, "Generated "));
    const std::string text = Frame();
    EXPECT_TRUE(Shows(text, "[You]: Привет"));
    // The reply's wording is not fixed, so the expected text is taken from the stored message.
    EXPECT_TRUE(Shows(text, "[AI]: " + messages[1].content));
    EXPECT_FALSE(ui.chat.scrollChat);

    // The line keeps the keyboard, so the next one can be typed at once.
    Type("Как дела?");
    Press(ImGuiKey_Enter);
    // Two lines with one reply each make four messages, and the second line was typed without
    // clicking the field again.
    EXPECT_EQ(ui.chat.chats[0].messages.size(), 4u);
}

// The studio cannot run without its shader: start-up ends the process.
TEST(StartUp, WithoutAUsableShaderEndsWithStatusOneAndSaysWhy) {
    // In this style GoogleTest starts the test program anew for the child process instead of
    // continuing from a plain fork, which matters when other threads may exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The patterns run from ^ to $, so extra output would fail them. A missing file gives two
    // lines, the failed open and the failed load; an empty one opens and gives just the second.
    const struct {
        const char* name;
        bool emptyFile;
        const char* stderrText;
    } cases[] = {{"missing", false,
                  "^ERROR: Cannot open file: Ondari/shader.comp.spv\nERROR: Failed to load shader.comp.spv!\n$"},
                 {"empty", true, "^ERROR: Failed to load shader.comp.spv!\n$"}};
    for (const auto& c : cases) {
        TempFolder folder;
        if (c.emptyFile) {
            std::filesystem::create_directory(folder.path() / "Ondari");
            folder.Write("Ondari/shader.comp.spv", "");
        }
        // Runs inside the child process, so neither the changed working directory nor the changed
        // context size reaches the tests that follow.
        auto startUp = [&folder] {
            std::filesystem::current_path(folder.path());
            ui.settings.UI_CONTEXT = 4;  // within the device's buffer limits: no warning joins the lines
            Tokenizer tok;
            Embedder emb(ui.settings.UI_VOCAB, ui.settings.UI_EMBED);
            App app(tok, emb);
            StartUp(app);
        };
        // Passes when the child exits with status 1 and its stderr matches. If StartUp returned
        // instead, the check would fail.
        EXPECT_EXIT(startUp(), ::testing::ExitedWithCode(1), c.stderrText) << c.name;
    }
}

TEST_F(StudioTest, WithoutANetworkRepliesAreEmptyAndTrainingDoesNotStart) {
    // Takes the network away from a running studio; the dataset is loaded next, so a missing
    // dataset cannot be what keeps training from starting.
    app->nn.reset();
    ParseDatasetText(kSmallDataset);
    SendChatLine("Привет");
    // The line is still answered by a message, with empty content, so the chat keeps its pairs of
    // user line and reply.
    ASSERT_EQ(ui.chat.chats[0].messages.size(), 2u);
    EXPECT_EQ(ui.chat.chats[0].messages[1].content, "");
    EXPECT_TRUE(Shows(Frame(), "The network is unavailable"));

    ClickInfoTab("Training");
    ClickInTab("Training", "▶ START TRAINING");
    EXPECT_FALSE(ui.trainer.Training());
    EXPECT_TRUE(Shows(Frame(), "The network is unavailable"));
}

}  // namespace
