// ParseChats on arbitrary text: a refused text leaves the chats alone, and
// whatever it reads comes back the same when written and read again. And the
// other way round: chats made of arbitrary texts, written, read back the same
// by ParseChats and, as exchanges, by the dataset parser.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "Ondari/token/token.h"
#include "data/chat_file.h"
#include "data/dataset.h"

namespace {

bool SameChats(const std::vector<ChatSession>& a, const std::vector<ChatSession>& b) {
    if (a.size() != b.size()) return false;
    for (size_t c = 0; c < a.size(); ++c) {
        if (a[c].name != b[c].name || a[c].messages.size() != b[c].messages.size()) return false;
        for (size_t m = 0; m < a[c].messages.size(); ++m)
            if (a[c].messages[m].role != b[c].messages[m].role || a[c].messages[m].content != b[c].messages[m].content)
                return false;
    }
    return true;
}

void CheckParseFormatParse(const std::string& text) {
    std::vector<ChatSession> chats = {ChatSession(0, "kept")};
    if (!ParseChats(text, chats).empty()) {
        if (chats.size() != 1 || chats[0].name != "kept") std::abort();
        return;
    }
    std::vector<ChatSession> again;
    if (!ParseChats(FormatChats(chats), again).empty() || !SameChats(chats, again)) std::abort();
}

std::vector<std::string> Pieces(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    for (size_t start = 0;;) {
        const size_t end = text.find(separator, start);
        pieces.push_back(text.substr(start, end - start));
        if (end == std::string::npos) return pieces;
        start = end + 1;
    }
}

// The pieces between NUL bytes: one that starts with 0x01 opens a chat named
// by the rest of it, without its line feeds (a name is one line, as the name
// field takes it); the others are a user line and its reply in turn.
std::vector<ChatSession> ChatsOf(const std::string& text) {
    std::vector<ChatSession> chats;
    for (const std::string& piece : Pieces(text, '\0')) {
        if (chats.empty() || (!piece.empty() && piece[0] == '\x01')) {
            std::string name;
            for (char c : piece.substr(chats.empty() ? 0 : 1))
                if (c != '\n') name += c;
            chats.emplace_back(static_cast<int>(chats.size()), name);
            continue;
        }
        std::vector<ChatMessage>& messages = chats.back().messages;
        messages.push_back({messages.size() % 2 == 0 ? "USER" : "AI", piece, {}});
    }
    for (ChatSession& chat : chats)
        if (chat.messages.size() % 2 != 0) chat.messages.push_back({"AI", "", {}});
    return chats;
}

std::string WithoutTrailingBlanks(std::string text) {
    const size_t last = text.find_last_not_of(" \n\r");
    text.erase(last == std::string::npos ? 0 : last + 1);
    return text;
}

// The dataset parser drops trailing blanks and exchanges with an empty part.
std::vector<std::pair<std::string, std::string>> SamplesOf(const std::vector<ChatSession>& chats) {
    std::vector<std::pair<std::string, std::string>> samples;
    for (const ChatSession& chat : chats)
        for (size_t m = 0; m < chat.messages.size(); m += 2) {
            std::string line = WithoutTrailingBlanks(chat.messages[m].content);
            std::string reply = WithoutTrailingBlanks(chat.messages[m + 1].content);
            if (!line.empty() && !reply.empty()) samples.emplace_back(std::move(line), std::move(reply));
        }
    return samples;
}

void CheckFormatParse(const std::string& text) {
    const std::vector<ChatSession> chats = ChatsOf(text);
    const std::string written = FormatChats(chats);
    std::vector<ChatSession> read;
    if (!ParseChats(written, read).empty() || !SameChats(chats, read)) std::abort();
    static Tokenizer tok;
    std::vector<std::pair<std::string, std::string>> samples;
    for (TrainingSample& s : ParseDataset(written, tok))
        samples.emplace_back(std::move(s.userText), std::move(s.aiText));
    if (samples != SamplesOf(chats)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    CheckParseFormatParse(text);
    CheckFormatParse(text);
    return 0;
}
