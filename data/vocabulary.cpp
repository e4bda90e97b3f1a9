/*
 * Tests words meant to follow a tokenizer's built-in entries, keeps the added ones in a text file
 * and takes them out again. The order of the file's lines is the order of the ids, so a word's
 * line number and its id give each other. Adding and removing write the file first and change the
 * tokenizer only after that succeeded, so that a failed write leaves the two in step.
 * AddedWordProblem is the shared test, used both on the words of a dataset and on the lines of the
 * file.
 */
#include "data/vocabulary.h"

#include <algorithm>
#include <new>
#include <set>

#include "Ondari/token/token.h"
#include "data/file_io.h"
#include "data/utf8.h"

namespace {

// Without the cast, where char is signed, the bytes of a multi-byte character would be negative,
// so below 0x20, and count as control bytes. A carriage return is one too, so a file with CR LF
// line ends is refused at its first line.
bool HoldsControlByte(const std::string& word) {
    for (char c : word)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
    return false;
}

std::string Quoted(const std::string& word) { return "\"" + word + "\""; }

// Why line `number` cannot follow the entries of `tok`, or "".
std::string LineProblem(const Tokenizer& tok, const std::string& line, size_t number) {
    const std::string problem = AddedWordProblem(tok, line);
    if (problem.empty()) return "";
    const std::string where = "line " + std::to_string(number) + " ";
    const auto entry = tok.wordToId.find(line);
    if (entry == tok.wordToId.end()) return where + problem;
    if (entry->second < BUILT_IN_ENTRIES) return where + Quoted(line) + " is a built-in entry";
    return where + Quoted(line) + " repeats line " + std::to_string(entry->second - BUILT_IN_ENTRIES + 1);
}

// What an editor may put before the first line; it would be part of the first word.
constexpr const char* kByteOrderMark = "\xEF\xBB\xBF";

// The words of the file's lines, or why one is refused.
std::string ParseLines(const std::string& text, std::vector<std::string>& words) {
    if (text.rfind(kByteOrderMark, 0) == 0)
        return "it begins with a UTF-8 byte-order mark, which would become part of its first word: "
               "save it as UTF-8 without one";
    // Each accepted line joins this tokenizer, so that the next is tested against it too. `words`
    // is set after the last line, so a refusal leaves it alone.
    Tokenizer tok;
    size_t start = 0;
    for (size_t number = 1; start < text.size(); ++number) {
        // A last line without a line feed makes find return npos, which min turns into the text's
        // size. For "a\nb\n", start reaches 4 after "b" and the loop ends, so the final line feed
        // adds no empty line.
        const size_t end = std::min(text.find('\n', start), text.size());
        const std::string line = text.substr(start, end - start);
        const std::string problem = LineProblem(tok, line, number);
        if (!problem.empty()) return problem;
        tok.add(line);
        start = end + 1;
    }
    words = tok.addedWords();
    return "";
}

}  // namespace

std::string AddedWordProblem(const Tokenizer& tok, const std::string& word) {
    if (word.empty()) return "is empty";
    if (word.find(' ') != std::string::npos) return "holds a space";
    if (HoldsControlByte(word)) return "holds a control byte";
    if (!IsValidUtf8(word)) return "is not valid UTF-8";
    if (tok.wordToId.count(word)) return Quoted(word) + " is already an entry";
    return "";
}

std::vector<std::string> WordsNotInVocabulary(const std::vector<TrainingSample>& samples, const Tokenizer& tok) {
    // A word's first appearance counts, so the texts are read as one.
    std::string text;
    for (const TrainingSample& sample : samples) text += sample.userText + "\n" + sample.aiText + "\n";
    std::vector<std::string> words;
    for (std::string& word : tok.wordsNotInVocabulary(text))
        if (AddedWordProblem(tok, word).empty()) words.push_back(std::move(word));
    return words;
}

std::string ReadVocabularyFile(const std::string& path, std::vector<std::string>& addedWords) {
    if (FileIsMissing(path)) {
        addedWords.clear();
        return "";
    }
    const std::string broken = BrokenLinkProblem(path);
    if (!broken.empty()) return broken;
    try {
        std::vector<uint8_t> bytes;
        const std::string problem = ReadWholeFile(path, bytes, kMaxVocabularyFileBytes);
        if (!problem.empty()) return problem;
        return ParseLines(std::string(bytes.begin(), bytes.end()), addedWords);
    } catch (const std::bad_alloc&) {
        return "not enough memory to read it";
    }
}

