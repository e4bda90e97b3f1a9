/*
 * Saves a network's layer list and parameters as one little-endian file ending in a CRC-32, and
 * loads such a file into a network with the same layer list. Saving streams the header and then
 * the parameters in pieces to a temporary file, which replaces the target only once it is complete
 * and flushed. Loading reads through one descriptor twice: the first pass checks structure,
 * checksum and architecture without touching the network, the second decodes the parameters into
 * it. Problems travel as text, an empty string meaning success, so a later step runs only while
 * the earlier ones reported nothing. The in-memory encoder and decoder use the same layout and
 * helpers.
 */
#include "training/weights_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <stdexcept>
#include <utility>

namespace {

constexpr uint8_t kMagic[4] = {'O', 'N', 'D', 'W'};
constexpr size_t kHeaderBytes = 12;  // magic, version, layer count
// size, source count, branch count, branch, split flag
constexpr size_t kSmallestLayerBytes = 4 + 4 + 4 + 4 + 1;
// Also a signal: ReadHeaderOf compares a problem with this text to tell a prefix that is merely
// too short from real damage. Header readers that run out of bytes must therefore return exactly
// this string.
const char* const kEndsEarly = "the file ends too early (it is truncated or damaged)";
// Parameters move between the network and the file in pieces of this many
// values (1 MiB of file), so that neither side needs a second full copy.
constexpr size_t kPieceValues = 1 << 18;
const char* const kChecksumMismatch = "the file is damaged (its checksum does not match its content)";

// Slicing by eight: table k holds the CRC of a byte followed by k zero bytes,
// so that eight bytes are folded in one step.
using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

// The tables are built on the first call and shared afterwards; the language makes the
// initialisation of a local static safe between threads.
const CrcTables& CrcTable() {
    static const CrcTables tables = [] {
        CrcTables t{};
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            // One round per bit, lowest bit first, with the reflected CRC-32 polynomial. For n =
            // 128, seven shifts bring c to 1 and the eighth round turns it into 0xEDB88320.
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[0][n] = c;
        }
        // Needs table 0 complete, since any byte value can index it: each further table pushes the
        // entry of the table before through one more zero byte.
        for (uint32_t n = 0; n < 256; ++n)
            for (int k = 1; k < 8; ++k) t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFF];
        return t;
    }();
    return tables;
}

