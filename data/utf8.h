#pragma once
// Repairing text that is not valid UTF-8 before the UI library sees it: its
// text field decodes a broken sequence together with the bytes after it (a
// "[" of a marker, say) and writes the text back changed on the next edit.

#include <cstddef>
#include <string>

// The UTF-8 encoding of U+FFFD, the replacement character.
constexpr const char* kReplacementCharacter = "\xEF\xBF\xBD";

// Replaces every ill-formed sequence of `text` by U+FFFD, one for each
// maximal subpart (as the Unicode standard recommends, so that a broken
// sequence never takes a valid byte after it with it), and returns how many
// it replaced. Valid text is left as it is.
size_t ReplaceInvalidUtf8(std::string& text);

// Whether `text` holds no ill-formed sequence.
bool IsValidUtf8(const std::string& text);

// The length of the longest prefix of `text` that is at most `maxBytes` long
// and does not end inside a character.
size_t Utf8PrefixLength(const std::string& text, size_t maxBytes);
