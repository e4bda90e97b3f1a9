#pragma once
// Word-level tokenizer over the fixed seed vocabulary, and the fixed random
// embedding table that turns token ids into input vectors.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// Id of "[EOS]", the marker that ends a reply.
constexpr int32_t END_OF_REPLY_ID = 0;

class Tokenizer {
public:
    Tokenizer();
    void add(std::string word);
    std::string getWord(int id) const;
    std::vector<int32_t> textToTokens(const std::string& text) const;

    std::map<std::string, int32_t> wordToId;
    std::map<int32_t, std::string> idToWord;

private:
    // The id of the longest entry that starts at text[pos], or -1.
    int32_t longestMatchAt(const std::string& text, size_t pos) const;

    // Ids per first byte, longest entry first, so that the first entry that
    // matches at a position is the longest one.
    std::array<std::vector<int32_t>, 256> idsByFirstByte;
};

class Embedder {
public:
    Embedder(int vSize, int dim);
    std::vector<double> get(int id) const;

    std::vector<std::vector<double>> matrix;
};