// Built from shifts, so the result depends neither on the machine's byte order nor on the
// alignment of p. The bytes 01 02 00 00 give 1 + 2 × 256 = 513.
uint32_t LittleEndian32(const uint8_t* p) {
    return p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

void StoreLittleEndian32(uint32_t v, uint8_t* p) {
    for (int k = 0; k < 4; ++k) p[k] = static_cast<uint8_t>(v >> (8 * k));
}

// The file stores the bit pattern, not a rounded text, so a value comes back exactly; 1.0f is
// stored as 0x3F800000. memcpy is the permitted way to look at a float's bits.
uint32_t FloatBits(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}

float FloatOfBits(uint32_t bits) {
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

// Fills a buffer of fixed size from front to back. The size given must cover everything that is
// written, because the methods do not check it; HeaderSize and EncodedSize compute it. Finish and
// Take move the buffer out, so the writer is used up after either.
class ByteWriter {
public:
    explicit ByteWriter(size_t size) : bytes(size) {}
    void U8(uint8_t v) { bytes[pos++] = v; }
    void U32(uint32_t v) {
        StoreLittleEndian32(v, bytes.data() + pos);
        pos += 4;
    }
    void I32(int32_t v) { U32(static_cast<uint32_t>(v)); }
    void F32(float v) { U32(FloatBits(v)); }
    // Writes the count before the values, unlike Floats, whose counts stand in the header.
    void Ints(const std::vector<int32_t>& values) {
        U32(static_cast<uint32_t>(values.size()));
        for (int32_t v : values) I32(v);
    }
    void Floats(const std::vector<float>& values) {
        for (float v : values) F32(v);
    }
    // The checksum covers everything before it and ends the file.
    std::vector<uint8_t> Finish() {
        // The argument is evaluated before U32 moves pos, so the checksum does not cover itself.
        // The buffer is returned at its full size, so that size must be exact, with these four
        // bytes included.
        U32(Crc32(bytes.data(), pos));
        return std::move(bytes);
    }
    // The bytes written so far, without a checksum.
    std::vector<uint8_t> Take() {
        bytes.resize(pos);
        return std::move(bytes);
    }

private:
    std::vector<uint8_t> bytes;
    size_t pos = 0;
};

// A cursor over bytes it does not own: the vector must outlive the reader. U8, U32 and I32 return
// false and leave the position alone when too few bytes remain.
class ByteReader {
public:
    explicit ByteReader(const std::vector<uint8_t>& b) : bytes(b) {}
    size_t Remaining() const { return bytes.size() - pos; }
    bool U8(uint8_t& v) {
        if (Remaining() < 1) return false;
        v = bytes[pos++];
        return true;
    }
    bool U32(uint32_t& v) {
        if (Remaining() < 4) return false;
        v = LittleEndian32(bytes.data() + pos);
        pos += 4;
        return true;
    }
    bool I32(int32_t& v) {
        uint32_t u;
        if (!U32(u)) return false;
        v = static_cast<int32_t>(u);
        return true;
    }
    bool Ints(std::vector<int32_t>& values) {
        uint32_t n;
        // The count is checked before the resize, so a damaged one cannot ask for a huge
        // allocation, and dividing avoids an overflow of 4 × n. With 40 bytes left, a count above
        // 10 is refused. The reads below can then no longer fail, so their results are not looked
        // at.
        if (!U32(n) || n > Remaining() / 4) return false;
        values.resize(n);
        for (int32_t& v : values) I32(v);
        return true;
    }
    // The caller has checked that 4 × n bytes remain.
    std::vector<float> Floats(uint32_t n) {
        std::vector<float> values(n);
        for (float& v : values) {
            uint32_t bits = 0;
            U32(bits);
            v = FloatOfBits(bits);
        }
        return values;
    }
    // Looks at the start of the buffer whatever the position and consumes nothing; ReadHeader
    // skips the four bytes itself.
    bool StartsWithMagic() const { return bytes.size() >= 4 && std::memcmp(bytes.data(), kMagic, 4) == 0; }
    // The caller must know that n bytes remain: with pos past the end, the unsigned subtraction in
    // Remaining would wrap round.
    void Skip(size_t n) { pos += n; }

private:
    const std::vector<uint8_t>& bytes;
    size_t pos = 0;
};

// Everything before the parameters: magic, version, layers, the two counts.
size_t HeaderSize(const std::vector<LayerStructure_t>& layers) {
    // The 8 are the two parameter counts. Without layers this gives 20; a layer with two sources
    // and no source branches adds 17 + 8, which makes 45.
    size_t size = kHeaderBytes + 8;
    for (const LayerStructure_t& l : layers) size += kSmallestLayerBytes + 4 * (l.sources.size() + l.sourceBranches.size());
    return size;
}

size_t EncodedSize(const std::vector<LayerStructure_t>& layers, size_t parameters) {
    return HeaderSize(layers) + 4 * parameters + 4;
}

// Defines the order of the header's fields. A change here has to be made in ReadHeader, ReadLayer,
// HeaderSize and kSmallestLayerBytes as well, or sizes and offsets no longer agree.
void WriteHeader(ByteWriter& w, const std::vector<LayerStructure_t>& layers, size_t weights, size_t biases) {
    for (uint8_t b : kMagic) w.U8(b);
    w.U32(kWeightsFormatVersion);
    w.U32(static_cast<uint32_t>(layers.size()));
    for (const LayerStructure_t& l : layers) {
        w.I32(l.size);
        w.Ints(l.sources);
        w.Ints(l.sourceBranches);
        w.I32(l.branch);
        w.U8(l.isSplit ? 1 : 0);
    }
    w.U32(static_cast<uint32_t>(weights));
    w.U32(static_cast<uint32_t>(biases));
}

// "" or why the layer cannot be read.
std::string ReadLayer(ByteReader& r, LayerStructure_t& layer) {
    uint8_t split = 0;
    // The fields are read in the order WriteHeader wrote them, and the chain stops at the first
    // that does not fit.
    if (!r.I32(layer.size) || !r.Ints(layer.sources) || !r.Ints(layer.sourceBranches) || !r.I32(layer.branch) ||
        !r.U8(split))
        return kEndsEarly;
    if (split > 1) return "the file is damaged (a layer's split flag is " + std::to_string(split) + ", not 0 or 1)";
    layer.isSplit = split == 1;
    return "";
}

std::string ReadLayers(ByteReader& r, std::vector<LayerStructure_t>& layers) {
    uint32_t count;
    // A layer takes at least 17 bytes, so the bytes left bound the count before anything is
    // allocated: with 100 left, more than 5 layers cannot be there. When the reader holds only a
    // prefix of the file, the same refusal makes ReadHeaderOf read a longer one.
    if (!r.U32(count) || count > r.Remaining() / kSmallestLayerBytes) return kEndsEarly;
    layers.resize(count);
    for (LayerStructure_t& l : layers) {
        const std::string problem = ReadLayer(r, l);
        if (!problem.empty()) return problem;
    }
    return "";
}

// Needs at least four bytes. DecodeWeights calls it after ParameterSpaceProblem has shown that
// four remain behind the parameters.
bool ChecksumMatches(const std::vector<uint8_t>& bytes) {
    ByteReader stored(bytes);
    stored.Skip(bytes.size() - 4);
    uint32_t crc = 0;
    stored.U32(crc);
    return crc == Crc32(bytes.data(), bytes.size() - 4);
}

// Versions from 1 up to the current one pass, and the same code then reads them all.
std::string VersionProblem(uint32_t version) {
    if (version > kWeightsFormatVersion)
        return "the file has format version " + std::to_string(version) + ", newer than this program reads (" +
               std::to_string(kWeightsFormatVersion) + ")";
    if (version == 0) return "the file is damaged (format version 0)";
    return "";
}

// The layer list and parameter counts at the start of a weights file.
struct WeightsHeader {
    std::vector<LayerStructure_t> layers;
    uint32_t weights = 0;
    uint32_t biases = 0;
};

// Reads everything up to the parameters; "" or why it cannot.
std::string ReadHeader(ByteReader& r, size_t fileSize, WeightsHeader& out) {
    if (fileSize < 4) return kEndsEarly;
    if (!r.StartsWithMagic()) return "not a weights file (it does not start with \"ONDW\")";
    r.Skip(4);
    uint32_t version;
    if (!r.U32(version)) return kEndsEarly;
    const std::string versionProblem = VersionProblem(version);
    if (!versionProblem.empty()) return versionProblem;
    const std::string layerProblem = ReadLayers(r, out.layers);
    if (!layerProblem.empty()) return layerProblem;
    if (!r.U32(out.weights) || !r.U32(out.biases)) return kEndsEarly;
    return "";
}

// The parameter counts must account for every byte up to the checksum.
std::string ParameterSpaceProblem(uint64_t remaining, const WeightsHeader& header) {
    // Computed in 64 bits, because the sum of two 32-bit counts, times four, can exceed 32 bits.
    // 10 weights and 2 biases need 4 × 12 + 4 = 52 bytes, the last four for the checksum.
    const uint64_t needed = 4 * (static_cast<uint64_t>(header.weights) + header.biases) + 4;
    if (remaining < needed) return kEndsEarly;
    if (remaining > needed)
        return "the file is damaged (" + std::to_string(remaining - needed) +
               " bytes more than its parameter counts account for)";
    return "";
}

std::string ListText(const std::vector<int32_t>& values) {
    std::string text = "{";
    for (size_t k = 0; k < values.size(); ++k) text += (k ? ", " : "") + std::to_string(values[k]);
    return text + "}";
}

// Builds texts such as "layer 2 has 64 neurons in the file but 32 in the network"; `what` carries
// the verb and inFile the noun.
std::string Contrast(size_t layer, const std::string& what, const std::string& inFile, const std::string& inNetwork) {
    return "layer " + std::to_string(layer) + " " + what + " " + inFile + " in the file but " + inNetwork +
           " in the network";
}

// f is the file's layer and n the network's. Only the first field that differs is reported.
std::string LayerDifference(size_t i, const LayerStructure_t& f, const LayerStructure_t& n) {
    if (f.size != n.size) return Contrast(i, "has", std::to_string(f.size) + " neurons", std::to_string(n.size));
    if (f.sources != n.sources) return Contrast(i, "reads layers", ListText(f.sources), ListText(n.sources));
    if (f.sourceBranches != n.sourceBranches)
        return Contrast(i, "has source branches", ListText(f.sourceBranches), ListText(n.sourceBranches));
    if (f.branch != n.branch) return Contrast(i, "is on branch", std::to_string(f.branch), std::to_string(n.branch));
    if (f.isSplit != n.isSplit)
        return Contrast(i, "is", f.isSplit ? "a split point" : "no split point",
                        n.isSplit ? "a split point" : "no split point");
    return "";
}

// Has to be called before another system call can overwrite errno.
std::string ErrnoText() { return std::strerror(errno); }

// A file descriptor that is closed when it goes out of scope, unless Close() did.
class Descriptor {
public:
    explicit Descriptor(int f) : fd(f) {}
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    // Not copyable: two owners would close the same number twice, and the second close could hit a
    // descriptor opened in between.
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd; }
    // Gives up ownership before closing, so the destructor does not close again even when this
    // close fails. The result matters for written files, since some file systems report a write
    // error only here.
    bool Close() {
        const int f = fd;
        fd = -1;
        return ::close(f) == 0;
    }

private:
    int fd;
};

// write may accept fewer bytes than asked for, so the loop goes on from where it stopped.
std::string WriteAll(int fd, const uint8_t* bytes, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, bytes + done, size - done);
        // A signal came before anything was written: the same bytes are tried again.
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
    // The value is octal and follows white space, which stoul skips: a line ending in 0022 gives
    // 022.
    for (std::string line; std::getline(status, line);)
        if (line.rfind("Umask:", 0) == 0) return static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
    // Without that line the strictest usual mask is assumed, so a new file gets 0666 & ~077 =
    // 0600, for its owner alone.
    return 077;
}

