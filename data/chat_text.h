#pragma once
// Text of the chat as people read it: replies spelled from token ids, the
// words of a typed line that the vocabulary cannot represent, and the checks
// of the input line.

#include <cstddef>
#include <string>
#include <vector>

#include "data/chat_file.h"

class Tokenizer;

// The words of `ids` joined as they stand: the vocabulary has its own space
// and line-feed entries, so the spacing is the one the ids carry. Ids without
// a word add nothing.
std::string SpellTokens(const Tokenizer& tok, const std::vector<int>& ids);

// How a token is named where it stands alone: its word, or what the word is
// when it cannot be seen ("(space)", "(line feed)", "(id 270: no word)").
std::string TokenLabel(const Tokenizer& tok, int id);

// One of a step's likeliest ids as the chat's tooltip and ondari-bench reply
// show it: its probability in percent, its name, and whether it was taken.
std::string ChanceLine(const Tokenizer& tok, const TokenChance& chance, bool chosen);

// The blank-separated words of `line` of which the tokenizer drops some
// bytes, each once, in the order of their first appearance; named without
// the punctuation marks at their ends that the vocabulary holds ("Hello,"
// is named "Hello").
std::vector<std::string> WordsOutsideVocabulary(const Tokenizer& tok, const std::string& line);

// Empty, or nothing but spaces, tabs and line breaks.
bool IsBlankLine(const std::string& line);

// The longest prefix of the `length` bytes of `text` that holds at most
// `limit` bytes and does not end inside a UTF-8 character.
size_t Utf8PrefixLength(const char* text, size_t length, size_t limit);
