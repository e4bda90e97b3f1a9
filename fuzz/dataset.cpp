// ParseDataset on arbitrary text: every sample has both parts, neither ends
// in a blank, and neither part swallows the marker that ends it.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Ondari/token/token.h"
#include "data/dataset.h"

namespace {

bool EndsInBlank(const std::string& s) {
    const char last = s.back();
    return last == ' ' || last == '\n' || last == '\r';
}

bool IsWellFormed(const TrainingSample& s) {
    return !s.userText.empty() && !s.aiText.empty() && !EndsInBlank(s.userText) && !EndsInBlank(s.aiText) &&
           s.userText.find("[AI]") == std::string::npos && s.aiText.find("[EOS]") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Tokenizer tok;
    const std::string text(reinterpret_cast<const char*>(data), size);
    size_t bytes = 0;
    for (const TrainingSample& s : ParseDataset(text, tok)) {
        if (!IsWellFormed(s)) std::abort();
        bytes += s.userText.size() + s.aiText.size();
    }
    if (bytes > text.size()) std::abort();
    return 0;
}
