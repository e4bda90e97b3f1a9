// Repairing invalid UTF-8: one replacement character per maximal subpart,
// never a valid byte after a broken sequence.

#include <string>

#include <gtest/gtest.h>

#include "data/utf8.h"

namespace {

// A std::string, so the tables below can join it with + to literals and to itself.
const std::string R = kReplacementCharacter;

struct RepairCase {
    const char* name;
    std::string text, repaired;
    size_t replaced;
};

TEST(Utf8, EveryKindOfBrokenSequenceBecomesOneReplacementEach) {
    // A subpart is the longest start of a valid sequence: E2 82 could still become a character and
    // gives one replacement, while E0 80 could not, so its bytes are replaced one by one. The
    // split literal in the lone continuation case keeps "b" from being read as a third hex digit
    // of \xBF.
    const RepairCase cases[] = {
        {"valid text stays", "[USER]Привет ✓ 😀[AI]a[EOS]", "[USER]Привет ✓ 😀[AI]a[EOS]", 0},
        {"cut lead before a marker", "[USER]hello\xD0[AI]x[EOS]", "[USER]hello" + R + "[AI]x[EOS]", 1},
        {"lone continuation bytes",
         "a\x80\xBF"
         "b",
         "a" + R + R + "b", 2},
        {"three-byte sequence cut after two", "\xE2\x82[", R + "[", 1},
        {"four-byte sequence cut at the end", "x\xF0\x9F\x98", "x" + R, 1},
        {"overlong forms", "\xC0\xAF\xE0\x80\xAF", R + R + R + R + R, 5},
        {"surrogate", "\xED\xA0\x80", R + R + R, 3},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R, 4},
        {"bytes that never occur", "\xFE\xFF", R + R, 2},
        {"a replacement character is valid", R, R, 0},
    };
    for (const RepairCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = c.text;
        EXPECT_EQ(ReplaceInvalidUtf8(text), c.replaced);
        EXPECT_EQ(text, c.repaired);
    }
}

TEST(Utf8, APrefixEndsBetweenCharacters) {
    // The bytes are a at 0, Ж at 1 and 2, b at 3. A limit of 2 would cut Ж in half, so the prefix
    // drops back to 1.
    const std::string text = "aЖb";  // Ж is two bytes
    EXPECT_EQ(Utf8PrefixLength(text, 10), 4u);
    EXPECT_EQ(Utf8PrefixLength(text, 3), 3u);
    EXPECT_EQ(Utf8PrefixLength(text, 2), 1u);
    EXPECT_EQ(Utf8PrefixLength(text, 1), 1u);
    EXPECT_EQ(Utf8PrefixLength(text, 0), 0u);
}

}  // namespace
