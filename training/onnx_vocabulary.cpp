// A model's vocabulary record: the JSON array of every entry that the export
// writes into "ondari.vocabulary", read back into the words it adds.
#include <cstdint>
#include <string>
#include <vector>

#include "Ondari/token/token.h"
#include "data/vocabulary.h"
#include "training/onnx_model.h"

namespace {

const char* const kNotAnArray = "its vocabulary record is not a JSON array of strings";

// A cursor over text that it does not own, so the string must outlive the reader. Each call reads
// on from `at`, which stays within the text; what a failed String has consumed is not given back,
// so the caller has to end the parse there.
class JsonReader {
public:
    explicit JsonReader(const std::string& json) : text(json) {}

    void SkipBlanks() {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
    }
    // Takes `c` after any blanks.
    bool Take(char c) {
        SkipBlanks();
        // On a mismatch the character stays unread, so ParseStringArray can test for ']' first and
        // still find the opening quote of the first string.
        if (at >= text.size() || text[at] != c) return false;
        ++at;
        return true;
    }
    bool AtEnd() {
        SkipBlanks();
        return at == text.size();
    }
    // A string after any blanks, its escapes decoded into UTF-8.
    bool String(std::string& out) {
        if (!Take('"')) return false;
        out.clear();
        while (at < text.size()) {
            const char c = text[at++];
            if (c == '"') return true;
            // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative
            // there and be refused as a control character.
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (!Escape(out)) return false;
        }
        return false;
    }

private:
    bool Escape(std::string& out) {
        if (at >= text.size()) return false;
        const char c = text[at++];
        // The two tables run in parallel: 'n' is at index 5 of `simple`, and index 5 of `meaning`
        // holds the line feed.
        const std::string simple = "\"\\/bfnrt";
        const std::string meaning = "\"\\/\b\f\n\r\t";
        const size_t k = simple.find(c);
        if (k != std::string::npos) {
            out += meaning[k];
            return true;
        }
        uint32_t code = 0;
        if (c != 'u' || !Hex4(code)) return false;
        if (code >= 0xD800 && code < 0xDC00) {
            uint32_t low = 0;
            if (!(Take('\\') && at < text.size() && text[at++] == 'u' && Hex4(low)) || low < 0xDC00 || low >= 0xE000)
                return false;
            // Each surrogate carries 10 bits of a code point above 0xFFFF. For D83D DE00 this
            // gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        } else if (code >= 0xDC00 && code < 0xE000) {
            return false;
        }
        AppendUtf8(out, code);
        return true;
    }
    // Builds on the value already in `code`, which therefore has to come in as 0: "00e9" gives 14
    // * 16 + 9 = 233.
    bool Hex4(uint32_t& code) {
        if (text.size() - at < 4) return false;
        for (int k = 0; k < 4; ++k) {
            const char h = text[at++];
            const int digit = h >= '0' && h <= '9'   ? h - '0'
                              : h >= 'a' && h <= 'f' ? h - 'a' + 10
                              : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                                     : -1;
            if (digit < 0) return false;
            code = code * 16 + static_cast<uint32_t>(digit);
        }
        return true;
    }
    // The lead byte's high bits tell the length, and each byte after it carries six bits under
    // 0x80: 0xE9 becomes C3 A9.
    static void AppendUtf8(std::string& out, uint32_t code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }

    const std::string& text;
    size_t at = 0;
};

bool ParseStringArray(const std::string& text, std::vector<std::string>& entries) {
    JsonReader reader(text);
    if (!reader.Take('[')) return false;
    // The loop below demands a string on each round, so the empty array needs its own way out; for
    // the same reason a comma right before ']' is refused.
    if (reader.Take(']')) return reader.AtEnd();
    do {
        std::string entry;
        if (!reader.String(entry)) return false;
        entries.push_back(std::move(entry));
    } while (reader.Take(','));
    return reader.Take(']') && reader.AtEnd();
}

}  // namespace

// Returns "" and fills `addedWords` on success; otherwise returns the problem and leaves
// `addedWords` as it was.
std::string VocabularyOfRecord(const std::string& record, int32_t outputUnits, std::vector<std::string>& addedWords) {
    std::vector<std::string> entries;
    if (!ParseStringArray(record, entries)) return kNotAnArray;
    Tokenizer tok;
    for (int32_t id = 0; id < BUILT_IN_ENTRIES; ++id) {
        // Tested inside the loop, so a short record with a wrong entry is reported by that entry,
        // and by its length only when all it holds matches. Past the loop at least
        // BUILT_IN_ENTRIES entries exist, which the iterator sum at the end relies on.
        if (static_cast<size_t>(id) >= entries.size())
            return "its vocabulary record holds " + std::to_string(entries.size()) + " entries, fewer than the " +
                   std::to_string(BUILT_IN_ENTRIES) + " built-in ones";
        if (entries[id] != tok.getWord(id))
            return "its vocabulary record's entry " + std::to_string(id) + " is not the built-in one";
    }
    for (size_t k = BUILT_IN_ENTRIES; k < entries.size(); ++k) {
        // Each word is judged by a tokenizer that already holds the ones before it, so the add has
        // to come after the word's own check.
        const std::string problem = AddedWordProblem(tok, entries[k]);
        if (!problem.empty()) return "its vocabulary record's entry " + std::to_string(k) + ": " + problem;
        tok.add(entries[k]);
    }
    // More units than entries is accepted; only entries beyond the last unit are refused.
    if (entries.size() > static_cast<size_t>(outputUnits))
        return "its vocabulary record holds " + std::to_string(entries.size()) + " entries, but its output layer has " +
               std::to_string(outputUnits) + " units";
    addedWords.assign(entries.begin() + BUILT_IN_ENTRIES, entries.end());
    return "";
}
