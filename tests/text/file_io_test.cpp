// Reading and writing whole files: special files, links, read-only files,
// leftovers of killed saves, long names, size limits and failing reads.

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data/dataset.h"
#include "data/file_io.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

Bytes BytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// A file that cannot be opened gives an empty string, so a comparison with the expected text fails
// by itself.
std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Taken by value, so the caller's list keeps its order. TempDir::Names() promises no order, so
// lists of several names are sorted on both sides before they are compared.
std::vector<std::string> Sorted(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A listening Unix socket's name in the folder, removed with it.
class Socket {
public:
    explicit Socket(const std::string& path) : fd(::socket(AF_UNIX, SOCK_STREAM, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copying at most one byte less than the field holds leaves the last zero of the cleared
        // address in place as terminator; a longer path would be cut.
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "bind";
    }
    ~Socket() { ::close(fd); }

private:
    int fd;
};

struct SpecialFile {
    const char* name;
    const char* reason;  // part of why a save or a read refuses it
};

// Made in the test's folder: a character device (the null device's numbers),
// a pipe, a socket and a folder.
void MakeSpecialFiles(const TempDir& dir, std::vector<std::unique_ptr<Socket>>& sockets) {
    // Creating a device node takes privileges. A failed ASSERT returns from this helper only, so
    // the test then goes on and fails at the files that were not made.
    ASSERT_EQ(::mknod(dir.File("device").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << "mknod needs root";
    ASSERT_EQ(::mkfifo(dir.File("pipe").c_str(), 0666), 0);
    // Held by pointer because a Socket closes its descriptor when destroyed: a vector of Socket
    // values would copy them as it grows, and destroying the old ones would close descriptors
    // still in use.
    sockets.push_back(std::make_unique<Socket>(dir.File("socket")));
    fs::create_directory(dir.File("folder"));
}

// The names must match those made by MakeSpecialFiles, since the tests look each one up in the
// folder.
const SpecialFile kSpecialFiles[] = {
    {"device", "not a regular file"},
    {"pipe", "not a regular file"},
    {"socket", "not a regular file"},
    {"folder", "it is a folder"},
};

TEST(FileWrite, OnlyARegularFileOrNothingIsReplaced) {
    TempDir dir;
    std::vector<std::unique_ptr<Socket>> sockets;
    MakeSpecialFiles(dir, sockets);
    for (const SpecialFile& f : kSpecialFiles) {
        SCOPED_TRACE(f.name);
        struct stat before;
        // lstat looks at the entry itself and opens nothing, so it cannot block on the pipe.
        ASSERT_EQ(::lstat(dir.File(f.name).c_str(), &before), 0);
        const std::string reason = WriteFileAtomically(dir.File(f.name), BytesOf("new"));
        EXPECT_TRUE(Contains(reason, f.reason)) << reason;
        struct stat after;
        ASSERT_EQ(::lstat(dir.File(f.name).c_str(), &after), 0);
        // A replacement renamed into place would bring another inode, and the mode also carries
        // the file type. Together they show that the same entry is still there.
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
    }
    EXPECT_EQ(Sorted(dir.Names()), Sorted({"device", "pipe", "socket", "folder"})) << "a temporary file was left";

    EXPECT_EQ(WriteFileAtomically(dir.File("new.txt"), BytesOf("fresh")), "");
    EXPECT_EQ(ReadText(dir.File("new.txt")), "fresh");
    EXPECT_EQ(WriteFileAtomically(dir.File("new.txt"), BytesOf("replaced")), "");
    EXPECT_EQ(ReadText(dir.File("new.txt")), "replaced");
}

TEST(FileWrite, AReadOnlyFileIsRefusedNotReplaced) {
    TempDir dir;
    const std::string path = dir.Write("locked.txt", "old");
    // A rename needs write permission on the folder, not on the file, so nothing in the
    // replacement itself would stop at mode 0444. Root could even open the file for writing, so
    // the refusal has to come from the file's mode.
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    const std::string reason = WriteFileAtomically(path, BytesOf("new"));
    EXPECT_TRUE(Contains(reason, "read-only")) << reason;
    EXPECT_EQ(ReadText(path), "old");
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type, which st_mode also holds.
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"locked.txt"});
}

TEST(FileWrite, ASymbolicLinkIsFollowedAndStays) {
    TempDir dir;
    fs::create_directory(dir.File("real"));
    const std::string target = dir.Write("real/data.txt", "old");
    fs::create_symlink("real/data.txt", dir.File("link.txt"));    // relative to the link's folder
    fs::create_symlink(dir.File("link.txt"), dir.File("chain"));  // a link to a link
    fs::create_symlink("real/later.txt", dir.File("dangling"));

    // The path goes from chain to link.txt to real/data.txt. The last step is relative and must be
    // resolved from the link's folder, not from the working directory. Renaming over chain itself
    // would turn the link into a plain file, which the next checks would catch.
    ASSERT_EQ(WriteFileAtomically(dir.File("chain"), BytesOf("new")), "");
    EXPECT_TRUE(fs::is_symlink(dir.File("chain")));
    EXPECT_TRUE(fs::is_symlink(dir.File("link.txt")));
    EXPECT_EQ(ReadText(target), "new");

    // The target does not exist yet, so the save has to create real/later.txt and leave the link
    // pointing to it.
    ASSERT_EQ(WriteFileAtomically(dir.File("dangling"), BytesOf("made")), "");
    EXPECT_TRUE(fs::is_symlink(dir.File("dangling")));
    EXPECT_EQ(ReadText(dir.File("real/later.txt")), "made");

    // Each link names the other, so following them never reaches a file and the save has to give
    // up with a reason.
    fs::create_symlink("loop-b", dir.File("loop-a"));
    fs::create_symlink("loop-a", dir.File("loop-b"));
    EXPECT_TRUE(Contains(WriteFileAtomically(dir.File("loop-a"), BytesOf("x")), "loop")) << "a loop of links";

    // A link to a special file protects it like the file itself.
    ASSERT_EQ(::mkfifo(dir.File("pipe").c_str(), 0666), 0);
    fs::create_symlink("pipe", dir.File("to-pipe"));
    EXPECT_TRUE(Contains(WriteFileAtomically(dir.File("to-pipe"), BytesOf("x")), "not a regular file"));
    EXPECT_TRUE(fs::is_fifo(dir.File("pipe")));
}

TEST(FileWrite, AFullDiskLeavesTheOldFileWhole) {
    TempDir dir;
    const std::string path = dir.Write("data.txt", "old content");
    std::string reason;
    {
        // The new content is 20 bytes and the limit 4, so the write fails partway. The limit ends
        // with this block, before the checks, because it applies to every file the process writes,
        // including any report of the test run.
        FileSizeLimit limit(4);
        reason = WriteFileAtomically(path, BytesOf("a longer new content"));
    }
    // The text after the colon is the system's message for EFBIG, which the limit causes in place
    // of a full disk's error.
    EXPECT_EQ(reason, "cannot write it: File too large");
    EXPECT_EQ(ReadText(path), "old content");
    EXPECT_EQ(dir.Names(), std::vector<std::string>{"data.txt"}) << "a temporary file was left";
}

TEST(FileWrite, ASuccessfulSaveRemovesLeftoversOfTheSameTargetOnly) {
    TempDir dir;
    // A temporary name is this stem followed by six letters or digits, such as "AbC123" below.
    const std::string stem = TemporaryStem("weights.bin", NAME_MAX);
    ASSERT_EQ(stem, "weights.bin.tmp-");
    dir.Write(stem + "AbC123", "of a killed save");
    const std::string writing = dir.Write(stem + "Busy42", "of a save still running");
    // Each name misses the pattern in one way: seven characters after the stem, no stem at all,
    // another target's stem, and six characters of which one is a hyphen.
    for (const char* kept :
         {"weights.bin.tmp-toolong", "weights.bin.backup", "other.bin.tmp-AbC123", "weights.bin.tmp-ab-123"})
        dir.Write(kept, "not a leftover of weights.bin");
    // Another save holds a lock on its temporary until it has renamed it.
    const int busy = ::open(writing.c_str(), O_RDONLY);
    // flock belongs to the open file, not to the process, so a save in this same process that
    // opens the file again still finds it locked. The lock must be held until that save is over.
    ASSERT_EQ(::flock(busy, LOCK_EX), 0);

    ASSERT_EQ(WriteFileAtomically(dir.File("weights.bin"), BytesOf("new")), "");
    ::close(busy);
    // Of the leftovers only the one ending in AbC123 is gone; Busy42 matches the pattern too, but
    // its lock kept it.
    EXPECT_EQ(Sorted(dir.Names()), Sorted({"weights.bin", stem + "Busy42", "weights.bin.tmp-toolong",
                                           "weights.bin.backup", "other.bin.tmp-AbC123", "weights.bin.tmp-ab-123"}));
}

TEST(FileWrite, TemporaryNamesFitTheNameLimit) {
    TempDir dir;
    // The name fits the limit of 255 bytes, but with ".tmp-" and six more characters it would take
    // 250 + 5 + 6 = 261, so the stem has to be shortened while the final name stays whole.
    const std::string longName(250, 'w');
    ASSERT_EQ(WriteFileAtomically(dir.File(longName), BytesOf("saved")), "");
    EXPECT_EQ(ReadText(dir.File(longName)), "saved");
    EXPECT_EQ(dir.Names(), std::vector<std::string>{longName});

    // The lengths lie around the edge: 244 + 5 + 6 is exactly 255 and needs no cut, 245 is the
    // first that does, and 255 is the longest name allowed.
    for (size_t length : {size_t(1), size_t(200), size_t(244), size_t(245), size_t(255)}) {
        const std::string stem = TemporaryStem(std::string(length, 'n'), 255);
        EXPECT_LE(stem.size() + 6, 255u) << length;
    }
    // "Ж" is two bytes: a cut keeps whole characters.
    std::string cyrillic;
    for (int k = 0; k < 125; ++k) cyrillic += "Ж";
    const std::string stem = TemporaryStem(cyrillic, 255);
    EXPECT_LE(stem.size() + 6, 255u);
    // Without the five bytes of ".tmp-" the rest is the kept part of the name, and an even length
    // means that no two-byte letter was split.
    EXPECT_EQ((stem.size() - 5) % 2, 0u) << "a character was cut";
}

TEST(FileRead, SpecialFilesAreRefusedWithoutBlockingOrReading) {
    TempDir dir;
    std::vector<std::unique_ptr<Socket>> sockets;
    MakeSpecialFiles(dir, sockets);
    fs::create_symlink("pipe", dir.File("to-pipe"));
    for (const SpecialFile& f : kSpecialFiles) {
        SCOPED_TRACE(f.name);
        // The buffer starts with text so that the check at the end of the loop shows a refused
        // read leaves it alone.
        Bytes bytes = BytesOf("kept");
        const std::string reason = ReadWholeFile(dir.File(f.name), bytes);
        // A socket cannot be opened at all.
        EXPECT_TRUE(Contains(reason, f.reason) || (std::string(f.name) == "socket" && Contains(reason, "cannot open")))
            << reason;
        EXPECT_EQ(bytes, BytesOf("kept"));
    }
    Bytes bytes;
    EXPECT_TRUE(Contains(ReadWholeFile(dir.File("to-pipe"), bytes), "not a regular file"));
    // This device never reaches an end, so a reader that did not refuse it would go on until
    // memory or a limit stopped it.
    EXPECT_TRUE(Contains(ReadWholeFile("/dev/zero", bytes), "not a regular file"));
}

TEST(FileRead, ALinkToARegularFileIsReadAndALargeFileIsRefused) {
    TempDir dir;
    dir.Write("data.txt", "0123456789");
    fs::create_symlink("data.txt", dir.File("link"));
    Bytes bytes;
    ASSERT_EQ(ReadWholeFile(dir.File("link"), bytes), "");
    EXPECT_EQ(bytes, BytesOf("0123456789"));
    // The limit is inclusive: 10 bytes are allowed for a file of 10, and the call below with 9 is
    // the first to fail.
    ASSERT_EQ(ReadWholeFile(dir.File("data.txt"), bytes, 10), "");

    bytes = BytesOf("kept");
    EXPECT_EQ(ReadWholeFile(dir.File("data.txt"), bytes, 9),
              "it is too large: 10 bytes, more than the 9 bytes allowed");
    EXPECT_EQ(bytes, BytesOf("kept"));
}

TEST(FileRead, AFileThatEndsEarlyIsAFailureNotAShorterSuccess) {
    TempDir dir;
    const std::string path = dir.Write("data.txt", "0123456789");
    FileReader file;
    ASSERT_EQ(file.Open(path), "");
    ASSERT_EQ(file.Size(), 10u);
    Bytes bytes;
    ASSERT_EQ(file.Read(4, bytes), "");
    // The reader already took the size as 10 and has read 4 bytes. Now only 2 of the 6 it is asked
    // for remain, so the read ends at byte 6.
    fs::resize_file(path, 6);  // another program cuts it meanwhile
    const std::string reason = file.Read(6, bytes);
    EXPECT_TRUE(Contains(reason, "it ended after 6 bytes")) << reason;
    // The two bytes that were still there do not show up: a failed read leaves the buffer as the
    // last successful one made it.
    EXPECT_EQ(bytes, BytesOf("0123"));
}

// The kernel's files say they are empty: what they hold is read all the same,
// and one that fails when read (/proc/self/mem, with EIO) is a failure.
TEST(FileRead, AFileLongerThanItsSizeIsReadToItsEnd) {
    Bytes bytes;
    ASSERT_EQ(ReadWholeFile("/proc/self/status", bytes), "");
    EXPECT_TRUE(Contains(std::string(bytes.begin(), bytes.end()), "VmSize:"));
    bytes = BytesOf("kept");
    // The reported size is 0 and would pass any limit, so the limit has to be checked against the
    // bytes that are really read.
    EXPECT_TRUE(Contains(ReadWholeFile("/proc/self/status", bytes, 10), "too large"));
    EXPECT_EQ(bytes, BytesOf("kept"));
    EXPECT_TRUE(Contains(ReadWholeFile("/proc/self/mem", bytes), "cannot read it"));
    EXPECT_EQ(bytes, BytesOf("kept"));
}

// The dataset file, read like every other: a pipe or a device is refused at
// once, a file beyond the limit is refused, and running out of memory while
// reading is a failure rather than a cut text.
TEST(DatasetFile, IsReadOnlyFromAFittingRegularFile) {
    TempDir dir;
    ASSERT_EQ(::mkfifo(dir.File("pipe").c_str(), 0666), 0);
    std::string text = "kept";
    EXPECT_FALSE(LoadDatasetFromFile(text, dir.File("pipe")));
    EXPECT_FALSE(LoadDatasetFromFile(text, "/dev/zero"));
    EXPECT_EQ(text, "kept");

    const std::string big = dir.File("big.txt");
    std::ofstream(big).close();
    // Extending an empty file writes no data, so a file one byte over the limit costs almost no
    // disk space on file systems with holes. The text has to stay as it was here too.
    fs::resize_file(big, kMaxDatasetFileBytes + 1);
    EXPECT_TRUE(Contains(ReadDatasetFile(text, big), "too large"));
    EXPECT_EQ(text, "kept");
}

TEST(DatasetFile, RunningOutOfMemoryIsAFailure) {
    // In this style the child starts the program anew and runs this test from its first line, so
    // it makes its own folder and file and measures the address space of a fresh process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TempDir dir;
    const std::string path = dir.File("data.txt");
    std::ofstream(path).close();
    fs::resize_file(path, 48 * 1024 * 1024);
    // The child allows itself 32 MiB beyond what it uses now, counted in KiB and then turned into
    // bytes, so the 48 MiB file cannot fit. It exits with 0 only if the reason names memory and
    // the text is unchanged; the reason goes to standard error because EXPECT_EXIT matches its
    // pattern there.
    EXPECT_EXIT(
        {
            std::string text = "kept";
            rlimit limit{};
            getrlimit(RLIMIT_AS, &limit);
            std::ifstream status("/proc/self/status");
            long long vmKiB = 0;
            for (std::string line; std::getline(status, line);)
                if (line.rfind("VmSize:", 0) == 0) vmKiB = std::stoll(line.substr(7));
            limit.rlim_cur = static_cast<rlim_t>(vmKiB + 32 * 1024) * 1024;  // room for less than the file
            setrlimit(RLIMIT_AS, &limit);
            const std::string reason = ReadDatasetFile(text, path);
            std::fprintf(stderr, "%s\n", reason.c_str());
            std::exit(reason.find("not enough memory") != std::string::npos && text == "kept" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "not enough memory");
}

}  // namespace
