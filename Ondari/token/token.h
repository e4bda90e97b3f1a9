#pragma once
// Word-level tokenizer over the built-in seed vocabulary and the words a user
// added after it, and the fixed random embedding table that turns token ids
// into input vectors.

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

// Id of "[EOS]", the marker that ends a reply.
constexpr int32_t END_OF_REPLY_ID = 0;
// The built-in entries; an added word's id is this plus its position.
constexpr int32_t BUILT_IN_ENTRIES = 263;

class Tokenizer {
public:
    Tokenizer();
    // The built-in entries followed by `addedWords` in their order; as add
    // does, it skips an empty word or one that is already an entry.
    explicit Tokenizer(const std::vector<std::string>& addedWords);
    void add(std::string word);
    std::string getWord(int id) const;
    std::vector<int32_t> textToTokens(const std::string& text) const;
    int32_t size() const { return static_cast<int32_t>(idToWord.size()); }
    // The entries after the built-in ones, in id order.
    std::vector<std::string> addedWords() const;
    // The words of `text` that are no entry, each once, in the order of their
    // first appearance. Blanks (spaces, tabs, line breaks) part words, and
    // each ASCII mark and the dash "—" is a word of its own: "dog?\"" is "dog",
    // "?" and "\"". An apostrophe or hyphen between two letters (any bytes but
    // blanks and marks) stays inside: "don't", "Пока-пока". Where an entry
    // reaches over the word found there, as "[USER]" does over "[", the
    // entry is taken, as longest match takes it.
    std::vector<std::string> wordsNotInVocabulary(const std::string& text) const;

    std::map<std::string, int32_t> wordToId;
    std::map<int32_t, std::string> idToWord;

private:
    // The id of the longest entry that starts at text[pos], or -1.
    int32_t longestMatchAt(const std::string& text, size_t pos) const;

    // The entries as a tree of their bytes, so that the longest match costs
    // the length of the match, not the number of entries: thousands of added
    // words share first bytes (every Cyrillic word starts with 0xD0 or 0xD1).
    struct Node {
        int32_t id = -1;                                      // the entry that ends here
        std::vector<std::pair<unsigned char, int32_t>> next;  // byte, node; sorted by byte
    };
    int32_t childOf(int32_t node, unsigned char byte) const;
    // The first-byte buckets: the node after each first byte, or -1.
    std::array<int32_t, 256> firstByteNode;
    std::vector<Node> nodes;
};

class Embedder {
public:
    Embedder(int vSize, int dim);
    std::vector<double> get(int id) const;

    std::vector<std::vector<double>> matrix;
};
