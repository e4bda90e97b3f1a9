/*
 * Turns a list of chats into text and back, and keeps that text in a file. Writing runs from
 * FormatChats, which escapes names and messages, into an atomic file write. Reading loads the
 * whole file and hands it to ChatsParser, which moves one cursor over it and collects chats in a
 * list of its own. The first piece that fits no expected form ends the parse with its line number.
 */
#include "data/chat_file.h"

#include <algorithm>

#include "data/file_io.h"

namespace {

const std::string kNameStart = "# ";
const std::string kUserMarker = "[USER]";
const std::string kAiMarker = "[AI]";
const std::string kEndMarker = "[EOS]";
const char* const kBlanks = " \t\r\n";

// A `part` that would run past the end of `text` compares unequal; `pos` itself must not exceed
// text.size().
bool StartsAt(const std::string& text, size_t pos, const std::string& part) {
    return text.compare(pos, part.size(), part) == 0;
}

class ChatsParser {
public:
    explicit ChatsParser(const std::string& t) : text(t) {}

    std::string Parse(std::vector<ChatSession>& chats) {
        for (pos = text.find_first_not_of(kBlanks); pos != std::string::npos;
             pos = text.find_first_not_of(kBlanks, pos)) {
            std::string problem;
            if (StartsAt(text, pos, kNameStart))
                ReadName();
            else if (StartsAt(text, pos, kUserMarker))
                problem = ReadExchange();
            else
                problem = "expected \"# \" and a chat name, or an exchange \"[USER]...[AI]...[EOS]\"";
            // A failing step leaves pos where its item began, so an exchange without "[EOS]" is
            // reported at the line of its "[USER]".
            if (!problem.empty()) return "line " + std::to_string(LineAt(pos)) + ": " + problem;
        }
        // Handed over only here, which is how a failure leaves the caller's list alone. A blank
        // text gives an empty list, not a problem.
        chats = std::move(read);
        return "";
    }

private:
    void ReadName() {
        const size_t start = pos + kNameStart.size();
        const size_t end = std::min(text.find('\n', start), text.size());
        // The file stores no ids, so a chat's id is its position: 0 for the first, 1 for the next.
        read.emplace_back(static_cast<int>(read.size()), UnescapeMarkers(text.substr(start, end - start)));
        pos = end;
    }

    // The markers are found as the dataset parser finds them: the first
    // "[AI]" after "[USER]", the first "[EOS]" after that.
    std::string ReadExchange() {
        // Without this check read.back() below would be called on an empty vector.
        if (read.empty()) return "an exchange before the first chat name (\"# ...\")";
        const size_t userStart = pos + kUserMarker.size();
        const size_t aiMarker = text.find(kAiMarker, userStart);
        if (aiMarker == std::string::npos) return "\"[USER]\" without \"[AI]\" after it";
        const size_t aiStart = aiMarker + kAiMarker.size();
        const size_t endMarker = text.find(kEndMarker, aiStart);
        if (endMarker == std::string::npos) return "an exchange without \"[EOS]\" at its end";
        std::vector<ChatMessage>& messages = read.back().messages;
        // Messages are added in pairs, user first, which is the layout FormatChats expects.
        messages.push_back({"USER", UnescapeMarkers(text.substr(userStart, aiMarker - userStart)), {}});
        messages.push_back({"AI", UnescapeMarkers(text.substr(aiStart, endMarker - aiStart)), {}});
        pos = endMarker + kEndMarker.size();
        return "";
    }

    size_t LineAt(size_t at) const {
        return 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + static_cast<long>(at), '\n'));
    }

    const std::string& text;
    size_t pos = 0;
    std::vector<ChatSession> read;
};

}  // namespace

std::string FormatChats(const std::vector<ChatSession>& chats) {
    std::string text;
    for (const ChatSession& chat : chats) {
        text += kNameStart + EscapeMarkers(chat.name) + "\n";
        // A user line still without a reply is written with an empty one: three messages give two
        // exchanges, the second ending in "[AI][EOS]", and read back as four messages.
        for (size_t i = 0; i < chat.messages.size(); i += 2) {
            const std::string reply = i + 1 < chat.messages.size() ? chat.messages[i + 1].content : std::string();
            text += kUserMarker + EscapeMarkers(chat.messages[i].content) + kAiMarker + EscapeMarkers(reply) +
                    kEndMarker + "\n";
        }
    }
    return text;
}

std::string ParseChats(const std::string& text, std::vector<ChatSession>& chats) {
    return ChatsParser(text).Parse(chats);
}

ChatsFileReading ReadChatsFile(const std::string& path) {
    ChatsFileReading reading;
    if (FileIsMissing(path)) return reading;
    std::vector<uint8_t> bytes;
    reading.problem = ReadWholeFile(path, bytes, kMaxChatsFileBytes);
    if (reading.problem.empty()) reading.problem = ParseChats(std::string(bytes.begin(), bytes.end()), reading.chats);
    // An empty file counts as Read, without chats; Missing stays reserved for a path that names
    // nothing.
    reading.state = reading.problem.empty() ? ChatsFileState::Read : ChatsFileState::Unusable;
    return reading;
}

std::string WriteChatsFile(const std::string& path, const std::vector<ChatSession>& chats) {
    const std::string text = FormatChats(chats);
    // Measured after escaping, since these are the bytes that ReadChatsFile will hold against the
    // same limit.
    if (text.size() > kMaxChatsFileBytes)
        return "the chats would take " + std::to_string(text.size()) + " bytes, more than the " +
               std::to_string(kMaxChatsFileBytes) + " bytes allowed; delete a chat to save the others";
    return WriteFileAtomically(path, std::vector<uint8_t>(text.begin(), text.end()));
}
