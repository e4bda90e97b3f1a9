#include "data/utf8.h"

namespace {

bool IsContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// The bounds of a sequence's second byte, which rule out overlong forms,
// surrogates and code points beyond U+10FFFF; the later bytes are any
// continuation byte.
struct Lead {
    size_t length;  // 0: not a lead byte
    unsigned char secondMin, secondMax;
};

Lead LeadOf(unsigned char c) {
    if (c < 0x80) return {1, 0, 0};
    if (c >= 0xC2 && c <= 0xDF) return {2, 0x80, 0xBF};
    if (c == 0xE0) return {3, 0xA0, 0xBF};
    if (c == 0xED) return {3, 0x80, 0x9F};
    if (c >= 0xE1 && c <= 0xEF) return {3, 0x80, 0xBF};
    if (c == 0xF0) return {4, 0x90, 0xBF};
    if (c >= 0xF1 && c <= 0xF3) return {4, 0x80, 0xBF};
    if (c == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

// How many bytes from `at` form a valid sequence (0 when none does) and, in
// `subpart`, how many belong to the broken one that starts there (at least 1).
size_t ValidSequenceAt(const std::string& text, size_t at, size_t& subpart) {
    const Lead lead = LeadOf(static_cast<unsigned char>(text[at]));
    subpart = 1;
    if (lead.length == 0) return 0;
    for (size_t k = 1; k < lead.length; ++k) {
        if (at + k >= text.size()) return 0;
        const unsigned char c = static_cast<unsigned char>(text[at + k]);
        const bool fits = k == 1 ? c >= lead.secondMin && c <= lead.secondMax : IsContinuation(c);
        if (!fits) return 0;
        subpart = k + 1;
    }
    return lead.length;
}

}  // namespace

size_t ReplaceInvalidUtf8(std::string& text) {
    std::string repaired;
    size_t replaced = 0;
    for (size_t at = 0; at < text.size();) {
        size_t subpart = 1;
        const size_t valid = ValidSequenceAt(text, at, subpart);
        if (valid > 0) {
            repaired.append(text, at, valid);
            at += valid;
        } else {
            repaired += kReplacementCharacter;
            ++replaced;
            at += subpart;
        }
    }
    if (replaced > 0) text = std::move(repaired);
    return replaced;
}

bool IsValidUtf8(const std::string& text) {
    size_t subpart = 1;
    for (size_t at = 0; at < text.size();) {
        const size_t valid = ValidSequenceAt(text, at, subpart);
        if (valid == 0) return false;
        at += valid;
    }
    return true;
}

size_t Utf8PrefixLength(const std::string& text, size_t maxBytes) {
    if (text.size() <= maxBytes) return text.size();
    size_t length = maxBytes;
    while (length > 0 && IsContinuation(static_cast<unsigned char>(text[length]))) --length;
    return length;
}
