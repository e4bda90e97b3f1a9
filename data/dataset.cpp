#include "data/dataset.h"

#include <new>

#include "data/file_io.h"

namespace {

const std::string kUserMarker = "[USER]";
const std::string kAiMarker = "[AI]";
const std::string kEndMarker = "[EOS]";

void TrimTrailingBlanks(std::string& text) {
    const size_t last = text.find_last_not_of(" \n\r");
    text.erase(last == std::string::npos ? 0 : last + 1);
}

}  // namespace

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

        TrainingSample sample{text.substr(userStart, aiMarker - userStart), text.substr(aiStart, eosPos - aiStart)};
        TrimTrailingBlanks(sample.userText);
        TrimTrailingBlanks(sample.aiText);
        if (!sample.userText.empty() && !sample.aiText.empty()) samples.push_back(std::move(sample));
        pos = eosPos + kEndMarker.size();
    }
    return samples;
}

bool LoadDatasetFromFile(std::string& buffer, const std::string& filename) {
    return ReadDatasetFile(buffer, filename).empty();
}

std::string ReadDatasetFile(std::string& buffer, const std::string& filename) {
    std::vector<uint8_t> bytes;
    const std::string problem = ReadWholeFile(filename, bytes, kMaxDatasetFileBytes);
    if (!problem.empty()) return problem;
    try {
        std::string text(bytes.begin(), bytes.end());
        buffer.swap(text);
    } catch (const std::bad_alloc&) {
        return "not enough memory to hold it";
    }
    return "";
}
