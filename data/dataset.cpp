/*
 * Turns dataset text into training samples and reports on what the parsing passes over.
 * ParseDataset goes from marker to marker, undoes the escapes in each part and trims its end.
 * LinesOutsideSamples repeats the same marker search to count the text in between, so the two must
 * change together. Escaping and unescaping share one routine that differs only in the direction of
 * the change, and nothing is kept between calls.
 */
#include "data/dataset.h"

#include <algorithm>
#include <new>
#include <string>

#include "data/file_io.h"

namespace {

const std::string kUserMarker = "[USER]";
const std::string kAiMarker = "[AI]";
const std::string kEndMarker = "[EOS]";

// What follows the "[" of a marker, and the backslashes of an escaped one.
const std::string kMarkerNames[] = {"USER]", "AI]", "EOS]"};
const char kEscape = '\\';

bool MarkerNameAt(const std::string& text, size_t pos) {
    for (const std::string& name : kMarkerNames)
        if (text.compare(pos, name.size(), name) == 0) return true;
    return false;
}

enum class Escapes { Add, Remove };

// Copies `text` with one backslash more, or one less, between the "[" and the
// name of every marker (that has one to remove).
std::string WithMarkerEscapes(const std::string& text, Escapes change) {
    std::string out;
    out.reserve(text.size());
    for (size_t pos = 0; pos < text.size();) {
        const size_t bracket = text.find('[', pos);
        if (bracket == std::string::npos) {
            out.append(text, pos, std::string::npos);
            break;
        }
        // Without the min, a text that ends in "[" or in the backslashes after it would give npos,
        // and MarkerNameAt's compare throws for a position past the end. At exactly text.size() it
        // just finds no name.
        const size_t nameAt = std::min(text.find_first_not_of(kEscape, bracket + 1), text.size());
        size_t escapes = nameAt - bracket - 1;
        // For "[\AI]" escapes is 1: Add writes two backslashes, Remove none. Backslashes before
        // anything but a marker name, as in "[\x", are copied unchanged.
        if (MarkerNameAt(text, nameAt)) {
            if (change == Escapes::Add)
                ++escapes;
            else if (escapes > 0)
                --escapes;
        }
        out.append(text, pos, bracket + 1 - pos);
        out.append(escapes, kEscape);
        // The character at nameAt is not copied yet: in "[[AI]" it is the bracket that opens the
        // marker, which the next round must find.
        pos = nameAt;
    }
    return out;
}

// Strips spaces and line breaks, but no tabs, from the end only; a text of nothing else becomes
// empty, and ParseDataset then drops its sample.
void TrimTrailingBlanks(std::string& text) {
    const size_t last = text.find_last_not_of(" \n\r");
    text.erase(last == std::string::npos ? 0 : last + 1);
}

}  // namespace

std::string EscapeMarkers(const std::string& text) { return WithMarkerEscapes(text, Escapes::Add); }

std::string UnescapeMarkers(const std::string& text) { return WithMarkerEscapes(text, Escapes::Remove); }

std::vector<TrainingSample> ParseDataset(const std::string& text, Tokenizer&) {
    std::vector<TrainingSample> samples;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t userMarker = text.find(kUserMarker, pos);
        if (userMarker == std::string::npos) break;
        const size_t userStart = userMarker + kUserMarker.size();
        const size_t aiMarker = text.find(kAiMarker, userStart);
        if (aiMarker == std::string::npos) break;
        const size_t aiStart = aiMarker + kAiMarker.size();
        const size_t eosPos = text.find(kEndMarker, aiStart);
        if (eosPos == std::string::npos) break;

        // Unescaped only after the cut: done on the whole text first, it would turn "[\AI]" into a
        // marker that splits the sample.
        TrainingSample sample{UnescapeMarkers(text.substr(userStart, aiMarker - userStart)),
                              UnescapeMarkers(text.substr(aiStart, eosPos - aiStart))};
        TrimTrailingBlanks(sample.userText);
        TrimTrailingBlanks(sample.aiText);
        if (!sample.userText.empty() && !sample.aiText.empty()) samples.push_back(std::move(sample));
        pos = eosPos + kEndMarker.size();
    }
    return samples;
}

namespace {

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The lines of text[from, to) that hold anything but blanks.
size_t LinesWithText(const std::string& text, size_t from, size_t to) {
    size_t lines = 0;
    bool counted = false;
    for (size_t i = from; i < to; ++i) {
        if (text[i] == '\n') {
            counted = false;
        } else if (!counted && !Blank(text[i])) {
            counted = true;
            ++lines;
        }
    }
    return lines;
}

// `part` must not be empty, or the search would find the same position for ever. Escaped markers
// are not counted, since the backslash breaks the match.
size_t Count(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

}  // namespace

size_t LinesOutsideSamples(const std::string& text) {
    size_t lines = 0;
    size_t pos = 0;
    // The same search as ParseDataset's: a sample runs from its "[USER]" to
    // the end of its "[EOS]".
    while (pos < text.size()) {
        const size_t userMarker = text.find(kUserMarker, pos);
        // A marker that is not found passes its npos on, so the one check of eosPos covers all
        // three searches.
        const size_t aiMarker = userMarker == std::string::npos ? userMarker : text.find(kAiMarker, userMarker);
        const size_t eosPos = aiMarker == std::string::npos ? aiMarker : text.find(kEndMarker, aiMarker);
        // Counts from pos, not from userMarker, to include the text before an unfinished sample
        // too.
        if (eosPos == std::string::npos) return lines + LinesWithText(text, pos, text.size());
        lines += LinesWithText(text, pos, userMarker);
        pos = eosPos + kEndMarker.size();
    }
    return lines;
}

std::string DescribeTextWithoutSamples(const std::string& text) {
    if (text.find_first_not_of(" \t\n\r") == std::string::npos)
        return text.empty() ? "it is empty" : "it holds only blanks";
    if (text.find('\0') != std::string::npos) return "it is not text: it holds zero bytes, as a binary file does";
    const size_t lines = LinesWithText(text, 0, text.size());
    return "its " + std::to_string(lines) + (lines == 1 ? " line holds " : " lines hold ") +
           std::to_string(Count(text, kUserMarker)) + " \"[USER]\", " + std::to_string(Count(text, kAiMarker)) +
           " \"[AI]\" and " + std::to_string(Count(text, kEndMarker)) +
           " \"[EOS]\" but no complete sample [USER]text[AI]response[EOS]";
}

bool LoadDatasetFromFile(std::string& buffer, const std::string& filename) {
    return ReadDatasetFile(buffer, filename).empty();
}

std::string ReadDatasetFile(std::string& buffer, const std::string& filename) {
    std::vector<uint8_t> bytes;
    const std::string problem = ReadWholeFile(filename, bytes, kMaxDatasetFileBytes);
    if (!problem.empty()) return problem;
    try {
        // Built apart and swapped in only when complete, so running out of memory here leaves
        // buffer as it was.
        std::string text(bytes.begin(), bytes.end());
        buffer.swap(text);
    } catch (const std::bad_alloc&) {
        return "not enough memory to hold it";
    }
    return "";
}
