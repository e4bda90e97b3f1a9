// Tokenizer::textToTokens on arbitrary bytes: every id is a vocabulary entry,
// and the words of the ids appear in the text in order, without overlapping.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Ondari/token/token.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const Tokenizer tok;
    const std::string text(reinterpret_cast<const char*>(data), size);
    size_t pos = 0;
    for (int32_t id : tok.textToTokens(text)) {
        const std::string word = tok.getWord(id);
        if (word.empty()) std::abort();
        pos = text.find(word, pos);
        if (pos == std::string::npos) std::abort();
        pos += word.size();
    }
    return 0;
}
