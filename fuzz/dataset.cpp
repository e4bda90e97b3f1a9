// ParseDataset on arbitrary text: every sample has both parts and neither
// ends in a blank; a sample written back, its parts escaped, reads as the
// same one sample, so that no part swallows the marker that ends it; and any
// text escaped reads back as it was.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "Ondari/token/token.h"
#include "data/dataset.h"

namespace {

bool EndsInBlank(const std::string& s) {
    const char last = s.back();
    return last == ' ' || last == '\n' || last == '\r';
}

bool IsWellFormed(const TrainingSample& s) {
    return !s.userText.empty() && !s.aiText.empty() && !EndsInBlank(s.userText) && !EndsInBlank(s.aiText);
}

bool ReadsBackAlone(const TrainingSample& s, Tokenizer& tok) {
    const std::vector<TrainingSample> again =
        ParseDataset("[USER]" + EscapeMarkers(s.userText) + "[AI]" + EscapeMarkers(s.aiText) + "[EOS]", tok);
    return again.size() == 1 && again[0].userText == s.userText && again[0].aiText == s.aiText;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Tokenizer tok;
    const std::string text(reinterpret_cast<const char*>(data), size);
    size_t bytes = 0;
    for (const TrainingSample& s : ParseDataset(text, tok)) {
        if (!IsWellFormed(s) || !ReadsBackAlone(s, tok)) std::abort();
        bytes += s.userText.size() + s.aiText.size();
    }
    if (bytes > text.size() || UnescapeMarkers(EscapeMarkers(text)) != text) std::abort();
    return 0;
}
