/*
 * Checks how dataset text becomes training samples, from short strings up to the shipped files.
 * The parsing tests work on text in memory, and the loading tests write small files into a folder
 * that lasts for one test at a time. The last tests chain the steps: load a file, parse it, then
 * pass its samples through the tokenizer. They open their files by relative path, so they depend
 * on the working directory being the repository root.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "Ondari/token/token.h"
#include "data/dataset.h"

namespace {

// One text and the user and reply parts expected from it, in order; an empty list means that
// nothing in the text makes a sample.
struct ParseCase {
    const char* name;
    std::string text;
    std::vector<std::pair<std::string, std::string>> samples;
};

// Reduces samples to plain pairs, which compare with == and which gtest can print when a case
// fails.
std::vector<std::pair<std::string, std::string>> Pairs(const std::vector<TrainingSample>& samples) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const TrainingSample& s : samples) pairs.emplace_back(s.userText, s.aiText);
    return pairs;
}

// A sample runs from [USER] to the first [AI] after it and on to the first [EOS] after that; other
// markers on the way are text. So in "[USER]a[USER]b[AI]c[EOS]" the second [USER] opens nothing
// and the user part is "a[USER]b". A part that is empty after trimming drops the sample. A
// backslash behind the bracket turns a marker into text: [\AI] reads as [AI], and [\\AI] as [\AI].
TEST(ParseDataset, Cases) {
    const std::vector<ParseCase> cases = {
        {"one sample", "[USER]Привет[AI]Приветик![EOS]", {{"Привет", "Приветик!"}}},
        {"two lines", "[USER]a[AI]b[EOS]\n[USER]c[AI]d[EOS]\n", {{"a", "b"}, {"c", "d"}}},
        {"trailing blanks trimmed", "[USER]a \r\n[AI]b\n[EOS]", {{"a", "b"}}},
        {"leading blank and inner break kept", "[USER] a[AI] b\nc[EOS]", {{" a", " b\nc"}}},
        {"tab is not trimmed", "[USER]a\t[AI]b\t[EOS]", {{"a\t", "b\t"}}},
        {"empty reply dropped, parse goes on", "[USER]a[AI][EOS][USER]c[AI]d[EOS]", {{"c", "d"}}},
        {"blank-only user part dropped", "[USER] \n[AI]b[EOS]", {}},
        {"no end marker", "[USER]a[AI]b", {}},
        {"no reply marker", "[USER]a[EOS]", {}},
        {"marker inside the user part", "[USER]a[USER]b[AI]c[EOS]", {{"a[USER]b", "c"}}},
        {"markers inside the reply", "[USER]a[AI]b[USER]c[AI]d[EOS]", {{"a", "b[USER]c[AI]d"}}},
        {"text around samples ignored", "hello [USER]a[AI]b[EOS] junk [AI]x[EOS]", {{"a", "b"}}},
        {"incomplete sample after a complete one", "[USER]a[AI]b[EOS][USER]c[AI]d", {{"a", "b"}}},
        {"no user marker", "just text [AI]b[EOS]", {}},
        {"empty text", "", {}},
        {"escaped markers read as markers",
         "[USER]what is [\\AI] anyway[AI]a [\\EOS] b [\\USER][EOS]",
         {{"what is [AI] anyway", "a [EOS] b [USER]"}}},
        {"an escape loses one backslash", "[USER][\\\\AI][AI][\\\\\\EOS][EOS]", {{"[\\AI]", "[\\\\EOS]"}}},
        {"backslashes elsewhere stay",
         "[USER]C:\\[x] [\\SYS] \\[AI][\\ [\\AI [EOS]",
         {{"C:\\[x] [\\SYS] \\", "[\\ [\\AI"}}},
    };
    Tokenizer tok;
    for (const ParseCase& c : cases) EXPECT_EQ(Pairs(ParseDataset(c.text, tok)), c.samples) << c.name;
}

// A line counts when it holds something besides blanks that belongs to no complete sample. In the
// third case " tail" and "next" make 2, while the line breaks inside the sample add nothing. An
// unfinished sample counts line by line: "[USER]unfinished" and "[AI]x" make 2.
TEST(ParseDataset, CountsTheLinesOutsideItsSamples) {
    const std::pair<std::string, size_t> cases[] = {
        {"[USER]a[AI]b[EOS]\n\n  \n[USER]c[AI]d[EOS]\n", 0},
        {"title\n[USER]a[AI]b[EOS]", 1},
        {"[USER]a\nmore[AI]b\nlines[EOS] tail\nnext\n", 2},
        {"[USER]a[AI]b[EOS]\n[USER]unfinished\n[AI]x\n", 2},
        {"one\ntwo\nthree", 3},
        {"", 0},
    };
    for (const auto& [text, lines] : cases) EXPECT_EQ(LinesOutsideSamples(text), lines) << text;
}

// The process id in the folder's name keeps test programs that run side by side apart. Tests
// within one process share the name, so TearDown has to remove the folder before the next one
// starts.
class LoadDatasetTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() / ("ondari-dataset-test-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::string Write(const std::string& name, const std::string& content) const {
        const std::string path = (dir / name).string();
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is handed out.
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    std::filesystem::path dir;
};

TEST_F(LoadDatasetTest, CopiesTheWholeFileByteForByte) {
    // The space after \x01 ends the escape; without it the "e" of "end" would be read as another
    // hex digit.
    const std::string content = "[USER]a\r\n[AI]b[EOS]\n\xff\x01 end";
    std::string buffer = "old";
    ASSERT_TRUE(LoadDatasetFromFile(buffer, Write("data.txt", content)));
    EXPECT_EQ(buffer, content);
}

TEST_F(LoadDatasetTest, EmptyFileGivesAnEmptyBuffer) {
    std::string buffer = "old";
    ASSERT_TRUE(LoadDatasetFromFile(buffer, Write("empty.txt", "")));
    EXPECT_EQ(buffer, "");
}

TEST_F(LoadDatasetTest, MissingFileOrDirectoryFailsAndKeepsTheBuffer) {
    // The second path exists but is a folder, so a check for existence alone would not be enough.
    for (const std::string& path : {(dir / "missing.txt").string(), dir.string()}) {
        std::string buffer = "old";
        EXPECT_FALSE(LoadDatasetFromFile(buffer, path)) << path;
        EXPECT_EQ(buffer, "old") << path;
    }
}

// The datasets shipped beside the program: every sample must survive the
// tokenizer whole, or training would silently learn replies with holes.
std::vector<TrainingSample> ShippedSamples(const std::string& file, Tokenizer& tok) {
    std::string text;
    // A failed load is recorded without stopping the test; the text then stays empty and the
    // caller gets no samples.
    EXPECT_TRUE(LoadDatasetFromFile(text, file)) << "run from the repository root";
    return ParseDataset(text, tok);
}

TEST(ShippedDataset, EverySampleIsMadeOfVocabularyWords) {
    Tokenizer tok;
    for (const char* file : {"dataset.txt", "dataset_long.txt"}) {
        const std::vector<TrainingSample> samples = ShippedSamples(file, tok);
        EXPECT_GE(samples.size(), 40u) << file;
        // Starts empty for each file: a user line may stand in both files, but not twice in one.
        std::set<std::string> userLines;
        for (const TrainingSample& s : samples) {
            for (const std::string& part : {s.userText, s.aiText}) {
                // The tokenizer skips bytes that begin no entry, so the joined words equal the
                // part only if nothing was skipped.
                std::string joined;
                for (int id : tok.textToTokens(part)) joined += tok.getWord(id);
                EXPECT_EQ(joined, part) << file;
            }
            EXPECT_TRUE(userLines.insert(s.userText).second) << file << ": repeated user line: " << s.userText;
        }
    }
}

// The harder set: long replies, each opening with a word of its own, so
// that no reply can lean on another's beginning.
TEST(ShippedDataset, LongRepliesHaveEightToFifteenWordsAndOpenDifferently) {
    Tokenizer tok;
    // Entries that do not count as words: "Привет, как дела?" is 7 ids but 3 words.
    const std::set<std::string> notWords = {" ", "\n", ",", "?", "!", ".", ":", "(", ")", "—"};
    std::set<std::string> openings;
    for (const TrainingSample& s : ShippedSamples("dataset_long.txt", tok)) {
        std::vector<std::string> words;
        for (int id : tok.textToTokens(s.aiText))
            if (!notWords.count(tok.getWord(id))) words.push_back(tok.getWord(id));
        EXPECT_GE(words.size(), 8u) << s.aiText;
        EXPECT_LE(words.size(), 15u) << s.aiText;
        // The length checks above do not end the test, so a reply without words still gets here
        // and has no words[0].
        if (!words.empty()) {
            EXPECT_TRUE(openings.insert(words[0]).second) << "repeated opening: " << s.aiText;
        }
    }
}

}  // namespace
