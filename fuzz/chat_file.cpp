// ParseChats on arbitrary text: a refused text leaves the chats alone, and
// whatever it reads comes back the same when written and read again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "data/chat_file.h"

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<ChatSession> chats = {ChatSession(0, "kept")};
    if (!ParseChats(text, chats).empty()) {
        if (chats.size() != 1 || chats[0].name != "kept") std::abort();
        return 0;
    }
    std::vector<ChatSession> again;
    if (!ParseChats(FormatChats(chats), again).empty() || !SameChats(chats, again)) std::abort();
    return 0;
}
