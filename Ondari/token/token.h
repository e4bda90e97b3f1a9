#pragma once
// Word-level tokenizer over the fixed seed vocabulary, and the fixed random
// embedding table that turns token ids into input vectors.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

class Tokenizer {
public:
    Tokenizer();
    void add(std::string word);
    std::string getWord(int id) const;
    std::vector<int32_t> textToTokens(const std::string& text) const;

    std::map<std::string, int32_t> wordToId;
    std::map<int32_t, std::string> idToWord;
};

class Embedder {
public:
    Embedder(int vSize, int dim);
    std::vector<double> get(int id) const;

    std::vector<std::vector<double>> matrix;
};
