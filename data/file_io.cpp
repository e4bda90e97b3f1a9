#include "data/file_io.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <utility>

namespace {

// The program's own name, so that no file a user names (a "m.onnx.tmp-backup")
// looks like a leftover of a save and is removed by the next one.
constexpr const char* kTemporaryMarker = ".ondari-save-";
constexpr size_t kUniqueChars = 6;  // mkostemp's XXXXXX
// As the kernel does: a longer chain of symbolic links is a loop.
constexpr int kMaxLinkHops = 40;

std::string ErrnoText() { return std::strerror(errno); }

// A file descriptor that is closed when it goes out of scope, unless Release() gave it away.
class Descriptor {
public:
    explicit Descriptor(int f) : fd(f) {}
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd; }
    int Release() {
        const int f = fd;
        fd = -1;
        return f;
    }

private:
    int fd;
};

std::string KindProblem(mode_t mode) {
    if (S_ISDIR(mode)) return "it is a folder";
    if (!S_ISREG(mode)) return "it is not a regular file (a device, a pipe or a socket)";
    return "";
}

std::string SizeText(uint64_t bytes) { return std::to_string(bytes) + " bytes"; }

std::string FolderOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Joined(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// The path a save replaces: `path` itself, or the end of the chain of
// symbolic links that starts there (which need not exist yet).
std::string FollowLinks(const std::string& path, std::string& resolved) {
    resolved = path;
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        struct stat st;
        if (::lstat(resolved.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return "";
        std::string target(PATH_MAX, '\0');
        const ssize_t n = ::readlink(resolved.c_str(), target.data(), target.size());
        if (n < 0) return "cannot follow its symbolic link: " + ErrnoText();
        target.resize(static_cast<size_t>(n));
        resolved = !target.empty() && target[0] == '/' ? target : Joined(FolderOf(resolved), target);
    }
    return "it is a loop of symbolic links";
}

// "" when a save may replace what `path` names (a writable regular file or
// nothing at all), or why not.
std::string ReplaceableProblem(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return "";
        return "cannot look at it: " + ErrnoText();
    }
    const std::string kind = KindProblem(st.st_mode);
    if (!kind.empty()) return kind + ", so it is not replaced";
    // The owner's write bit is checked as well: root may write any file.
    if ((st.st_mode & 0222) == 0 || ::access(path.c_str(), W_OK) != 0) return "it is read-only, so it is not replaced";
    return "";
}

size_t NameMaxOf(const std::string& folder) {
    const long max = ::pathconf(folder.c_str(), _PC_NAME_MAX);
    return max > 0 ? static_cast<size_t>(max) : NAME_MAX;
}

bool IsUniqueChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool IsTemporaryOf(const std::string& entry, const std::string& stem) {
    if (entry.size() != stem.size() + kUniqueChars || entry.compare(0, stem.size(), stem) != 0) return false;
    for (size_t k = stem.size(); k < entry.size(); ++k)
        if (!IsUniqueChar(entry[k])) return false;
    return true;
}

// What a writer leaves while it writes: a file that a save renames over its
// target, or a folder that takes a folder's place.
enum class LeftoverKind { File, Folder };

bool IsOfKind(mode_t mode, LeftoverKind kind) { return kind == LeftoverKind::File ? S_ISREG(mode) : S_ISDIR(mode); }

// Removes a leftover temporary unless a writer still writes it: a writer holds
// a lock on its temporary until the rename, and a killed one holds none.
void RemoveIfAbandoned(const std::string& path, LeftoverKind kind) {
    const int folderOnly = kind == LeftoverKind::Folder ? O_DIRECTORY : 0;
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | folderOnly));
    if (fd.get() < 0) return;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !IsOfKind(st.st_mode, kind)) return;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return;
    std::error_code ignored;
    if (kind == LeftoverKind::File)
        ::unlink(path.c_str());
    else
        std::filesystem::remove_all(path, ignored);
}

void RemoveLeftoverTemporaries(const std::string& folder, const std::string& stem, LeftoverKind kind) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return;
    std::vector<std::string> leftovers;
    while (const dirent* entry = ::readdir(dir))
        if (IsTemporaryOf(entry->d_name, stem)) leftovers.push_back(Joined(folder, entry->d_name));
    ::closedir(dir);
    for (const std::string& path : leftovers) RemoveIfAbandoned(path, kind);
}

