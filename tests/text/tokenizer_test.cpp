/*
 * Checks how Tokenizer turns text into ids and back, and how Embedder fills its table of vectors.
 * Text is read from left to right: the longest entry that matches at a position gives its id, and
 * a byte where none matches is skipped. Fixed examples pin known ids, then random text is compared
 * with a slow reference scan, first for the built-in vocabulary and later with words added behind
 * it. Built-in ids run from 0 to 262, so the first added word gets 263.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "Ondari/token/token.h"

namespace {

struct TokenCase {
    std::string text;
    std::vector<int32_t> ids;
};

// Runs once per TokenCase. The cases have no names, so gtest numbers them from 0: a failure ending
// in "/4" is the fifth one, "какой".
class TokenizeText : public ::testing::TestWithParam<TokenCase> {};

TEST_P(TokenizeText, GivesTheExpectedIds) {
    const Tokenizer tok;
    EXPECT_EQ(tok.textToTokens(GetParam().text), GetParam().ids) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(Examples, TokenizeText,
                         ::testing::Values(TokenCase{"Привет, как дела?", {11, 7, 4, 8, 4, 9, 10}},
                                           TokenCase{"Пока-пока!", {148, 73}}, TokenCase{"Что-то", {243}},
                                           TokenCase{"Приветик", {6}},           // the longest entry wins
                                           TokenCase{"какой", {8, 183}},         // no word boundaries; "й" is skipped
                                           TokenCase{"привет", {71, 128}},       // case matters
                                           TokenCase{"[USER]Да\n", {2, 48, 5}},  // markers and line feeds are entries
                                           TokenCase{"Hi Привет😀!", {4, 11, 73}},  // Latin letters and emoji vanish
                                           TokenCase{"ЁПривет", {11}},  // skipping a 2-byte letter byte by byte
                                           TokenCase{"Hello", {}}, TokenCase{"", {}}));

// The two sizes and the lookups together show that words and ids map one to one. The last check
// shows that each entry, read as text, comes back as its own single id and not as shorter pieces.
TEST(Tokenizer, SeedVocabularyRoundTripsEveryId) {
    const Tokenizer tok;
    ASSERT_EQ(tok.wordToId.size(), 263u);
    ASSERT_EQ(tok.idToWord.size(), 263u);
    for (int id = 0; id < 263; ++id) {
        const std::string word = tok.getWord(id);
        ASSERT_FALSE(word.empty()) << id;
        EXPECT_EQ(tok.wordToId.at(word), id) << word;
        EXPECT_EQ(tok.textToTokens(word), std::vector<int32_t>{id}) << word;
    }
}

// Ids just outside the range, -1 and 263, give an empty string instead of an error.
TEST(Tokenizer, GetWordAtTheEdges) {
    const Tokenizer tok;
    EXPECT_EQ(tok.getWord(0), "[EOS]");
    EXPECT_EQ(tok.getWord(4), " ");
    EXPECT_EQ(tok.getWord(5), "\n");
    EXPECT_EQ(tok.getWord(215), "RuDo");
    EXPECT_EQ(tok.getWord(262), "зовут");
    EXPECT_EQ(tok.getWord(263), "");
    EXPECT_EQ(tok.getWord(-1), "");
}

// The plain scan: every entry is tested at every position.
std::vector<int32_t> NaiveTokens(const Tokenizer& tok, const std::string& text) {
    std::vector<int32_t> ids;
    size_t pos = 0;
    while (pos < text.size()) {
        int32_t best = -1;
        // Starting at 0 with a strict comparison means that an empty entry could never win, which
        // would leave pos where it is and the loop without end.
        size_t bestLength = 0;
        for (const auto& [word, id] : tok.wordToId) {
            // compare() stops at the end of the text, so an entry longer than the rest does not
            // match. Two different entries of equal length cannot both match here, so the order in
            // which the map is walked does not affect the result.
            if (word.size() > bestLength && text.compare(pos, word.size(), word) == 0) {
                best = id;
                bestLength = word.size();
            }
        }
        if (best < 0) {
            // Moves on by one byte, not one letter: in "ЁПривет" positions 0 and 1 match nothing
            // and "Привет" is found at 2.
            ++pos;
        } else {
            ids.push_back(best);
            pos += bestLength;
        }
    }
    return ids;
}

TEST(Tokenizer, MatchesThePlainScanOnMixedText) {
    const Tokenizer tok;
    // Pieces of entries glued together, cut at arbitrary bytes, with foreign text.
    std::mt19937 gen(7);
    for (int round = 0; round < 50; ++round) {
        std::string text;
        for (int k = 0; k < 40; ++k) {
            const std::string word = tok.getWord(static_cast<int>(gen() % 263));
            // Takes at least one byte and at most the whole word. The cut may fall inside a
            // multi-byte letter, so the text need not be valid UTF-8. The remainder needs a word
            // that is not empty, which the id range above ensures.
            text += word.substr(0, 1 + gen() % word.size());
            if (gen() % 5 == 0) text += "xyz";
        }
        ASSERT_EQ(tok.textToTokens(text), NaiveTokens(tok, text)) << text;
    }
}

// Neither the repeated "Привет" nor the empty word uses up an id: 263 entries become 264, and
// "Привет" is still 11.
TEST(Tokenizer, AddedWordGetsTheNextIdAndRepeatsAreIgnored) {
    Tokenizer tok;
    tok.add("Приветище");
    tok.add("Привет");
    tok.add("");
    EXPECT_EQ(tok.wordToId.size(), 264u);
    EXPECT_EQ(tok.getWord(263), "Приветище");
    EXPECT_EQ(tok.textToTokens("Приветище Привет"), (std::vector<int32_t>{263, 4, 11}));
}

// "Rudo" is a built-in entry and a prefix of the added "Rudolf", so the first text shows both: the
// longer word gives 263 and "Rudo" alone 255. In the second, "HELLO" leaves no id, only the space
// before it.
TEST(Tokenizer, AddedWordsFollowTheBuiltInEntriesAndWinTheLongestMatch) {
    const Tokenizer tok({"Rudolf", "Hello", "hello"});
    EXPECT_EQ(tok.size(), BUILT_IN_ENTRIES + 3);
    EXPECT_EQ(tok.addedWords(), (std::vector<std::string>{"Rudolf", "Hello", "hello"}));
    EXPECT_EQ(tok.getWord(263), "Rudolf");
    EXPECT_EQ(tok.getWord(265), "hello");
    EXPECT_EQ(tok.getWord(266), "");
    EXPECT_EQ(tok.textToTokens("Rudolf, Rudo!"), (std::vector<int32_t>{263, 7, 4, 255, 73}));
    EXPECT_EQ(tok.textToTokens("Hello hello HELLO"), (std::vector<int32_t>{264, 4, 265, 4}));
    EXPECT_EQ(Tokenizer().addedWords(), std::vector<std::string>{});
}

// An empty list must give the same ids as the default constructor, not just the same number of
// entries.
TEST(Tokenizer, WithNoAddedWordsIsTheBuiltInVocabulary) {
    const Tokenizer builtIn;
    const Tokenizer none(std::vector<std::string>{});
    EXPECT_EQ(none.wordToId, builtIn.wordToId);
    EXPECT_EQ(none.idToWord, builtIn.idToWord);
    EXPECT_EQ(builtIn.size(), BUILT_IN_ENTRIES);
}

TEST(Tokenizer, WithAddedWordsMatchesThePlainScan) {
    std::vector<std::string> added;
    std::mt19937 gen(11);
    // Few and overlapping pieces, so that many words begin alike and some repeat: "a" followed by
    // "b" spells the same as "ab".
    const std::string letters[] = {"a", "b", "ab", "Пр", "и", "в", "т", "—", "'"};
    for (int k = 0; k < 300; ++k) {
        std::string word;
        for (size_t n = 1 + gen() % 4; n > 0; --n) word += letters[gen() % std::size(letters)];
        added.push_back(word);
    }
    const Tokenizer tok(added);
    for (int round = 0; round < 50; ++round) {
        std::string text;
        for (int k = 0; k < 40; ++k) {
            // Drawn from tok.size() and not from 263 + 300, since repeated words may leave fewer
            // entries; an id past the end would give an empty word and a remainder by zero below.
            const std::string word = tok.getWord(static_cast<int>(gen() % tok.size()));
            text += word.substr(0, 1 + gen() % word.size());
            if (gen() % 5 == 0) text += "xyz";
        }
        ASSERT_EQ(tok.textToTokens(text), NaiveTokens(tok, text)) << text;
    }
}

struct WordsCase {
    const char* name;
    std::string text;
    std::vector<std::string> words;
};

TEST(Tokenizer, WordsNotInTheVocabulary) {
    // "cat?\"" and "(x" as the rule that kept marks on words added them.
    const Tokenizer tok({"Rudolf", "cat?\"", "(x"});
    // Spaces and marks part words, and a mark that is no entry is reported as a word itself.
    // "a/b_c" at the end of its case adds "a", "/" and "_", as "b" and "c" were named before. A
    // hyphen or apostrophe between letters keeps the word whole, so "Привет-ка" is reported
    // although "Привет" is an entry. Entries that contain marks are taken first: "(xy" uses up the
    // added "(x" and leaves "y".
    const std::vector<WordsCase> cases = {
        {"marks at the ends", "Hello, there! (friend) well... end—", {"Hello", "there", "friend", "well", "end"}},
        {"quotation marks are words", "Is it a dog?\" \"graduate", {"Is", "it", "a", "dog", "\"", "graduate"}},
        {"other ASCII marks",
         "x;y [b] {c} 50% a/b_c",
         {"x", ";", "y", "[", "b", "]", "{", "c", "}", "50", "%", "a", "/", "_"}},
        {"marks inside part words", "a,b a.b—c", {"a", "b", "c"}},
        {"an apostrophe or hyphen between letters stays",
         "don't Что-либо re-do rock'n'roll 9-й",
         {"don't", "Что-либо", "re-do", "rock'n'roll", "9-й"}},
        {"an apostrophe or hyphen elsewhere is a word", "'single' -x- a--b", {"'", "single", "-", "x", "a", "b"}},
        {"built-in marks alone", "... — ?! ( ) : :)", {}},
        {"built-in entries with marks stay whole", "[USER]Hi[AI]Пока-пока![EOS] Что-то,что-нибудь—что-то", {"Hi"}},
        {"a marker's marks without it", "[AIM]", {"[", "AIM", "]"}},
        {"UTF-8 words with marks",
         "\"Ёлка\" (ёлочка) naïve's café—bar Привет-ка",
         {"\"", "Ёлка", "ёлочка", "naïve's", "café", "bar", "Привет-ка"}},
        {"case", "hello Hello hello HELLO", {"hello", "Hello", "HELLO"}},
        {"an entry and its prefix", "Привет Приве Приветик Приветики", {"Приве", "Приветики"}},
        {"entries in words that longest match breaks", "какой привет", {"какой", "привет"}},
        {"added words and the built-in name", "Rudolf Rudo RuDo Rudolfo", {"Rudolfo"}},
        {"an added entry with marks is taken where it stands", "cat?\" (x cat? (xy", {"cat", "y"}},
        {"each once, in order of first appearance", "b a b c a", {"b", "a", "c"}},
        {"line feeds and tabs part words", "one\ntwo\tthree\r\nfour", {"one", "two", "three", "four"}},
        {"markers and digits", "[USER] 7 77", {"77"}},
        {"nothing", "", {}},
    };
    for (const WordsCase& c : cases) EXPECT_EQ(tok.wordsNotInVocabulary(c.text), c.words) << c.name;
}

// Draws the same numbers alongside the table, so the order matters: row 1 must begin with the
// fifth draw. Exact equality works because both sides use the same library's distribution.
TEST(Embedder, FillsRowByRowFromTheSeededGenerator) {
    const Embedder emb(3, 4);
    std::mt19937 gen(42);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    ASSERT_EQ(emb.matrix.size(), 3u);
    for (const auto& row : emb.matrix) {
        // A row of another width would put this generator out of step with the table for the rows
        // that follow.
        ASSERT_EQ(row.size(), 4u);
        for (double value : row) EXPECT_EQ(value, dist(gen));
    }
    // Two tables built one after the other are equal, so no generator state carries over between
    // them.
    EXPECT_EQ(Embedder(300, 128).matrix, Embedder(300, 128).matrix);
}

// Rows for added words continue the generator, so the rows of the built-in
// sizes keep their values.
TEST(Embedder, ALargerTableKeepsTheRowsOfTheSmallerOne) {
    const Embedder builtIn(300, 128);
    const Embedder larger(5300, 128);
    // Must stop the test on failure, as std::equal reads 300 rows from the larger table without
    // checking its end.
    ASSERT_EQ(larger.matrix.size(), 5300u);
    EXPECT_TRUE(std::equal(builtIn.matrix.begin(), builtIn.matrix.end(), larger.matrix.begin()));
}

// An id without a row still gives a vector of the usual width, 4 here, so its length does not
// depend on the id.
TEST(Embedder, OutOfRangeIdsGiveZerosOfTheRowWidth) {
    const Embedder emb(3, 4);
    EXPECT_EQ(emb.get(2), emb.matrix[2]);
    EXPECT_EQ(emb.get(3), std::vector<double>(4, 0.0));
    EXPECT_EQ(emb.get(-1), std::vector<double>(4, 0.0));
}

}  // namespace
