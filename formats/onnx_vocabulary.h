#pragma once
// The vocabulary a model reading token ids carries in its metadata: a JSON
// array of every entry in id order, the built-in ones first. A model trained
// on other words than the ones in use would load under the wrong words, so
// the entries are read back and checked, not only written.

#include <string>
#include <string_view>
#include <vector>

// The entries as a JSON array of strings: quotes, backslashes and control
// bytes escaped, other bytes as they are.
std::string VocabularyJson(const std::vector<std::string>& entries);

// Fills `entries` from a JSON array of strings (any JSON spacing and escape,
// \u escapes of UTF-16 surrogate pairs included) and returns "", or returns
// why `text` is not one.
std::string ParseVocabularyJson(std::string_view text, std::vector<std::string>& entries);

// Fills `addedWords` with the entries after the built-in ones and returns "",
// or returns why `entries` are not a vocabulary of this program: a built-in
// entry changed or missing, or an added word that a vocabulary file could
// not hold (see AddedWordProblem).
std::string AddedWordsOf(const std::vector<std::string>& entries, std::vector<std::string>& addedWords);
