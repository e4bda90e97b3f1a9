#pragma once
// The chats and the file that keeps them between runs. The file is written
// in the dataset format, so that it can be loaded as a dataset too: a line
// "# " + name opens each chat, then each exchange follows as
// "[USER]" + line + "[AI]" + reply + "[EOS]" and a line feed. Markers inside
// a name, a line or a reply are escaped as the dataset format escapes them.

#include <cstdint>
#include <string>
#include <vector>

#include "data/dataset.h"

// The most a chats file may hold: as much as a dataset file, so that the
// file can always be loaded as a dataset too (and is read whole at start-up).
constexpr uint64_t kMaxChatsFileBytes = kMaxDatasetFileBytes;

// An id with the probability that one forward pass gave it.
struct TokenChance {
    int32_t id = 0;
    double probability = 0.0;
};

// One step of a reply: the id taken and the likeliest ids of the same pass,
// best first.
struct ReplyToken {
    TokenChance chosen;
    std::vector<TokenChance> likeliest;
};

struct ChatMessage {
    std::string role;  // "USER" or "AI"
    std::string content;
    // Of a user line: its words that the vocabulary cannot represent, found
    // once when the line is sent or read, not in every frame.
    std::vector<std::string> unknownWords;
    // Of a reply: how it ended, when that is worth saying ("cut at 128
    // tokens"). Drawn after the reply, never written to the file.
    std::string endNote = {};
    // Of a reply made in this run, in memory only: each token's step (a reply
    // read from the file has none), and how it was sampled ("" when it took
    // the top word).
    std::vector<ReplyToken> tokens = {};
    std::string samplingNote = {};
};

struct ChatSession {
    std::string name;
    std::vector<ChatMessage> messages;  // a user line and its reply, in turn
    int32_t id;
    ChatSession(int id_, const std::string& name_) : name(name_), id(id_) {}
};

std::string FormatChats(const std::vector<ChatSession>& chats);

// Reads the exchanges exactly as written: unlike the dataset parser it keeps
// trailing blanks and empty replies. Fills `chats` and returns "", or returns
// why `text` is not such a file, naming the line; `chats` is then untouched.
std::string ParseChats(const std::string& text, std::vector<ChatSession>& chats);

enum class ChatsFileState { Missing, Read, Unusable };

struct ChatsFileReading {
    ChatsFileState state = ChatsFileState::Missing;
    std::vector<ChatSession> chats;
    std::string problem;  // why it is unusable
};

// A file larger than kMaxChatsFileBytes is unusable, and is not read.
ChatsFileReading ReadChatsFile(const std::string& path);
// Written atomically, as the weights file; "" or why it was not. Chats that
// would make a larger file than ReadChatsFile reads are not written.
std::string WriteChatsFile(const std::string& path, const std::vector<ChatSession>& chats);
