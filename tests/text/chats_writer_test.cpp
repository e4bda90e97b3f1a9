// The chats file's writer thread: whatever was asked for last is what the
// file holds once the writes end, a failure says why, and nothing asked for
// is lost when the writer ends.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "data/chats_writer.h"
#include "data/dataset.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// A chat that grows by one exchange with each `step`.
std::vector<ChatSession> ChatsAtStep(int step) {
    std::vector<ChatSession> chats{ChatSession(0, "Chat 1")};
    for (int i = 0; i < step; ++i) {
        chats[0].messages.push_back({"USER", "line " + std::to_string(i), {}});
        chats[0].messages.push_back({"AI", "reply " + std::to_string(i), {}});
    }
    return chats;
}

std::string FileText(const std::string& path) {
    std::string text;
    EXPECT_TRUE(LoadDatasetFromFile(text, path)) << path;
    return text;
}

TEST(ChatsFileWriter, TheLastStateAskedForIsWrittenHoweverManyCameMeanwhile) {
    TempDir dir;
    const std::string path = dir.File("chats.txt");
    constexpr int kSaves = 300;
    ChatsFileWriter writer;
    for (int step = 1; step <= kSaves; ++step) writer.Save(path, ChatsAtStep(step));
    writer.Flush();
    EXPECT_FALSE(writer.Busy());
    EXPECT_EQ(FileText(path), FormatChats(ChatsAtStep(kSaves)));
    const ChatsFileWriter::Result result = writer.LastResult();
    EXPECT_EQ(result.problem, "");
    EXPECT_GE(result.writes, 1u);
    EXPECT_LE(result.writes, static_cast<uint64_t>(kSaves));
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"chats.txt"}) << "a temporary file was left";
}

TEST(ChatsFileWriter, AFailedWriteSaysWhyAndTheNextOneThatWorksClearsIt) {
    TempDir dir;
    fs::create_directory(dir.File("folder"));
    ChatsFileWriter writer;
    writer.Save(dir.File("folder"), ChatsAtStep(1));
    writer.Flush();
    ChatsFileWriter::Result result = writer.LastResult();
    EXPECT_EQ(result.writes, 1u);
    EXPECT_EQ(result.problem, "it is a folder, so it is not replaced");
    EXPECT_TRUE(fs::is_directory(dir.File("folder")));

    writer.Save(dir.File("chats.txt"), ChatsAtStep(2));
    writer.Flush();
    result = writer.LastResult();
    EXPECT_EQ(result.writes, 2u);
    EXPECT_EQ(result.problem, "");
    EXPECT_EQ(FileText(dir.File("chats.txt")), FormatChats(ChatsAtStep(2)));
}

TEST(ChatsFileWriter, WhatWaitsIsWrittenBeforeTheWriterEnds) {
    TempDir dir;
    const std::string path = dir.File("chats.txt");
    {
        ChatsFileWriter writer;
        for (int step = 1; step <= 50; ++step) writer.Save(path, ChatsAtStep(step));
    }
    EXPECT_EQ(FileText(path), FormatChats(ChatsAtStep(50)));
    ChatsFileWriter unused;  // ends without a thread to wait for
}

}  // namespace