std::string WriteAll(int fd, const uint8_t* bytes, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return ErrnoText();
        done += static_cast<size_t>(n);
    }
    return "";
}

// The process's umask, read without changing it (umask() itself would set it
// for every thread for a moment).
mode_t CurrentUmask() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    return 077;
}

// A replaced file keeps its permissions; a new one gets those of any newly
// created file, not mkstemp's owner-only ones.
mode_t ModeFor(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return st.st_mode & 07777;
    return 0666 & ~CurrentUmask();
}

using Producer = std::function<std::string(const ByteSink&)>;

std::string WriteAndFlush(int fd, const std::string& path, const Producer& produce) {
    if (::fchmod(fd, ModeFor(path)) != 0) return "cannot set its permissions: " + ErrnoText();
    const std::string failure = produce([fd](const uint8_t* data, size_t size) {
        const std::string problem = WriteAll(fd, data, size);
        return problem.empty() ? problem : "cannot write it: " + problem;
    });
    if (!failure.empty()) return failure;
    if (::fsync(fd) != 0) return "cannot flush it to the disk: " + ErrnoText();
    return "";
}

// Makes the rename itself durable; a file system that cannot sync a folder
// still has the new file in place, so a failure here is not reported.
void SyncFolder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

// Writes the temporary `temporary` (a name pattern that mkostemp completes)
// and renames it over `target`; the temporary is gone whatever happens.
std::string WriteAndRename(std::string& temporary, const std::string& target, const Producer& produce) {
    Descriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.get() < 0) return "cannot create a temporary file beside it: " + ErrnoText();
    // Held until the file is closed after its rename, so that another save
    // of the same target does not take it for a leftover.
    ::flock(fd.get(), LOCK_EX);
    std::string failure;
    try {
        failure = WriteAndFlush(fd.get(), target, produce);
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    if (failure.empty() && ::rename(temporary.c_str(), target.c_str()) != 0)
        failure = "cannot replace it: " + ErrnoText();
    if (!failure.empty()) ::unlink(temporary.c_str());
    // Closed (and unlocked) by fd only now; the content is on the disk since
    // the flush, so nothing that close could report is lost.
    return failure;
}

std::string Append(std::vector<uint8_t>& bytes, const uint8_t* data, size_t count) {
    try {
        bytes.insert(bytes.end(), data, data + count);
    } catch (const std::bad_alloc&) {
        return "not enough memory to read it";
    }
    return "";
}

}  // namespace

FileReader::~FileReader() {
    if (fd >= 0) ::close(fd);
}