// A replaced file keeps its permissions; a new one gets those of any newly
// created file, not mkstemp's owner-only ones.
mode_t ModeFor(const std::string& path) {
    struct stat st;
    // Keeps the permission, set-id and sticky bits and drops the file type, which st_mode also
    // holds.
    if (::stat(path.c_str(), &st) == 0) return st.st_mode & 07777;
    return 0666 & ~CurrentUmask();
}

// The permissions are looked up while the old file, if there is one, still stands at `path`. The
// flush has to precede the caller's rename, or a crash could leave the new name on content that
// never reached the disk.
std::string WriteAndFlush(int fd, const std::string& path, const std::vector<uint8_t>& bytes) {
    if (::fchmod(fd, ModeFor(path)) != 0) return "cannot set its permissions: " + ErrnoText();
    const std::string failure = WriteAll(fd, bytes.data(), bytes.size());
    if (!failure.empty()) return "cannot write it: " + failure;
    if (::fsync(fd) != 0) return "cannot flush it to the disk: " + ErrnoText();
    return "";
}

// Non-blocking, so that a pipe's name cannot hang the open.
int OpenForReading(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); }

// "" when fd, just opened, is a regular file, whose status is then in st;
// otherwise why it cannot be read.
std::string RegularFileProblem(int fd, struct stat& st) {
    // Relies on errno still being that of the open, so this must directly follow it. The status is
    // taken from the descriptor, not the path, so it describes the very file that will be read.
    if (fd < 0) return "cannot open it: " + ErrnoText();
    if (::fstat(fd, &st) != 0) return "cannot read it: " + ErrnoText();
    if (S_ISDIR(st.st_mode)) return "it is a folder";
    if (!S_ISREG(st.st_mode)) return "it is not a regular file";
    return "";
}

