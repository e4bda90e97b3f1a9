#pragma once
// Writes the chats file on a thread of its own, so that the frame that
// changed a chat never waits for the disk. Saves asked for faster than the
// disk takes them are coalesced: the thread writes the newest state it was
// given, so the last state asked for is always the last one written.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "data/chat_file.h"

class ChatsFileWriter {
public:
    ChatsFileWriter() = default;
    // Writes what is still pending, then ends the thread.
    ~ChatsFileWriter();
    ChatsFileWriter(const ChatsFileWriter&) = delete;
    ChatsFileWriter& operator=(const ChatsFileWriter&) = delete;

    // Asks for `chats` to be written to `path` as WriteChatsFile writes them,
    // replacing any state that waits to be written; returns at once.
    void Save(const std::string& path, std::vector<ChatSession> chats);
    // Returns once every state asked for so far is written.
    void Flush();
    // A state waits or is being written.
    bool Busy() const;

    struct Result {
        uint64_t writes = 0;  // writes ended so far
        std::string problem;  // "" or why the last of them failed
    };
    Result LastResult() const;

private:
    struct Request {
        std::string path;
        std::vector<ChatSession> chats;
    };
    void WriteRequests();

    mutable std::mutex mtx;
    std::condition_variable wake;  // a request came, or the writer is to end
    std::condition_variable idle;  // nothing waits or is being written
    std::optional<Request> pending;
    bool writing = false;
    bool ending = false;
    Result result;
    std::thread thread;  // started by the first save
};
