#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Ondari/token/token.h"
#include "data/chat_text.h"

namespace {

TEST(SpellTokens, JoinsTheWordsWithTheSpacingTheIdsCarry) {
    const Tokenizer tok;
    struct Case {
        std::vector<int> ids;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{51, 4, 52, 73, 4, 39, 4, 53, 10}, "Доброе утро! Как спалось?"},
        {{11, 7, 4, 8, 4, 9, 10}, "Привет, как дела?"},
        {{6, 73, 5, 39, 4, 9, 10}, "Приветик!\nКак дела?"},
        {{4, 4, 5}, "  \n"},
        {{2, 11, 3}, "[USER]Привет[AI]"},      // markers are words like any other
        {{11, 270, -1, 6}, "ПриветПриветик"},  // ids without a word add nothing
        {{}, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(SpellTokens(tok, c.ids), c.text);
}

TEST(WordsOutsideVocabulary, NamesEachWordTheTokenizerCannotKeepWholeOnce) {
    const Tokenizer tok;
    struct Case {
        std::string line;
        std::vector<std::string> unknown;
    };
    const std::vector<Case> cases = {
        {"Привет, как дела?", {}},
        {"Доброе утро!\tКак спалось?", {}},
        {"Hello Привет", {"Hello"}},
        {"какой день", {"какой"}},  // matched in part: "как" and "о", but "й" is dropped
        {"привет Hi привет!", {"привет", "Hi"}},
        {"Hello, (Hi) какой?", {"Hello", "Hi", "какой"}},  // named without the marks the vocabulary keeps
        {"Привет@ Привет;", {"Привет@", "Привет;"}},       // but with those it drops
        {"?!", {}},
        {"@@", {"@@"}},
        {"Привет 😀 😀", {"😀"}},
        {"", {}},
        {"   ", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(WordsOutsideVocabulary(tok, c.line), c.unknown) << c.line;
}

TEST(IsBlankLine, OnlyEmptyOrBlankLinesAre) {
    for (const char* blank : {"", " ", "   ", "\t", " \t \r\n"}) EXPECT_TRUE(IsBlankLine(blank)) << '"' << blank << '"';
    for (const char* line : {"a", "  Привет  ", "\t.", "Hello"}) EXPECT_FALSE(IsBlankLine(line)) << line;
}

TEST(Utf8PrefixLength, CutsBeforeACharacterThatWouldNotFitWhole) {
    struct Case {
        std::string text;
        size_t limit;
        size_t length;
    };
    const std::string two = "д";    // 2 bytes
    const std::string three = "—";  // 3 bytes
    const std::string four = "😀";   // 4 bytes
    const std::vector<Case> cases = {
        {"abc", 5, 3},        {"abc", 3, 3},
        {"abc", 2, 2},        {two + two, 3, 2},  // the second letter would need bytes 2 and 3
        {two + two, 4, 4},    {"a" + two + two, 4, 3},
        {"ab" + three, 4, 2},  // limit inside the 3-byte character, at its second byte
        {"a" + three, 3, 1},   // and at its third
        {"a" + three, 4, 4},  {"a" + four, 4, 1},
        {two, 1, 0},          {"", 0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Utf8PrefixLength(c.text.data(), c.text.size(), c.limit), c.length) << c.text << " " << c.limit;
    // Continuation bytes without a lead byte are not a character to keep whole.
    const std::string stray(6, '\x80');
    EXPECT_EQ(Utf8PrefixLength(stray.data(), stray.size(), 5), 5u);
}

}  // namespace