// A file read in pieces through one descriptor, which keeps the file that
// was opened even when another one is renamed over its path meanwhile.
class PieceReader {
public:
    // The constructor reports a failure through Problem(), not by throwing; look at it before
    // using Size() or ReadAt. fd is declared first, so it is open before the body runs.
    explicit PieceReader(const std::string& path) : fd(OpenForReading(path)) {
        struct stat st;
        problem = RegularFileProblem(fd.get(), st);
        if (problem.empty()) size = static_cast<uint64_t>(st.st_size);
    }
    // "" or why the file cannot be read.
    const std::string& Problem() const { return problem; }
    uint64_t Size() const { return size; }
    // Fills `out` with the n bytes at `offset`; "" or why it cannot.
    std::string ReadAt(uint64_t offset, uint8_t* out, size_t n) const {
        size_t done = 0;
        while (done < n) {
            // pread takes its own offset and leaves the descriptor's position alone, so pieces can
            // be read in any order and the method can be const.
            const ssize_t got = ::pread(fd.get(), out + done, n - done, static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) return "cannot read it: " + ErrnoText();
            // End of file before n bytes: without this test the loop would never end.
            if (got == 0) return "it became shorter while it was read";
            done += static_cast<size_t>(got);
        }
        return "";
    }

private:
    Descriptor fd;
    std::string problem;
    uint64_t size = 0;
};

