// A model's vocabulary record ("ondari.vocabulary"): the JSON array that the
// export writes, read back into the words it adds, and what is refused.

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Ondari/token/token.h"
#include "training/onnx_model.h"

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

TEST(VocabularyRecord, GivesTheAddedWordsWithTheirEscapesDecoded) {
    std::vector<std::string> added;
    ASSERT_EQ(VocabularyOfRecord(Record(R"("Zork" , "a\"b\\c\/d", "\u00fcber", "\ud83d\ude00")"), 300, added), "");
    EXPECT_EQ(added, (std::vector<std::string>{"Zork", "a\"b\\c/d", "über", "😀"}));
    ASSERT_EQ(VocabularyOfRecord(" " + Record("") + "\n", 263, added), "");
    EXPECT_TRUE(added.empty());
}

TEST(VocabularyRecord, RefusesWhatCannotBeTheNetworksVocabulary) {
    const std::string notAnArray = "its vocabulary record is not a JSON array of strings";
    const Tokenizer tok;
    const struct {
        std::string record;
        int outputs;
        std::string reason;
    } cases[] = {
        {"{}", 300, notAnArray},
        {Record("1"), 300, notAnArray},
        {Record("\"Zork\"") + "x", 300, notAnArray},
        {Record("\"Zo\nrk\""), 300, notAnArray},
        {Record("\"\\ud83d\""), 300, notAnArray},
        {Record("\"\\x41\""), 300, notAnArray},
        {Record("").substr(0, Record("").size() - 1), 300, notAnArray},
        {"[\"[EOS]\"]", 300, "its vocabulary record holds 1 entries, fewer than the 263 built-in ones"},
        {"[\"x\"" + Record("").substr(Record("").find(',')), 300,
         "its vocabulary record's entry 0 is not the built-in one"},
        {Record("\"Zork Blat\""), 300, "its vocabulary record's entry 263: holds a space"},
        {Record("\"Zork\",\"Zork\""), 300, "its vocabulary record's entry 264: \"Zork\" is already an entry"},
        {Record("\"Zork\",\"Blat\""), 264,
         "its vocabulary record holds 265 entries, but its output layer has 264 units"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> added = {"kept"};
        EXPECT_EQ(VocabularyOfRecord(c.record, c.outputs, added), c.reason) << c.record.substr(c.record.size() - 30);
        EXPECT_EQ(added, std::vector<std::string>{"kept"});
    }
}

}  // namespace
