/*
 * Saves chats on a background thread, so that the caller does not wait for the disk. Save leaves a
 * request in a single slot, WriteRequests takes it and writes it unlocked, and Flush waits until
 * slot and writer are both idle. One mutex guards the slot, the flags and the result.
 */
#include "data/chats_writer.h"

#include <exception>
#include <utility>

ChatsFileWriter::~ChatsFileWriter() {
    {
        std::lock_guard<std::mutex> lock(mtx);
        ending = true;
    }
    wake.notify_one();
    // Joined without the mutex, which the thread needs to finish; without any Save there is no
    // thread to join.
    if (thread.joinable()) thread.join();
}

void ChatsFileWriter::Save(const std::string& path, std::vector<ChatSession> chats) {
    {
        std::lock_guard<std::mutex> lock(mtx);
        // Replaces a request not yet taken: if B and C arrive while A is being written, only A and
        // C reach the file.
        pending = Request{path, std::move(chats)};
        if (!thread.joinable()) thread = std::thread(&ChatsFileWriter::WriteRequests, this);
    }
    wake.notify_one();
}

void ChatsFileWriter::Flush() {
    std::unique_lock<std::mutex> lock(mtx);
    idle.wait(lock, [this] { return !pending && !writing; });
}

bool ChatsFileWriter::Busy() const {
    std::lock_guard<std::mutex> lock(mtx);
    return pending || writing;
}

ChatsFileWriter::Result ChatsFileWriter::LastResult() const {
    std::lock_guard<std::mutex> lock(mtx);
    return result;
}

namespace {

// A thread that ends in an exception ends the process.
std::string WriteOrSayWhy(const std::string& path, const std::vector<ChatSession>& chats) {
    try {
        return WriteChatsFile(path, chats);
    } catch (const std::exception& e) {
        return e.what();
    }
}

}  // namespace

void ChatsFileWriter::WriteRequests() {
    std::unique_lock<std::mutex> lock(mtx);
    for (;;) {
        wake.wait(lock, [this] { return pending || ending; });
        // Ending waits for the last request, which the loop takes first.
        if (!pending) return;
        Request request = std::move(*pending);
        pending.reset();
        // Set before unlocking, or Flush would see an empty slot and return before the write ends.
        writing = true;
        lock.unlock();
        const std::string problem = WriteOrSayWhy(request.path, request.chats);
        lock.lock();
        writing = false;
        ++result.writes;
        result.problem = problem;
        if (!pending) idle.notify_all();
    }
}
