/*
 * Turns vocabulary entries into a JSON array of strings, reads such an array back, and checks
 * entries against the program's own tokenizer. Reading is a single forward pass over the text in
 * which each step returns an empty string or a message, and its caller passes a message on at
 * once. The entry check compares the built-in ids one by one, then replays the added words in id
 * order into a fresh tokenizer. Both results are built in locals and handed over at the end, so a
 * failure leaves the caller's vector as it was.
 */
#include "formats/onnx_vocabulary.h"

#include <cstdint>
#include <cstdio>

#include "Ondari/token/token.h"
#include "data/vocabulary.h"

namespace {

std::string JsonString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Picks one to four bytes by the size of the code. For example 0x20AC takes the three-byte branch
// and becomes E2 82 AC. Escape joins surrogate pairs and refuses lone ones before calling, so
// codes here are at most 0x10FFFF and none is a surrogate.
void AppendUtf8(uint32_t code, std::string& out) {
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

// A JSON text read from the start; each step returns "" or what is wrong
// at the place it stopped.
class JsonReader {
public:
    // The reader keeps a view, not a copy, so the characters must outlive it.
    explicit JsonReader(std::string_view t) : text(t) {}

    std::string StringArray(std::vector<std::string>& entries) {
        SkipSpace();
        if (!Take('[')) return Wrong("does not start with [");
        SkipSpace();
        if (Take(']')) return End();
        for (;;) {
            std::string entry;
            const std::string problem = String(entry);
            if (!problem.empty()) return problem;
            entries.push_back(std::move(entry));
            SkipSpace();
            if (Take(']')) return End();
            // The entry was just pushed, so its index is the size minus one.
            if (!Take(',')) return Wrong("has no , or ] after entry " + std::to_string(entries.size() - 1));
            // After a comma the loop goes back to String, which demands a quote, so a trailing
            // comma as in ["a",] is refused.
            SkipSpace();
        }
    }

private:
    std::string End() {
        SkipSpace();
        return pos == text.size() ? "" : Wrong("goes on after the array's ]");
    }

    std::string String(std::string& out) {
        if (!Take('"')) return Wrong("holds something other than a string");
        while (pos < text.size()) {
            const char c = text[pos++];
            if (c == '"') return "";
            if (static_cast<unsigned char>(c) < 0x20) return Wrong("holds a control byte inside a string");
            if (c != '\\') {
                out += c;
                continue;
            }
            const std::string problem = Escape(out);
            if (!problem.empty()) return problem;
        }
        return Wrong("ends inside a string");
    }

    std::string Escape(std::string& out) {
        if (pos >= text.size()) return Wrong("ends inside a string");
        const char c = text[pos++];
        // The two strings run in parallel: the escape letter found at index k of the first stands
        // for the byte at index k of the second.
        const char* const simple = "\"\\/bfnrt";
        const char* const meant = "\"\\/\b\f\n\r\t";
        for (int k = 0; simple[k]; ++k)
            if (c == simple[k]) {
                out += meant[k];
                return "";
            }
        if (c != 'u') return Wrong("has an unknown escape \\" + std::string(1, c));
        uint32_t code = 0;
        if (!Hex4(code)) return Wrong("has a \\u escape without four hex digits");
        if (code >= 0xDC00 && code <= 0xDFFF) return Wrong("has a lone low surrogate");
        if (code >= 0xD800 && code <= 0xDBFF) {
            uint32_t low = 0;
            if (!Take('\\') || !Take('u') || !Hex4(low) || low < 0xDC00 || low > 0xDFFF)
                return Wrong("has a high surrogate without its low one");
            // Each half carries ten bits. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        AppendUtf8(code, out);
        return "";
    }

    bool Hex4(uint32_t& code) {
        // pos is at most the text's size, so the subtraction cannot wrap.
        if (text.size() - pos < 4) return false;
        for (int k = 0; k < 4; ++k) {
            const char c = text[pos++];
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0) return false;
            // Digits are added to what code already holds, so callers pass it in as 0.
            code = code * 16 + static_cast<uint32_t>(digit);
        }
        return true;
    }

    bool Take(char c) {
        if (pos >= text.size() || text[pos] != c) return false;
        ++pos;
        return true;
    }

    void SkipSpace() {
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r'))
            ++pos;
    }

    std::string Wrong(const std::string& what) const {
        return "it " + what + " (at byte " + std::to_string(pos) + "), so it is not a JSON array of strings";
    }

    std::string_view text;
    size_t pos = 0;
};

std::string Quoted(const std::string& word) {
    constexpr size_t kLongest = 40;
    // The cut counts bytes, and the dots stand outside the closing quote to show that the word
    // goes on.
    return JsonString(word.substr(0, kLongest)) + (word.size() > kLongest ? "..." : "");
}

}  // namespace

std::string VocabularyJson(const std::vector<std::string>& entries) {
    std::string text = "[";
    for (size_t k = 0; k < entries.size(); ++k) text += (k ? "," : "") + JsonString(entries[k]);
    return text + "]";
}

std::string ParseVocabularyJson(std::string_view text, std::vector<std::string>& entries) {
    std::vector<std::string> parsed;
    const std::string problem = JsonReader(text).StringArray(parsed);
    if (problem.empty()) entries = std::move(parsed);
    return problem;
}

std::string AddedWordsOf(const std::vector<std::string>& entries, std::vector<std::string>& addedWords) {
    Tokenizer tok;
    if (entries.size() < static_cast<size_t>(BUILT_IN_ENTRIES))
        return "it has " + std::to_string(entries.size()) + " entries, fewer than the " +
               std::to_string(BUILT_IN_ENTRIES) + " built-in ones";
    for (int32_t id = 0; id < BUILT_IN_ENTRIES; ++id)
        if (entries[static_cast<size_t>(id)] != tok.getWord(id))
            return "its entry " + std::to_string(id) + " is " + Quoted(entries[static_cast<size_t>(id)]) +
                   ", the built-in entry there is " + Quoted(tok.getWord(id));
    for (size_t id = static_cast<size_t>(BUILT_IN_ENTRIES); id < entries.size(); ++id) {
        // The tokenizer already holds the earlier added words here, so each word is judged against
        // the built-in entries and those before it.
        const std::string problem = AddedWordProblem(tok, entries[id]);
        // A problem that opens with a quote already names the word, so the word is put in front of
        // the others alone.
        if (!problem.empty())
            return "its entry " + std::to_string(id) + " " + (problem[0] == '"' ? "" : Quoted(entries[id]) + " ") +
                   problem;
        tok.add(entries[id]);
    }
    addedWords = tok.addedWords();
    return "";
}
