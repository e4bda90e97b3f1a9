// The words a user adds: which words of a dataset they are, and the
// vocabulary file, refused as a whole for any bad line; and the words taken
// out again: which ones the samples do not use, and the ids that follow.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "Ondari/token/token.h"
#include "data/vocabulary.h"
#include "tests/support/byte_files.h"
#include "tests/support/temp_dir.h"

namespace {

// Runs the vocabulary functions on real files in a temporary folder and on tokenizers built in
// place. The file functions and the removal return a reason as text, empty on success, so the
// checks compare that text and then what was left behind. Several output vectors start with an old
// word, which tells a cleared list from an untouched one. Added words get the ids after the
// built-in entries, in list order, and the removal tests rest on that numbering. Files are
// compared as raw bytes, line ends included.
std::string ReadText(const std::string& path) {
    const Bytes bytes = ReadBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

const std::vector<std::string> kWords = {"Hello", "don't", "Здравствуй", "naïve", "(x"};

TEST(VocabularyFile, WrittenOneWordALineAndReadBack) {
    TempDir dir;
    ASSERT_EQ(WriteVocabularyFile(dir.File("vocabulary.txt"), kWords), "");
    EXPECT_EQ(ReadText(dir.File("vocabulary.txt")), "Hello\ndon't\nЗдравствуй\nnaïve\n(x\n");
    std::vector<std::string> words;
    ASSERT_EQ(ReadVocabularyFile(dir.File("vocabulary.txt"), words), "");
    EXPECT_EQ(words, kWords);

    // An empty list is written as an empty file, not refused. `words` still holds the five words
    // of the first read, so the second read must clear it rather than append.
    ASSERT_EQ(WriteVocabularyFile(dir.File("vocabulary.txt"), {}), "");
    EXPECT_EQ(ReadText(dir.File("vocabulary.txt")), "");
    ASSERT_EQ(ReadVocabularyFile(dir.File("vocabulary.txt"), words), "");
    EXPECT_EQ(words, std::vector<std::string>{});
}

TEST(VocabularyFile, NoFileIsNoAddedWords) {
    TempDir dir;
    std::vector<std::string> words = {"old"};
    EXPECT_EQ(ReadVocabularyFile(dir.File("vocabulary.txt"), words), "");
    EXPECT_EQ(words, std::vector<std::string>{});
}

TEST(VocabularyFile, ALastLineWithoutALineFeedCounts) {
    TempDir dir;
    std::vector<std::string> words;
    ASSERT_EQ(ReadVocabularyFile(dir.Write("vocabulary.txt", "Hello\nthere"), words), "");
    EXPECT_EQ(words, (std::vector<std::string>{"Hello", "there"}));
}

struct RefusedCase {
    const char* name;
    std::string content;
    std::string reason;
};

TEST(VocabularyFile, ABadLineRefusesTheWholeFileAndChangesNothing) {
    // Only a line feed ends a line, so in "Hello\r\nthere\r\n" the carriage return stays in the
    // first word and is refused as a control byte. The byte D0 opens a two-byte character whose
    // second byte never comes; C0 AF is an overlong form of the slash. Lines count from 1, and a
    // repeat names both its own line and the earlier one. The last case is one byte over the cap.
    const std::vector<RefusedCase> cases = {
        {"empty line", "Hello\n\nthere\n", "line 2 is empty"},
        {"space", "Hello there\n", "line 1 holds a space"},
        {"carriage return", "Hello\r\nthere\r\n", "line 1 holds a control byte"},
        {"tab", "one\ttwo\n", "line 1 holds a control byte"},
        {"built-in entry", "Hello\nПривет\n", "line 2 \"Привет\" is a built-in entry"},
        {"built-in mark", ",\n", "line 1 \",\" is a built-in entry"},
        {"repeat", "Hello\nthere\nHello\n", "line 3 \"Hello\" repeats line 1"},
        {"cut character", "Hello\n\xD0\n", "line 2 is not valid UTF-8"},
        {"overlong form", "\xC0\xAF\n", "line 1 is not valid UTF-8"},
        {"byte-order mark", "\xEF\xBB\xBFHello\nthere\n",
         "it begins with a UTF-8 byte-order mark, which would become part of its first word: save it as UTF-8 without "
         "one"},
        {"past the size cap", std::string(kMaxVocabularyFileBytes + 1, 'a'), "it is too large"},
    };
    TempDir dir;
    for (const RefusedCase& c : cases) {
        const std::string path = dir.Write("vocabulary.txt", c.content);
        // Words read before the bad line must not leak out: in the repeat case two good lines come
        // first, yet the vector must still hold just "kept".
        std::vector<std::string> words = {"kept"};
        const std::string reason = ReadVocabularyFile(path, words);
        EXPECT_NE(reason.find(c.reason), std::string::npos) << c.name << ": " << reason;
        EXPECT_EQ(words, std::vector<std::string>{"kept"}) << c.name;
        EXPECT_EQ(ReadText(path), c.content) << c.name;
    }
    std::filesystem::create_directory(dir.File("folder"));
    std::vector<std::string> words = {"kept"};
    EXPECT_EQ(ReadVocabularyFile(dir.File("folder"), words), "it is a folder");
    EXPECT_EQ(words, std::vector<std::string>{"kept"});
}

// A link to nothing may name a vocabulary that is out of reach for now (a
// moved folder, a drive not mounted): neither side takes it for no file.
TEST(VocabularyFile, ALinkThatLeadsNowhereIsRefusedByTheReaderAndTheWriterAlike) {
    TempDir dir;
    // The folder exists and only the file in it is missing, so a writer that followed the link
    // could create that file. The check after the loop depends on this.
    std::filesystem::create_directory(dir.File("elsewhere"));
    std::filesystem::create_symlink("elsewhere/vocabulary.txt", dir.File("dangling"));
    std::filesystem::create_symlink("loop-b", dir.File("loop-a"));
    std::filesystem::create_symlink("loop-a", dir.File("loop-b"));
    const std::pair<const char*, std::string> cases[] = {
        {"dangling", "it is a symbolic link to \"" + dir.File("elsewhere/vocabulary.txt") + "\", which does not exist"},
        {"loop-a", "it is a loop of symbolic links"},
    };
    for (const auto& [name, reason] : cases) {
        SCOPED_TRACE(name);
        std::vector<std::string> words = {"kept"};
        EXPECT_EQ(ReadVocabularyFile(dir.File(name), words), reason);
        EXPECT_EQ(words, std::vector<std::string>{"kept"});
        EXPECT_EQ(WriteVocabularyFile(dir.File(name), {"Hello"}), reason);
    }
    EXPECT_FALSE(std::filesystem::exists(dir.File("elsewhere/vocabulary.txt")))
        << "the writer made what the link names";

    // A link to a file is read and written through, the link kept.
    std::filesystem::create_symlink("real.txt", dir.File("link"));
    dir.Write("real.txt", "Hello\n");
    ASSERT_EQ(WriteVocabularyFile(dir.File("link"), {"Hello", "there"}), "");
    // Replacing the link with a plain file would read back the same words, so the link itself has
    // to be checked too.
    EXPECT_TRUE(std::filesystem::is_symlink(dir.File("link")));
    std::vector<std::string> words;
    ASSERT_EQ(ReadVocabularyFile(dir.File("link"), words), "");
    EXPECT_EQ(words, (std::vector<std::string>{"Hello", "there"}));
}

TEST(VocabularyFile, WordsPastTheSizeCapAreNotWritten) {
    TempDir dir;
    const std::string path = dir.Write("vocabulary.txt", "old\n");
    // Each "abc" takes 4 bytes with its line feed. With the cap at 4194304 bytes, 1048576 words
    // would fill it exactly, and the one extra makes 4194308.
    const std::vector<std::string> words(kMaxVocabularyFileBytes / 4 + 1, "abc");
    EXPECT_NE(WriteVocabularyFile(path, words).find("more than the 4194304 a vocabulary file may hold"),
              std::string::npos);
    EXPECT_EQ(ReadText(path), "old\n");
}

TEST(WordsNotInVocabulary, OfPromptsAndRepliesInOrderOfFirstAppearance) {
    const Tokenizer tok({"friend"});
    // Case counts, so "Hello" and "hello" are two words, while the second "there" adds nothing.
    // "friend" is already added and "Привет" is built in. The lone byte D0, and "bad" and "word"
    // joined by the byte FF, are not reported at all.
    const std::vector<TrainingSample> samples = {
        {"Hello, friend!", "Hi there."},
        {"hello\nthere", "Привет, Hello \xD0 bad\xFFword"},
    };
    EXPECT_EQ(WordsNotInVocabulary(samples, tok), (std::vector<std::string>{"Hello", "Hi", "there", "hello"}));
    EXPECT_EQ(WordsNotInVocabulary({}, tok), std::vector<std::string>{});
}

// The words found are where longest match takes entries: once they are added,
// no word is missing and each of them is used, so adding and removing the
// unused ones never goes round in a circle. Words with marks, as an older
// rule added them, are in the vocabulary from the start.
TEST(WordsNotInVocabulary, OnceAddedNoneIsMissingAndEachIsUsed) {
    const std::string pieces[] = {"a", "b", "Я", "й", "'", "-", "\"", "?", "(", "[", "]", "USER", "—", " ", "\n", "7"};
    std::mt19937 gen(5);
    for (int round = 0; round < 300; ++round) {
        std::string texts[4];
        for (std::string& text : texts)
            for (int k = 0; k < 30; ++k) text += pieces[gen() % std::size(pieces)];
        const std::vector<TrainingSample> samples = {{texts[0], texts[1]}, {texts[2], texts[3]}};
        // These four compete with the found words for the longest match. They are not in `added`,
        // so one of them may go unused without failing the test.
        Tokenizer tok({"a?\"", "(b", "b'", "Я-"});
        const std::vector<std::string> added = WordsNotInVocabulary(samples, tok);
        // Each addition can change where the longest match falls, so the whole set goes in before
        // the samples are looked at again; a single pass has to be enough.
        for (const std::string& word : added) tok.add(word);
        ASSERT_EQ(WordsNotInVocabulary(samples, tok), std::vector<std::string>{})
            << texts[0] << texts[1] << texts[2] << texts[3];
        for (const std::string& unused : AddedWordsNotUsedBy(samples, tok))
            ASSERT_TRUE(std::find(added.begin(), added.end(), unused) == added.end()) << unused << " is not used";
    }
}

struct AddedWordCase {
    std::string word;
    std::string problem;
};

TEST(AddedWordProblem, NamesWhyAWordCannotBeAdded) {
    const Tokenizer tok({"Hello"});
    // "Rudo" is not given to the tokenizer above, so it is a built-in entry, and it gets the same
    // reason as the added "Hello". The bytes E2 80 are a three-byte character without its last
    // byte.
    const std::vector<AddedWordCase> cases = {
        {"there", ""},
        {"", "is empty"},
        {"a b", "holds a space"},
        {"a\x7F", "holds a control byte"},
        {"\xE2\x80", "is not valid UTF-8"},
        {"Hello", "\"Hello\" is already an entry"},
        {"Rudo", "\"Rudo\" is already an entry"},
    };
    for (const AddedWordCase& c : cases) EXPECT_EQ(AddedWordProblem(tok, c.word), c.problem) << c.word;
}

// Use is what the network sees: the ids of the tokenised texts. "Hello,"
// is taken whole by the longest match, so the word "Hello" is not used.
TEST(AddedWordsNotUsedBy, TheAddedWordsWhoseIdsNoPromptOrReplyHolds) {
    const Tokenizer tok({"Hello", "Hello,", "friend", "there", "far"});
    const std::vector<TrainingSample> samples = {{"Hello, friend", "Привет"}, {"Да", "there"}};
    EXPECT_EQ(AddedWordsNotUsedBy(samples, tok), (std::vector<std::string>{"Hello", "far"}));
    // With no samples nothing is used, so each added word is returned. Built-in entries are never
    // reported, hence the empty list for a tokenizer without added words.
    EXPECT_EQ(AddedWordsNotUsedBy({}, tok), tok.addedWords());
    EXPECT_EQ(AddedWordsNotUsedBy(samples, Tokenizer()), std::vector<std::string>{});
}

// `renumbers` is true when a word that stays comes after a removed one. Removing "b2" moves "c3"
// and "d4" down one id each; removing "c3" and "d4", in either order, or the whole list moves no
// word that stays.
struct RemovalCase {
    std::vector<std::string> removed;
    bool renumbers;
    std::vector<std::string> kept;
};

TEST(RemoveWordsKeptIn, TheWordsAfterARemovedOneMoveDownAndTheFileHoldsTheRest) {
    const std::vector<std::string> added = {"a1", "b2", "c3", "d4"};
    const std::vector<RemovalCase> cases = {
        {{"d4"}, false, {"a1", "b2", "c3"}},
        {{"c3", "d4"}, false, {"a1", "b2"}},
        {{"d4", "c3"}, false, {"a1", "b2"}},
        {{"b2"}, true, {"a1", "c3", "d4"}},
        {{"a1", "d4"}, true, {"b2", "c3"}},
        {added, false, {}},
        // A built-in entry is no added word: it stays, and nothing moves for it.
        {{"Привет"}, false, added},
    };
    for (const RemovalCase& c : cases) {
        SCOPED_TRACE(c.removed.front() + " and " + std::to_string(c.removed.size() - 1) + " more");
        TempDir dir;
        const std::string path = dir.File("vocabulary.txt");
        Tokenizer tok(added);
        const int32_t hello = tok.wordToId.at("Привет");
        // Asked before the removal, while the words are still entries of the tokenizer.
        EXPECT_EQ(RemovingRenumbers(tok, c.removed), c.renumbers);
        ASSERT_EQ(RemoveWordsKeptIn(tok, c.removed, path), "");
        EXPECT_EQ(tok.addedWords(), c.kept);
        // The kept words must follow the built-in entries without a gap: once "a1" and "d4" are
        // gone, "b2" drops from BUILT_IN_ENTRIES + 1 to BUILT_IN_ENTRIES and "c3" comes right
        // after it.
        for (size_t i = 0; i < c.kept.size(); ++i)
            EXPECT_EQ(tok.textToTokens(c.kept[i]), std::vector<int32_t>{BUILT_IN_ENTRIES + static_cast<int32_t>(i)});
        EXPECT_EQ(tok.wordToId.at("Привет"), hello);
        EXPECT_EQ(tok.size(), BUILT_IN_ENTRIES + static_cast<int32_t>(c.kept.size()));
        std::vector<std::string> read;
        ASSERT_EQ(ReadVocabularyFile(path, read), "");
        EXPECT_EQ(read, c.kept);
    }
}

TEST(RemoveWordsKeptIn, AFileThatCannotBeWrittenLeavesTheTokenizerAsItWas) {
    TempDir dir;
    const std::string path = dir.File("vocabulary.txt");
    // A folder in the file's place makes the write fail. The words must then keep their ids, or
    // the tokenizer would differ from the vocabulary on disk.
    std::filesystem::create_directory(path);
    Tokenizer tok({"a1", "b2"});
    EXPECT_NE(RemoveWordsKeptIn(tok, {"a1"}, path), "");
    EXPECT_EQ(tok.addedWords(), (std::vector<std::string>{"a1", "b2"}));
    EXPECT_EQ(tok.textToTokens("a1"), std::vector<int32_t>{BUILT_IN_ENTRIES});
}

}  // namespace
