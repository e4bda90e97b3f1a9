#include "data/dataset.h"

#include <filesystem>
#include <fstream>
#include <sstream>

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
    // A directory opens as a stream on Linux but has no content to read.
    std::error_code ec;
    if (std::filesystem::is_directory(filename, ec)) return false;
    std::ifstream file(filename);
    if (!file.is_open()) return false;
    // Copying the stream buffer as a whole would end silently at a read error
    // and pass a cut or empty text off as the file's content.
    std::ostringstream content;
    char chunk[65536];
    while (file.read(chunk, sizeof chunk) || file.gcount() > 0) content.write(chunk, file.gcount());
    if (file.bad()) return false;
    buffer = content.str();
    return true;
}