// The header from the start of the file, read in growing prefixes until it
// is whole: the layer list is small, the parameters after it are not.
std::string ReadHeaderOf(const PieceReader& file, WeightsHeader& header, size_t& headerSize) {
    // Starts with at most 64 KiB. An empty file gives a prefix of 0, which equals the file's size,
    // so the loop ends in its first round.
    size_t prefix = static_cast<size_t>(std::min<uint64_t>(file.Size(), 1 << 16));
    for (;;) {
        std::vector<uint8_t> bytes(prefix);
        const std::string readProblem = file.ReadAt(0, bytes.data(), bytes.size());
        if (!readProblem.empty()) return readProblem;
        ByteReader r(bytes);
        header = WeightsHeader();
        const std::string problem = ReadHeader(r, static_cast<size_t>(file.Size()), header);
        if (problem.empty()) {
            // The bytes consumed, which is also the offset of the first weight in the file.
            headerSize = prefix - r.Remaining();
            return "";
        }
        // Only running out of bytes is worth another try, and only while the file has more of
        // them; other problems would stay the same with a longer prefix.
        if (problem != kEndsEarly || prefix == file.Size()) return problem;
        // Doubles up to the file's size: 65,536, 131,072 and then 150,000 for a file of 150,000
        // bytes. The prefix grows each round, so the loop ends.
        prefix = static_cast<size_t>(std::min<uint64_t>(file.Size(), 2 * static_cast<uint64_t>(prefix)));
    }
}

// Calls take(bytes, n, offset) for each piece of the file's bytes
// [from, to); "" or why a piece could not be read or taken.
template <typename Take>
std::string ForEachPiece(const PieceReader& file, uint64_t from, uint64_t to, Take take) {
    // One buffer of at most 1 MiB serves all pieces, so `take` must not keep the pointer. `from`
    // must not exceed `to`; when they are equal, nothing is read and the result is "".
    std::vector<uint8_t> piece(static_cast<size_t>(std::min<uint64_t>(4 * kPieceValues, to - from)));
    for (uint64_t at = from; at < to;) {
        // Pieces before the last are full, and a full piece of the largest size is a multiple of
        // four bytes, so no parameter is split between two of them.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), to - at));
        std::string problem = file.ReadAt(at, piece.data(), n);
        if (problem.empty()) problem = take(piece.data(), n, at);
        if (!problem.empty()) return problem;
        at += n;
    }
    return "";
}

// Extends crc by the file's bytes [from, to).
std::string ExtendChecksum(const PieceReader& file, uint64_t from, uint64_t to, uint32_t& crc) {
    return ForEachPiece(file, from, to, [&crc](const uint8_t* bytes, size_t n, uint64_t) {
        crc = Crc32Extend(crc, bytes, n);
        return std::string();
    });
}

// The file must have at least four bytes; LoadWeights has checked that by then.
std::string StoredChecksumOf(const PieceReader& file, uint32_t& stored) {
    uint8_t end[4];
    const std::string problem = file.ReadAt(file.Size() - 4, end, 4);
    stored = LittleEndian32(end);
    return problem;
}

std::string CountsProblem(const WeightsHeader& header, const NeuralNetwork& nn) {
    // The network reports the total and the weights; the biases are what is left.
    const size_t biases = nn.getParameterCount() - nn.getWeightCount();
    if (header.weights == nn.getWeightCount() && header.biases == biases) return "";
    return "its parameters do not fit the network (the file holds " + std::to_string(header.weights) +
           " weights and " + std::to_string(header.biases) + " biases, the network " +
           std::to_string(nn.getWeightCount()) + " and " + std::to_string(biases) + ")";
}

