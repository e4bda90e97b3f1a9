/*
 * Checks that chats survive the trip to text and back, first between strings and then through
 * files in a temporary folder. Sessions are built in memory, formatted, parsed again and compared
 * by one shared helper; the same text is also given to the dataset parser, which must accept it.
 * Parsing and writing report a problem as a string, and an empty string means success. The failing
 * cases start from contents that are already there, a chat in the output or a file on disk, and
 * check that these are left as they were.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Ondari/token/token.h"
#include "data/chat_file.h"
#include "data/dataset.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

using Exchange = std::pair<std::string, std::string>;

// Each exchange becomes two messages, USER before AI, so exchange k sits at messages 2k and 2k +
// 1.
ChatSession Chat(int id, const std::string& name, const std::vector<Exchange>& exchanges) {
    ChatSession chat(id, name);
    for (const auto& [line, reply] : exchanges) {
        chat.messages.push_back({"USER", line, {}});
        chat.messages.push_back({"AI", reply, {}});
    }
    return chat;
}

// What a reader cares about: names, roles, texts, ids.
void ExpectSameChats(const std::vector<ChatSession>& read, const std::vector<ChatSession>& written) {
    // The sizes are asserted because the loop indexes both lists by the same number. A failed
    // ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(read.size(), written.size());
    for (size_t c = 0; c < read.size(); ++c) {
        EXPECT_EQ(read[c].name, written[c].name);
        // The id is compared with the position in the list, not with the written id, so chats
        // passed here should be numbered from 0 in order.
        EXPECT_EQ(read[c].id, static_cast<int>(c));
        ASSERT_EQ(read[c].messages.size(), written[c].messages.size()) << read[c].name;
        for (size_t m = 0; m < read[c].messages.size(); ++m) {
            EXPECT_EQ(read[c].messages[m].role, written[c].messages[m].role);
            EXPECT_EQ(read[c].messages[m].content, written[c].messages[m].content);
        }
    }
}

// Replies as the network spells them: line feeds anywhere, a line that looks
// like a chat name, markers as words; an empty reply and blanks at the ends.
std::vector<ChatSession> SeveralChats() {
    return {
        Chat(0, "Chat 1", {{"Привет", "Приветик!"}, {"Как дела?", "У меня все отлично.\nА у тебя?"}}),
        Chat(1, "Вечерний разговор с RuDo", {{"Что делаешь?", "\n# Chat 3\n"}, {" Пока ", ""}}),
        Chat(2, "empty", {}),
        Chat(3, "  spaced  name ", {{"[USER]Да", "[AI] [SYS]\n\n"}, {"Hello", "  "}}),
    };
}

TEST(ChatFile, IsTheDatasetFormatWithANameLineBeforeEachChat) {
    const std::vector<ChatSession> chats = {Chat(0, "Chat 1", {{"Привет", "Приветик!"}, {"Как дела?", "Хорошо"}}),
                                            Chat(1, "Друзья", {{"Да", "Нет"}})};
    EXPECT_EQ(FormatChats(chats),
              "# Chat 1\n"
              "[USER]Привет[AI]Приветик![EOS]\n"
              "[USER]Как дела?[AI]Хорошо[EOS]\n"
              "# Друзья\n"
              "[USER]Да[AI]Нет[EOS]\n");
}

TEST(ChatFile, ReadsBackEveryChatAsWrittenAndLoadsAsADataset) {
    const std::vector<ChatSession> chats = SeveralChats();
    const std::string text = FormatChats(chats);
    std::vector<ChatSession> read;
    // The second chat's reply holds the line "# Chat 3", which must stay reply text: inside an
    // exchange only "[EOS]" ends the reply.
    ASSERT_EQ(ParseChats(text, read), "");
    ExpectSameChats(read, chats);

    // The dataset parser drops trailing blanks and pairs with an empty part.
    Tokenizer tok;
    // Six exchanges are written and four samples come back: " Пока " has an empty reply, and the
    // reply to "Hello" is blank and trims to nothing. The doubled markers survive because the
    // first "[USER]" and the first "[AI]" after it delimit the parts, and later ones are text.
    std::vector<Exchange> samples;
    for (const TrainingSample& s : ParseDataset(text, tok)) samples.emplace_back(s.userText, s.aiText);
    const std::vector<Exchange> expected = {{"Привет", "Приветик!"},
                                            {"Как дела?", "У меня все отлично.\nА у тебя?"},
                                            {"Что делаешь?", "\n# Chat 3"},
                                            {"[USER]Да", "[AI] [SYS]"}};
    EXPECT_EQ(samples, expected);
}

TEST(ChatFile, BlankLinesBetweenChatsAndExchangesAreFree) {
    std::vector<ChatSession> read;
    ASSERT_EQ(ParseChats("\n# a\n\n[USER]x[AI]y[EOS]  \r\n\n# b\n", read), "");
    ExpectSameChats(read, {Chat(0, "a", {{"x", "y"}}), Chat(1, "b", {})});
    // `read` still holds two chats from the call above, so this also shows that a successful parse
    // replaces the list instead of adding to it.
    ASSERT_EQ(ParseChats("", read), "");
    EXPECT_TRUE(read.empty());
}

TEST(ChatFile, ADamagedTextIsRefusedWithItsLineAndChangesNothing) {
    struct Case {
        std::string text;
        std::string problem;
    };
    const std::vector<Case> cases = {
        {"[USER]a[AI]b[EOS]\n", "line 1: an exchange before the first chat name (\"# ...\")"},
        {"# a\n[USER]b[AI]c[EOS]\n[USER]d\n", "line 3: \"[USER]\" without \"[AI]\" after it"},
        {"# a\n\n[USER]b[AI]c\n", "line 3: an exchange without \"[EOS]\" at its end"},
        {"# a\nloose text\n", "line 2: expected \"# \" and a chat name, or an exchange \"[USER]...[AI]...[EOS]\""},
        {"#a\n", "line 1: expected \"# \" and a chat name, or an exchange \"[USER]...[AI]...[EOS]\""},
        {"# a\n[USER]b[AI]c[EOS] d\n",
         "line 2: expected \"# \" and a chat name, or an exchange \"[USER]...[AI]...[EOS]\""},
    };
    for (const Case& c : cases) {
        std::vector<ChatSession> read = {Chat(0, "kept", {})};
        EXPECT_EQ(ParseChats(c.text, read), c.problem) << c.text;
        ASSERT_EQ(read.size(), 1u);
        EXPECT_EQ(read[0].name, "kept");
    }
}

TEST(ChatFile, ReadingTellsAMissingFileFromAnUnusableOne) {
    TempDir dir;
    // Nothing has been written yet, so the name does not exist at all; this is the one case here
    // that reads as Missing.
    EXPECT_EQ(ReadChatsFile(dir.File("chats.txt")).state, ChatsFileState::Missing);

    const std::vector<ChatSession> chats = SeveralChats();
    ASSERT_EQ(WriteChatsFile(dir.File("chats.txt"), chats), "");
    const ChatsFileReading read = ReadChatsFile(dir.File("chats.txt"));
    EXPECT_EQ(read.state, ChatsFileState::Read);
    ExpectSameChats(read.chats, chats);

    dir.Write("damaged.txt", "# a\n[USER]b");
    const ChatsFileReading damaged = ReadChatsFile(dir.File("damaged.txt"));
    EXPECT_EQ(damaged.state, ChatsFileState::Unusable);
    EXPECT_EQ(damaged.problem, "line 2: \"[USER]\" without \"[AI]\" after it");
    EXPECT_TRUE(damaged.chats.empty());

    fs::create_directory(dir.File("folder"));
    const ChatsFileReading folder = ReadChatsFile(dir.File("folder"));
    EXPECT_EQ(folder.state, ChatsFileState::Unusable);
    EXPECT_EQ(folder.problem, "it is a folder");

    // The link itself exists although its target does not.
    fs::create_symlink(dir.File("nowhere"), dir.File("dangling"));
    EXPECT_EQ(ReadChatsFile(dir.File("dangling")).state, ChatsFileState::Unusable) << "a link is not a missing file";
}

TEST(ChatFile, WritingReplacesTheFileWholeOrLeavesItAsItWas) {
    TempDir dir;
    // The old file is 10000 bytes, far longer than the one short chat that replaces it, so a write
    // over it without truncation would show as leftover x's.
    const std::string path = dir.Write("chats.txt", std::string(10000, 'x'));
    const std::vector<ChatSession> chats = {Chat(0, "Chat 1", {{"Привет", "Приветик!"}})};
    ASSERT_EQ(WriteChatsFile(path, chats), "");
    std::string text;
    ASSERT_TRUE(LoadDatasetFromFile(text, path));
    EXPECT_EQ(text, FormatChats(chats)) << "the longer old file left a tail";
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"chats.txt"}) << "a temporary file was left";

    fs::create_directory(dir.File("folder"));
    EXPECT_EQ(WriteChatsFile(dir.File("folder"), chats), "it is a folder, so it is not replaced");
    EXPECT_TRUE(fs::is_directory(dir.File("folder")));
    // The two names are chats.txt and the folder itself; a third would be a leftover of the
    // refused write.
    EXPECT_EQ(dir.Names().size(), 2u) << "a temporary file was left";
}

}  // namespace
