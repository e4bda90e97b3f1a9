// A model's vocabulary record ("ondari.vocabulary"): the JSON array that the
// export writes, read back into the words it adds, and what is refused.

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Ondari/token/token.h"
#include "formats/onnx_vocabulary.h"

namespace {

// The record of the built-in entries followed by `tail` (JSON text after a comma, or "").
std::string Record(const std::string& tail) {
    const Tokenizer tok;
    std::string json = "[";
    for (int32_t id = 0; id < tok.size(); ++id) {
        json += id ? "," : "";
        json += "\"";
        for (const char c : tok.getWord(id)) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
            json += c == '"' || c == '\\'                  ? std::string("\\") + c
                    : static_cast<unsigned char>(c) < 0x20 ? std::string(escaped)
                                                           : std::string(1, c);
        }
        json += "\"";
    }
    return json + (tail.empty() ? "" : "," + tail) + "]";
}

// The words a record adds, or why it is no vocabulary of this program.
std::string AddedWordsOfRecord(const std::string& record, std::vector<std::string>& added) {
    std::vector<std::string> entries;
    const std::string problem = ParseVocabularyJson(record, entries);
    return problem.empty() ? AddedWordsOf(entries, added) : problem;
}

TEST(VocabularyRecord, GivesTheAddedWordsWithTheirEscapesDecoded) {
    std::vector<std::string> added;
    ASSERT_EQ(AddedWordsOfRecord(Record(R"("Zork" , "a\"b\\c\/d", "\u00fcber", "\ud83d\ude00")"), added), "");
    EXPECT_EQ(added, (std::vector<std::string>{"Zork", "a\"b\\c/d", "über", "😀"}));
    ASSERT_EQ(AddedWordsOfRecord(" " + Record("") + "\n", added), "");
    EXPECT_TRUE(added.empty());
}

TEST(VocabularyRecord, RefusesWhatCannotBeTheNetworksVocabulary) {
    const std::string records[] = {
        "{}",
        Record("1"),
        Record("\"Zork\"") + "x",
        Record("\"Zo\nrk\""),
        Record("\"\\ud83d\""),
        Record("\"\\x41\""),
        Record("").substr(0, Record("").size() - 1),
        "[\"[EOS]\"]",
        "[\"x\"" + Record("").substr(Record("").find(',')),
        Record("\"Zork Blat\""),
        Record("\"Zork\",\"Zork\""),
    };
    for (const std::string& record : records) {
        std::vector<std::string> added;
        EXPECT_NE(AddedWordsOfRecord(record, added), "") << record.substr(record.size() - 30);
    }
}

}  // namespace