// Decodes the parameters of a checked file into the network piece by piece,
// checksumming the file once more: a file rewritten in place meanwhile
// shows as a different checksum.
std::string ReadParametersInto(NeuralNetwork& nn, const PieceReader& file, size_t headerSize, uint32_t checked) {
    // Large enough for any piece: one holds at most kPieceValues values, and CountsProblem has
    // already matched the file's counts with the network's.
    std::vector<float> values(std::min(kPieceValues, nn.getParameterCount()));
    uint32_t crc = 0;
    // The header is included so that the sum can be compared with the first pass's, which covered
    // it too.
    std::string problem = ExtendChecksum(file, 0, headerSize, crc);
    if (problem.empty())
        problem = ForEachPiece(file, headerSize, file.Size() - 4, [&](const uint8_t* bytes, size_t n, uint64_t at) {
            crc = Crc32Extend(crc, bytes, n);
            for (size_t k = 0; k < n / 4; ++k) values[k] = FloatOfBits(LittleEndian32(bytes + 4 * k));
            // Turns the file offset into a parameter index: the first piece starts at 0, a second
            // one after a full piece at 1,048,576 / 4 = 262,144. Weights and biases form one
            // continuous run, so a piece may span both.
            nn.writeParameters(static_cast<size_t>((at - headerSize) / 4), n / 4, values.data());
            return std::string();
        });
    // By now the values are in the network, so a difference cannot be undone, only reported; hence
    // the advice to load again.
    if (problem.empty() && crc != checked) problem = "it changed on the disk while it was read";
    if (!problem.empty()) return problem + ", so the network holds part of it: load it again";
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

}  // namespace

uint32_t Crc32(const uint8_t* data, size_t size) { return Crc32Extend(0, data, size); }

