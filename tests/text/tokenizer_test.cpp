#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "Ondari/token/token.h"

namespace {

struct TokenCase {
    std::string text;
    std::vector<int32_t> ids;
};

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
        size_t bestLength = 0;
        for (const auto& [word, id] : tok.wordToId) {
            if (word.size() > bestLength && text.compare(pos, word.size(), word) == 0) {
                best = id;
                bestLength = word.size();
            }
        }
        if (best < 0) {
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
            text += word.substr(0, 1 + gen() % word.size());
            if (gen() % 5 == 0) text += "xyz";
        }
        ASSERT_EQ(tok.textToTokens(text), NaiveTokens(tok, text)) << text;
    }
}

TEST(Tokenizer, AddedWordGetsTheNextIdAndRepeatsAreIgnored) {
    Tokenizer tok;
    tok.add("Приветище");
    tok.add("Привет");
    tok.add("");
    EXPECT_EQ(tok.wordToId.size(), 264u);
    EXPECT_EQ(tok.getWord(263), "Приветище");
    EXPECT_EQ(tok.textToTokens("Приветище Привет"), (std::vector<int32_t>{263, 4, 11}));
}

TEST(Embedder, FillsRowByRowFromTheSeededGenerator) {
    const Embedder emb(3, 4);
    std::mt19937 gen(42);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    ASSERT_EQ(emb.matrix.size(), 3u);
    for (const auto& row : emb.matrix) {
        ASSERT_EQ(row.size(), 4u);
        for (double value : row) EXPECT_EQ(value, dist(gen));
    }
    EXPECT_EQ(Embedder(300, 128).matrix, Embedder(300, 128).matrix);
}

TEST(Embedder, OutOfRangeIdsGiveZerosOfTheRowWidth) {
    const Embedder emb(3, 4);
    EXPECT_EQ(emb.get(2), emb.matrix[2]);
    EXPECT_EQ(emb.get(3), std::vector<double>(4, 0.0));
    EXPECT_EQ(emb.get(-1), std::vector<double>(4, 0.0));
}

}  // namespace