std::string WriteVocabularyFile(const std::string& path, const std::vector<std::string>& addedWords) {
    // As the reader refuses it: the words it named may lie where it points, out of reach.
    const std::string broken = BrokenLinkProblem(path);
    if (!broken.empty()) return broken;
    std::vector<uint8_t> bytes;
    for (const std::string& word : addedWords) {
        bytes.insert(bytes.end(), word.begin(), word.end());
        bytes.push_back('\n');
    }
    // ReadVocabularyFile passes the same limit to its read, so a larger file could be written but
    // not read back.
    if (bytes.size() > kMaxVocabularyFileBytes)
        return "the words take " + std::to_string(bytes.size()) + " bytes, more than the " +
               std::to_string(kMaxVocabularyFileBytes) + " a vocabulary file may hold";
    return WriteFileAtomically(path, bytes);
}

// The words are not tested here: each must be one that AddedWordProblem accepts, and none may
// repeat, since one bad line makes the reader refuse the whole file.
std::string AddWordsKeptIn(Tokenizer& tok, const std::vector<std::string>& words, const std::string& path) {
    if (!path.empty()) {
        std::vector<std::string> grown = tok.addedWords();
        // The new words go last, so that the earlier ones keep their lines and ids.
        grown.insert(grown.end(), words.begin(), words.end());
        const std::string problem = WriteVocabularyFile(path, grown);
        if (!problem.empty()) return problem;
    }
    for (const std::string& word : words) tok.add(word);
    return "";
}

std::vector<std::string> AddedWordsNotUsedBy(const std::vector<TrainingSample>& samples, const Tokenizer& tok) {
    std::vector<bool> used(static_cast<size_t>(tok.size()), false);
    for (const TrainingSample& sample : samples)
        for (const std::string* text : {&sample.userText, &sample.aiText})
            for (int32_t id : tok.textToTokens(*text)) used[static_cast<size_t>(id)] = true;
    std::vector<std::string> unused;
    // Built-in entries are skipped, used or not, as they cannot be removed.
    for (int32_t id = BUILT_IN_ENTRIES; id < tok.size(); ++id)
        if (!used[static_cast<size_t>(id)]) unused.push_back(tok.getWord(id));
    return unused;
}

int32_t LowestIdOf(const Tokenizer& tok, const std::vector<std::string>& words) {
    int32_t lowest = tok.size();
    for (const std::string& word : words) {
        const auto entry = tok.wordToId.find(word);
        if (entry != tok.wordToId.end() && entry->second >= BUILT_IN_ENTRIES) lowest = std::min(lowest, entry->second);
    }
    return lowest;
}

namespace {

std::vector<std::string> AddedWordsBut(const Tokenizer& tok, const std::vector<std::string>& words) {
    const std::set<std::string> removed(words.begin(), words.end());
    std::vector<std::string> kept;
    for (const std::string& word : tok.addedWords())
        if (!removed.count(word)) kept.push_back(word);
    return kept;
}

}  // namespace

// With the added words a, b and c, removing c moves nothing, while removing b gives c the id of b.
// When none of `words` is an added word, `lowest` is tok.size(), no id lies above it and the
// answer is false.
bool RemovingRenumbers(const Tokenizer& tok, const std::vector<std::string>& words) {
    const int32_t lowest = LowestIdOf(tok, words);
    const std::vector<std::string> kept = AddedWordsBut(tok, words);
    // The kept words below `lowest` keep their ids; any other one moves down.
    return std::any_of(kept.begin(), kept.end(),
                       [&](const std::string& word) { return tok.wordToId.at(word) > lowest; });
}

std::string RemoveWordsKeptIn(Tokenizer& tok, const std::vector<std::string>& words, const std::string& path) {
    const std::vector<std::string> kept = AddedWordsBut(tok, words);
    if (!path.empty()) {
        const std::string problem = WriteVocabularyFile(path, kept);
        if (!problem.empty()) return problem;
    }
    // The rebuilt tokenizer numbers the kept words without gaps. LowestIdOf and RemovingRenumbers
    // must be asked before this point, as they look the removed words up in `tok`.
    tok = Tokenizer(kept);
    return "";
}