std::string FileReader::Open(const std::string& path) {
    // Non-blocking, so that a pipe's name cannot hang the open.
    Descriptor opened(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (opened.get() < 0) return "cannot open it: " + ErrnoText();
    struct stat st;
    if (::fstat(opened.get(), &st) != 0) return "cannot read it: " + ErrnoText();
    const std::string kind = KindProblem(st.st_mode);
    if (!kind.empty()) return kind;
    if (fd >= 0) ::close(fd);
    fd = opened.Release();
    size = static_cast<uint64_t>(st.st_size);
    position = 0;
    return "";
}

std::string FileReader::Read(size_t count, std::vector<uint8_t>& bytes) {
    const size_t start = bytes.size();
    try {
        bytes.resize(start + count);
    } catch (const std::bad_alloc&) {
        bytes.resize(start);
        return "not enough memory to read " + SizeText(count);
    }
    size_t done = 0;
    while (done < count) {
        const ssize_t n = ::read(fd, bytes.data() + start + done, count - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            bytes.resize(start);
            if (n < 0) return "cannot read it: " + ErrnoText();
            return "it ended after " + SizeText(position + done) + " while it was read (it changed meanwhile)";
        }
        done += static_cast<size_t>(n);
    }
    position += done;
    return "";
}

std::string FileReader::ReadToEnd(uint64_t maxBytes, std::vector<uint8_t>& bytes) {
    const size_t start = bytes.size();
    for (;;) {
        uint8_t chunk[65536];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return "";
        std::string failure;
        if (n < 0)
            failure = "cannot read it: " + ErrnoText();
        else if (bytes.size() + static_cast<size_t>(n) > maxBytes)
            failure = "it is too large: more than the " + SizeText(maxBytes) + " allowed";
        else
            failure = Append(bytes, chunk, static_cast<size_t>(n));
        if (!failure.empty()) {
            bytes.resize(start);
            return failure;
        }
        position += static_cast<uint64_t>(n);
    }
}

std::string FileReader::ReadAt(uint64_t offset, uint8_t* out, size_t count) const {
    size_t done = 0;
    while (done < count) {
        const ssize_t n = ::pread(fd, out + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return "cannot read it: " + ErrnoText();
        if (n == 0) return "it ended after " + SizeText(offset + done) + " while it was read (it changed meanwhile)";
        done += static_cast<size_t>(n);
    }
    return "";
}

bool FileIsMissing(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

std::string BrokenLinkProblem(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return "";
    std::string target;
    const std::string problem = FollowLinks(path, target);
    if (!problem.empty()) return problem;
    if (!FileIsMissing(target)) return "";
    return "it is a symbolic link to \"" + target + "\", which does not exist";
}

std::string ReadWholeFile(const std::string& path, std::vector<uint8_t>& bytes) {
    return ReadWholeFile(path, bytes, kReadWholeFileLimit);
}

std::string ReadWholeFile(const std::string& path, std::vector<uint8_t>& bytes, uint64_t maxBytes) {
    FileReader file;
    const std::string problem = file.Open(path);
    if (!problem.empty()) return problem;
    if (file.Size() > maxBytes)
        return "it is too large: " + SizeText(file.Size()) + ", more than the " + SizeText(maxBytes) + " allowed";
    std::vector<uint8_t> content;
    std::string failure = file.Read(static_cast<size_t>(file.Size()), content);
    if (failure.empty()) failure = file.ReadToEnd(maxBytes, content);
    if (!failure.empty()) return failure;
    bytes = std::move(content);
    return "";
}

std::string TemporaryStem(const std::string& name, size_t nameMax) {
    const size_t fixed = std::strlen(kTemporaryMarker) + kUniqueChars;
    size_t keep = name.size();
    if (keep + fixed > nameMax) {
        keep = nameMax > fixed ? nameMax - fixed : 0;
        // Not inside a character: continuation bytes are 10xxxxxx.
        while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
    }
    return name.substr(0, keep) + kTemporaryMarker;
}

std::string WriteFileAtomically(const std::string& path, const std::vector<uint8_t>& bytes) {
    return WriteFileAtomicallyInPieces(path,
                                       [&bytes](const ByteSink& sink) { return sink(bytes.data(), bytes.size()); });
}

std::string WriteFileAtomicallyInPieces(const std::string& path, const Producer& produce) {
    if (path.empty() || path.back() == '/') return "the path names no file";
    std::string target;
    std::string problem = FollowLinks(path, target);
    if (problem.empty()) problem = ReplaceableProblem(target);
    if (!problem.empty()) return problem;

    const std::string folder = FolderOf(target);
    const std::string stem = TemporaryStem(NameOf(target), NameMaxOf(folder));
    std::string temporary = Joined(folder, stem + std::string(kUniqueChars, 'X'));
    const std::string failure = WriteAndRename(temporary, target, produce);
    if (!failure.empty()) return failure;
    SyncFolder(folder);
    RemoveLeftoverTemporaries(folder, stem, LeftoverKind::File);
    return "";
}

void RemoveAbandonedFolders(const std::string& folder, const std::string& stem) {
    RemoveLeftoverTemporaries(folder, stem, LeftoverKind::Folder);
}

FolderLock::Outcome FolderLock::Take(const std::string& folder) {
    Release();
    const int opened = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (opened < 0) return Outcome::Unavailable;
    if (flock(opened, LOCK_EX | LOCK_NB) == 0) {
        fd = opened;
        return Outcome::Taken;
    }
    const bool held = errno == EWOULDBLOCK;
    close(opened);
    return held ? Outcome::HeldElsewhere : Outcome::Unavailable;
}

void FolderLock::Release() {
    if (fd < 0) return;
    close(fd);
    fd = -1;
}
