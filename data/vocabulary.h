#pragma once
// The words a user added to the built-in vocabulary: which words of a
// dataset they would be, and the file that keeps them, one word a line.

#include <cstdint>
#include <string>
#include <vector>

#include "data/dataset.h"

class Tokenizer;

// The file's name; it lies beside the architecture file.
constexpr const char* kVocabularyFileName = "vocabulary.txt";
// The most a vocabulary file may hold: far above the words of any dialogue
// set (5,000 words take about 50 KiB).
constexpr uint64_t kMaxVocabularyFileBytes = 4 * 1024 * 1024;

// "" when `word` may be added after the entries of `tok`, or why not: it is
// empty, holds a space or a control byte, is not valid UTF-8 or is an entry.
std::string AddedWordProblem(const Tokenizer& tok, const std::string& word);

// The words of the samples (prompts and replies, in sample order) that are
// no entry of `tok` and may be added, each once, in the order of their first
// appearance; see Tokenizer::wordsNotInVocabulary.
std::vector<std::string> WordsNotInVocabulary(const std::vector<TrainingSample>& samples, const Tokenizer& tok);

// Fills `addedWords` from the file at `path` and returns "", with no words
// when there is no file (a last line may lack its line feed); or returns why
// the file is refused as a whole (it cannot be read, is a symbolic link to
// nothing, is larger than kMaxVocabularyFileBytes, begins with a byte-order
// mark or holds a line that AddedWordProblem refuses after the built-in
// entries and the lines before it), and then `addedWords` is unchanged.
std::string ReadVocabularyFile(const std::string& path, std::vector<std::string>& addedWords);

// Replaces the file at `path` atomically with `addedWords`, one a line, each
// line ending in a line feed; "" or why not (then the file is unchanged). A
// symbolic link to nothing is refused as the reader refuses it.
std::string WriteVocabularyFile(const std::string& path, const std::vector<std::string>& addedWords);

// Adds `words` after the entries of `tok`, once the file at `path` holds the
// grown vocabulary (no file is written for ""); when the file cannot be
// written, returns why and leaves `tok` as it was.
std::string AddWordsKeptIn(Tokenizer& tok, const std::vector<std::string>& words, const std::string& path);

// The added words of `tok` whose ids no prompt or reply of `samples` holds
// when tokenised, in id order.
std::vector<std::string> AddedWordsNotUsedBy(const std::vector<TrainingSample>& samples, const Tokenizer& tok);
// Whether removing `words` gives an added word that stays a new id: one of
// them comes before it.
bool RemovingRenumbers(const Tokenizer& tok, const std::vector<std::string>& words);
// The lowest id of the added words of `tok` among `words`, or tok.size()
// when there is none: the ids below it keep their words when `words` are
// removed.
int32_t LowestIdOf(const Tokenizer& tok, const std::vector<std::string>& words);
// Removes the added words among `words` from `tok` once the file at `path`
// holds the rest (no file is written for ""); the built-in entries stay, and
// the added words after a removed one take its place. When the file cannot be
// written, returns why and leaves `tok` as it was.
std::string RemoveWordsKeptIn(Tokenizer& tok, const std::vector<std::string>& words, const std::string& path);