// The inversion here undoes the one at the end of the previous call, so extending the CRC of A by
// B gives the CRC of A followed by B. Start with 0; a size of 0 returns crc unchanged.
uint32_t Crc32Extend(uint32_t crc, const uint8_t* data, size_t size) {
    const CrcTables& t = CrcTable();
    uint32_t c = crc ^ 0xFFFFFFFFu;
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        // The running value is mixed into the first four bytes only. The first byte of the block
        // has seven more behind it and so uses table 7, the last has none and uses table 0.
        const uint32_t lo = c ^ LittleEndian32(data + i);
        const uint32_t hi = LittleEndian32(data + i + 4);
        c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
            t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    }
    // The remaining bytes, seven at most, one at a time: 20 bytes take two rounds above and four
    // here.
    for (; i < size; ++i) c = t[0][(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

std::vector<uint8_t> EncodeWeights(const std::vector<LayerStructure_t>& layers, const std::vector<float>& weights,
                                   const std::vector<float>& biases) {
    ByteWriter w(EncodedSize(layers, weights.size() + biases.size()));
    WriteHeader(w, layers, weights.size(), biases.size());
    w.Floats(weights);
    w.Floats(biases);
    return w.Finish();
}

// `out` changes only on success. The space check must come before Floats, which relies on the
// counts, and the checksum comes last, so that a structural problem is reported by its own
// message.
std::string DecodeWeights(const std::vector<uint8_t>& bytes, WeightsFile& out) {
    ByteReader r(bytes);
    WeightsHeader header;
    std::string problem = ReadHeader(r, bytes.size(), header);
    if (problem.empty()) problem = ParameterSpaceProblem(r.Remaining(), header);
    if (!problem.empty()) return problem;
    WeightsFile file;
    file.layers = std::move(header.layers);
    file.weights = r.Floats(header.weights);
    file.biases = r.Floats(header.biases);
    if (!ChecksumMatches(bytes)) return kChecksumMismatch;
    out = std::move(file);
    return "";
}

std::vector<LayerStructure_t> LayerListOf(const NeuralNetwork& nn) {
    std::vector<LayerStructure_t> layers(nn.getSizes().size());
    for (size_t i = 0; i < layers.size(); ++i) {
        layers[i].size = nn.getSizes()[i];
        layers[i].sources = nn.getLayerSources()[i];
        layers[i].sourceBranches = nn.getSourceBranches()[i];
        layers[i].branch = nn.getBranches()[i];
        layers[i].isSplit = nn.getSplits()[i];
    }
    return layers;
}

// Compares the number of layers first, so that one index is valid in both lists below.
std::string LayerListDifference(const std::vector<LayerStructure_t>& inFile,
                                const std::vector<LayerStructure_t>& inNetwork) {
    if (inFile.size() != inNetwork.size())
        return "the file is for " + std::to_string(inFile.size()) + " layers, the network has " +
               std::to_string(inNetwork.size());
    for (size_t i = 0; i < inFile.size(); ++i) {
        const std::string difference = LayerDifference(i, inFile[i], inNetwork[i]);
        if (!difference.empty()) return "the file is for another architecture: " + difference;
    }
    return "";
}

// `bytes` is replaced only on success. The size is taken once, so anything appended to the file
// after that is not read.
std::string ReadWholeFile(const std::string& path, std::vector<uint8_t>& bytes) {
    Descriptor fd(OpenForReading(path));
    struct stat st;
    const std::string problem = RegularFileProblem(fd.get(), st);
    if (!problem.empty()) return problem;
    std::vector<uint8_t> content(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::read(fd.get(), content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return "cannot read it: " + ErrnoText();
        if (n == 0) break;  // shrank meanwhile: what is there is checked like any short file
        done += static_cast<size_t>(n);
    }
    content.resize(done);
    bytes = std::move(content);
    return "";
}

std::string WriteFileAtomically(const std::string& path, const std::vector<uint8_t>& bytes) {
    const std::filesystem::path target(path);
    if (!target.has_filename()) return "the path names no file";
    // Placed beside the target because a rename replaces a file in one step only within one file
    // system. mkostemp overwrites the X's in this string, which afterwards holds the real name for
    // the rename or the unlink.
    std::string temporary = path + ".XXXXXX";
    Descriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.get() < 0) return "cannot create a temporary file beside it: " + ErrnoText();
    std::string failure = WriteAndFlush(fd.get(), path, bytes);
    // Closed before the rename, so that an error reported only at the close still keeps the old
    // file in place.
    if (failure.empty() && !fd.Close()) failure = "cannot write it: " + ErrnoText();
    if (failure.empty() && ::rename(temporary.c_str(), path.c_str()) != 0)
        failure = "cannot replace it: " + ErrnoText();
    if (!failure.empty()) {
        ::unlink(temporary.c_str());
        return failure;
    }
    // A bare file name has an empty parent path, which stands for the current folder.
    SyncFolder(target.parent_path().empty() ? "." : target.parent_path().string());
    return "";
}

// `produce` is called once and writes through the sink it gets. It must return the sink's failure
// as its own, because its result alone decides whether the file goes on to replace the target.
std::string WriteFileAtomicallyInPieces(const std::string& path,
                                        const std::function<std::string(const ByteSink&)>& produce) {
    const std::filesystem::path target(path);
    if (!target.has_filename()) return "the path names no file";
    std::string temporary = path + ".XXXXXX";
    Descriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.get() < 0) return "cannot create a temporary file beside it: " + ErrnoText();
    std::string failure;
    // `produce` may throw, for example when memory runs out. The temporary file is then removed
    // and the exception passed on, while fd closes itself during the unwinding.
    try {
        if (::fchmod(fd.get(), ModeFor(path)) != 0) failure = "cannot set its permissions: " + ErrnoText();
        if (failure.empty())
            failure = produce([&fd](const uint8_t* data, size_t size) {
                const std::string problem = WriteAll(fd.get(), data, size);
                return problem.empty() ? problem : "cannot write it: " + problem;
            });
    } catch (...) {
        ::unlink(temporary.c_str());
        throw;
    }
    // Flush, close, rename: each step runs only if the one before succeeded, so an incomplete file
    // does not take over the path.
    if (failure.empty() && ::fsync(fd.get()) != 0) failure = "cannot flush it to the disk: " + ErrnoText();
    if (failure.empty() && !fd.Close()) failure = "cannot write it: " + ErrnoText();
    if (failure.empty() && ::rename(temporary.c_str(), path.c_str()) != 0)
        failure = "cannot replace it: " + ErrnoText();
    if (!failure.empty()) {
        ::unlink(temporary.c_str());
        return failure;
    }
    SyncFolder(target.parent_path().empty() ? "." : target.parent_path().string());
    return "";
}

// Writes the same layout as EncodeWeights without holding all parameters at once: the checksum
// grows with each piece and follows at the end.
std::string StreamWeights(const NeuralNetwork& nn, const ByteSink& sink) {
    const std::vector<LayerStructure_t> layers = LayerListOf(nn);
    const size_t parameters = nn.getParameterCount();
    ByteWriter header(HeaderSize(layers));
    WriteHeader(header, layers, nn.getWeightCount(), parameters - nn.getWeightCount());
    uint32_t crc = 0;
    const auto put = [&](const uint8_t* data, size_t size) {
        crc = Crc32Extend(crc, data, size);
        return sink(data, size);
    };
    const std::vector<uint8_t> head = header.Take();
    std::string failure = put(head.data(), head.size());
    // Without parameters both buffers are empty and the loop below does not run, so its step of 0
    // does no harm.
    std::vector<float> values(std::min(kPieceValues, parameters));
    std::vector<uint8_t> bytes(4 * values.size());
    // 600,000 parameters go out as 262,144, 262,144 and 75,712. `first` is the index that
    // ReadParametersInto later recovers from the file offset.
    for (size_t first = 0; failure.empty() && first < parameters; first += values.size()) {
        const size_t n = std::min(values.size(), parameters - first);
        nn.readParameters(first, n, values.data());
        for (size_t k = 0; k < n; ++k) StoreLittleEndian32(FloatBits(values[k]), bytes.data() + 4 * k);
        failure = put(bytes.data(), 4 * n);
    }
    if (!failure.empty()) return failure;
    uint8_t end[4];
    StoreLittleEndian32(crc, end);
    // Goes to the sink directly and not through put: the checksum does not cover itself.
    return sink(end, sizeof end);
}

// The layer list, the counts and all pieces are taken within a single Pass. If memory runs out
// while streaming, the temporary file is already gone when the exception arrives here, and the
// file at `path` is as it was.
std::string SaveWeights(const GuardedNetwork& net, const std::string& path) {
    try {
        return WriteFileAtomicallyInPieces(path, [&net](const ByteSink& sink) {
            return net.Pass([&sink](NeuralNetwork& nn) { return StreamWeights(nn, sink); });
        });
    } catch (const std::bad_alloc&) {
        return "not enough memory to write the weights";
    }
}

// Every check up to the return of `problem` only reads, so a file refused there leaves the network
// as it was. Past that point a failure can leave it partly overwritten, which the message then
// says.
std::string LoadWeights(const GuardedNetwork& net, const std::string& path) {
    try {
        const PieceReader file(path);
        std::string problem = file.Problem();
        WeightsHeader header;
        size_t headerSize = 0;
        if (problem.empty()) problem = ReadHeaderOf(file, header, headerSize);
        // Also proves that at least four bytes follow the header, which the subtractions of 4
        // below depend on.
        if (problem.empty()) problem = ParameterSpaceProblem(file.Size() - headerSize, header);
        uint32_t crc = 0, stored = 0;
        if (problem.empty()) problem = ExtendChecksum(file, 0, file.Size() - 4, crc);
        if (problem.empty()) problem = StoredChecksumOf(file, stored);
        if (problem.empty() && crc != stored) problem = kChecksumMismatch;
        // Compared only after the checksum has matched, so that a damaged layer list is reported
        // as damage and not as another architecture.
        if (problem.empty()) problem = LayerListDifference(header.layers, LayerListOf(net.nn));
        if (problem.empty()) problem = CountsProblem(header, net.nn);
        if (!problem.empty()) return problem;
        // Hands over the checksum of the first pass, against which the second reading is compared.
        return net.Pass([&](NeuralNetwork& nn) { return ReadParametersInto(nn, file, headerSize, crc); });
    } catch (const std::bad_alloc&) {
        return "not enough memory to read the file";
    }
}
