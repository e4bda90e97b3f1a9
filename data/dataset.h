#pragma once
// The dialogue dataset format: [USER]text[AI]response[EOS].

#include <cstdint>
#include <string>
#include <vector>

class Tokenizer;

struct TrainingSample {
    std::string userText;
    std::string aiText;
};

// The most a dataset file may hold: far above any real one (the Dataset tab
// shows its first 524287 bytes).
constexpr uint64_t kMaxDatasetFileBytes = 64 * 1024 * 1024;

// A marker inside a part's text ("[AI]" in a user line, "[EOS]" in a reply)
// is written with a backslash after its "[" ("[\AI]"), and a text that already
// holds such a sequence gets one backslash more, so that every text survives
// the format. The parser removes one backslash from each, and a text without
// them reads as it stands.
std::string EscapeMarkers(const std::string& text);
std::string UnescapeMarkers(const std::string& text);

std::vector<TrainingSample> ParseDataset(const std::string& text, Tokenizer& tok);
// The lines of `text` with anything but blanks outside its complete samples
// (before the first "[USER]", between an "[EOS]" and the next "[USER]", and
// from an unfinished sample on), which ParseDataset skips. A line that holds
// a marker counts when its text outside the sample is not blank.
size_t LinesOutsideSamples(const std::string& text);
// What a text without a sample holds, for the message that says why nothing
// was loaded: "it is empty", "it is not text ...", or the lines and markers
// it has.
std::string DescribeTextWithoutSamples(const std::string& text);
// Whether ReadDatasetFile could.
bool LoadDatasetFromFile(std::string& buffer, const std::string& filename);
// Copies the whole file into buffer byte for byte; "" or why not, and then
// buffer is unchanged. Read without blocking, from a regular file of at most
// kMaxDatasetFileBytes.
std::string ReadDatasetFile(std::string& buffer, const std::string& filename);
