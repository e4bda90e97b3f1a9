#include "data/chat_text.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <string>

#include "Ondari/token/token.h"

namespace {

const char* const kBlanks = " \t\r\n\v\f";

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

bool IsKnownMark(const Tokenizer& tok, char c) {
    return std::ispunct(static_cast<unsigned char>(c)) && tok.wordToId.count(std::string(1, c)) > 0;
}

// The tokenizer keeps these marks, so leaving them out of the name hides no
// dropped byte.
std::string WithoutKnownMarksAtEnds(const Tokenizer& tok, const std::string& word) {
    size_t begin = 0;
    size_t end = word.size();
    while (begin < end && IsKnownMark(tok, word[begin])) ++begin;
    while (end > begin && IsKnownMark(tok, word[end - 1])) --end;
    return begin < end ? word.substr(begin, end - begin) : word;
}

}  // namespace

std::string SpellTokens(const Tokenizer& tok, const std::vector<int>& ids) {
    std::string text;
    for (int id : ids) text += tok.getWord(id);
    return text;
}

std::string TokenLabel(const Tokenizer& tok, int id) {
    const std::string word = tok.getWord(id);
    if (word == " ") return "(space)";
    if (word == "\n") return "(line feed)";
    if (word.empty()) return "(id " + std::to_string(id) + ": no word)";
    return word;
}

std::string ChanceLine(const Tokenizer& tok, const TokenChance& chance, bool chosen) {
    char percent[32];
    std::snprintf(percent, sizeof percent, "%6.2f %%", chance.probability * 100.0);
    return std::string(percent) + "  " + TokenLabel(tok, chance.id) + (chosen ? "  <- chosen" : "");
}

std::vector<std::string> WordsOutsideVocabulary(const Tokenizer& tok, const std::string& line) {
    // No entry but the blank ones holds a blank, so a word is matched alone
    // exactly as inside the line.
    std::vector<std::string> unknown;
    size_t start = line.find_first_not_of(kBlanks);
    while (start != std::string::npos) {
        const size_t end = std::min(line.find_first_of(kBlanks, start), line.size());
        const std::string word = line.substr(start, end - start);
        const std::vector<int32_t> ids = tok.textToTokens(word);
        const std::string name = WithoutKnownMarksAtEnds(tok, word);
        if (SpellTokens(tok, std::vector<int>(ids.begin(), ids.end())) != word &&
            std::find(unknown.begin(), unknown.end(), name) == unknown.end())
            unknown.push_back(name);
        start = line.find_first_not_of(kBlanks, end);
    }
    return unknown;
}

bool IsBlankLine(const std::string& line) { return line.find_first_not_of(kBlanks) == std::string::npos; }

size_t Utf8PrefixLength(const char* text, size_t length, size_t limit) {
    if (length <= limit) return length;
    size_t cut = limit;
    // A character takes four bytes at most; a longer run of continuation
    // bytes is no character, and is cut where the limit falls.
    for (int back = 0; back < 3 && cut > 0 && IsContinuationByte(text[cut]); ++back) --cut;
    return IsContinuationByte(text[cut]) ? limit : cut;
}
