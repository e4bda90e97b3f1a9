#pragma once
// Reading and writing whole files so that a user's choice of path cannot
// hurt: reads never block and never run away, and a save replaces only a
// regular file, whole or not at all.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// What ReadWholeFile reads at most when the caller names no limit.
constexpr uint64_t kReadWholeFileLimit = uint64_t(2) << 30;

// Whether nothing at all is at `path`: not even a dangling symbolic link,
// which readers then report rather than take for a missing file.
bool FileIsMissing(const std::string& path);

// "" unless `path` is a symbolic link that leads nowhere (to nothing, or
// round a loop of links), and then why, naming where it leads; for files
// that a reader refuses as such a link and a writer must then refuse too.
std::string BrokenLinkProblem(const std::string& path);

// Reads a whole regular file (or the regular file a symbolic link names) into
// `bytes`; "" or why it cannot. A pipe, a device, a socket or a folder is
// refused without reading, and so is a file larger than `maxBytes`. A file
// that ends before the size it had when opened is a failure.
std::string ReadWholeFile(const std::string& path, std::vector<uint8_t>& bytes);
std::string ReadWholeFile(const std::string& path, std::vector<uint8_t>& bytes, uint64_t maxBytes);

// A regular file opened for reading as ReadWholeFile opens it, for readers
// that look at a file's head before they read its bulk.
class FileReader {
public:
    FileReader() = default;
    ~FileReader();
    FileReader(const FileReader&) = delete;
    FileReader& operator=(const FileReader&) = delete;

    // "" or why the path is no regular file that can be read.
    std::string Open(const std::string& path);
    // The size the file had when it was opened.
    uint64_t Size() const { return size; }
    // Bytes read so far.
    uint64_t Position() const { return position; }
    // Appends the next `count` bytes to `bytes`; "" or why not, and then
    // `bytes` is as it was. Fewer bytes than asked for is a failure, never a
    // shorter success.
    std::string Read(size_t count, std::vector<uint8_t>& bytes);
    // Appends what follows up to the end of the file, which may lie beyond
    // Size() (a file that grew, or one of the kernel's, whose size says 0),
    // as long as `bytes` stays within `maxBytes`; "" or why not.
    std::string ReadToEnd(uint64_t maxBytes, std::vector<uint8_t>& bytes);
    // Fills `out` with the `count` bytes at `offset`, wherever Position() is
    // and without moving it, so that a large file can be read in pieces, and
    // more than once, through the descriptor that was opened (which keeps
    // the file even when another one is renamed over its path meanwhile).
    // "" or why not; fewer bytes than asked for is a failure.
    std::string ReadAt(uint64_t offset, uint8_t* out, size_t count) const;

private:
    int fd = -1;
    uint64_t size = 0;
    uint64_t position = 0;
};

// An exclusive lock on a folder (flock), so that one process at a time keeps
// the files it holds. The kernel drops it when the process ends, however it
// ends, so a killed holder leaves no stale lock behind.
class FolderLock {
public:
    enum class Outcome { Taken, HeldElsewhere, Unavailable };
    FolderLock() = default;
    ~FolderLock() { Release(); }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

    // Takes the lock without waiting. HeldElsewhere when another holder (a
    // process, or another FolderLock of this one) has it; Unavailable when the
    // folder cannot be opened or locked at all.
    Outcome Take(const std::string& folder);
    void Release();

private:
    int fd = -1;
};

// Replaces the regular file at `path` (or the one a symbolic link there
// names, keeping the link), or creates it: writes a temporary file beside it,
// flushes it to the disk and renames it over the target, so that the target
// holds either its old content or all of `bytes`. A folder, a device, a pipe,
// a socket or a read-only file is refused and left untouched. On failure the
// temporary file is removed; after a success, temporaries that earlier saves
// of the same target left behind (a killed process) are removed too.
// Returns "" or why.
std::string WriteFileAtomically(const std::string& path, const std::vector<uint8_t>& bytes);

// Takes the bytes of a file in order, piece by piece; returns "" or why it
// could not take them.
using ByteSink = std::function<std::string(const uint8_t* data, size_t size)>;

// WriteFileAtomically for content that `produce` writes piece by piece into
// the sink it is given, so that the content never needs to be whole in
// memory: the same checks, temporary and cleanup, and the target is replaced
// only when produce returns "" (its reason is returned otherwise). The
// temporary is flushed to the disk after produce has returned; when produce
// throws, the temporary is removed and the exception goes on.
std::string WriteFileAtomicallyInPieces(const std::string& path,
                                        const std::function<std::string(const ByteSink&)>& produce);

// Removes what killed writers left in `folder`: each folder named `stem` and
// six letters or digits (as mkdtemp completes "XXXXXX") on which no running
// writer holds a FolderLock; a writer holds one on its new folder until that
// has taken its target's place. Files and symbolic links of such names stay.
void RemoveAbandonedFolders(const std::string& folder, const std::string& stem);

// The name of the temporaries of a file called `name` in a folder whose
// names hold at most `nameMax` bytes, without the six characters that make
// each unique: "<name>.ondari-save-", with `name` shortened (at a character
// boundary) where the whole would not fit.
std::string TemporaryStem(const std::string& name, size_t nameMax);
