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
const char* const kEndsEarly = "the file ends too early (it is truncated or damaged)";

// Slicing by eight: table k holds the CRC of a byte followed by k zero bytes,
// so that eight bytes are folded in one step.
using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

const CrcTables& CrcTable() {
    static const CrcTables tables = [] {
        CrcTables t{};
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[0][n] = c;
        }
        for (uint32_t n = 0; n < 256; ++n)
            for (int k = 1; k < 8; ++k) t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFF];
        return t;
    }();
    return tables;
}

uint32_t LittleEndian32(const uint8_t* p) {
    return p[0] | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

class ByteWriter {
public:
    explicit ByteWriter(size_t size) : bytes(size) {}
    void U8(uint8_t v) { bytes[pos++] = v; }
    void U32(uint32_t v) {
        for (int k = 0; k < 4; ++k) bytes[pos++] = static_cast<uint8_t>(v >> (8 * k));
    }
    void I32(int32_t v) { U32(static_cast<uint32_t>(v)); }
    void F32(float v) {
        uint32_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        U32(bits);
    }
    void Ints(const std::vector<int32_t>& values) {
        U32(static_cast<uint32_t>(values.size()));
        for (int32_t v : values) I32(v);
    }
    void Floats(const std::vector<float>& values) {
        for (float v : values) F32(v);
    }
    // The checksum covers everything before it and ends the file.
    std::vector<uint8_t> Finish() {
        U32(Crc32(bytes.data(), pos));
        return std::move(bytes);
    }

private:
    std::vector<uint8_t> bytes;
    size_t pos = 0;
};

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
            std::memcpy(&v, &bits, sizeof v);
        }
        return values;
    }
    bool StartsWithMagic() const { return bytes.size() >= 4 && std::memcmp(bytes.data(), kMagic, 4) == 0; }
    void Skip(size_t n) { pos += n; }

private:
    const std::vector<uint8_t>& bytes;
    size_t pos = 0;
};

size_t EncodedSize(const std::vector<LayerStructure_t>& layers, size_t parameters) {
    size_t size = kHeaderBytes + 8 + 4 * parameters + 4;
    for (const LayerStructure_t& l : layers) size += kSmallestLayerBytes + 4 * (l.sources.size() + l.sourceBranches.size());
    return size;
}

// "" or why the layer cannot be read.
std::string ReadLayer(ByteReader& r, LayerStructure_t& layer) {
    uint8_t split = 0;
    if (!r.I32(layer.size) || !r.Ints(layer.sources) || !r.Ints(layer.sourceBranches) || !r.I32(layer.branch) ||
        !r.U8(split))
        return kEndsEarly;
    if (split > 1) return "the file is damaged (a layer's split flag is " + std::to_string(split) + ", not 0 or 1)";
    layer.isSplit = split == 1;
    return "";
}

std::string ReadLayers(ByteReader& r, std::vector<LayerStructure_t>& layers) {
    uint32_t count;
    if (!r.U32(count) || count > r.Remaining() / kSmallestLayerBytes) return kEndsEarly;
    layers.resize(count);
    for (LayerStructure_t& l : layers) {
        const std::string problem = ReadLayer(r, l);
        if (!problem.empty()) return problem;
    }
    return "";
}

// The parameter counts must account for every byte up to the checksum.
std::string ReadParameters(ByteReader& r, WeightsFile& out) {
    uint32_t weights, biases;
    if (!r.U32(weights) || !r.U32(biases)) return kEndsEarly;
    const uint64_t needed = 4 * (static_cast<uint64_t>(weights) + biases) + 4;
    if (r.Remaining() < needed) return kEndsEarly;
    if (r.Remaining() > needed)
        return "the file is damaged (" + std::to_string(r.Remaining() - needed) +
               " bytes more than its parameter counts account for)";
    out.weights = r.Floats(weights);
    out.biases = r.Floats(biases);
    return "";
}

bool ChecksumMatches(const std::vector<uint8_t>& bytes) {
    ByteReader stored(bytes);
    stored.Skip(bytes.size() - 4);
    uint32_t crc = 0;
    stored.U32(crc);
    return crc == Crc32(bytes.data(), bytes.size() - 4);
}

std::string VersionProblem(uint32_t version) {
    if (version > kWeightsFormatVersion)
        return "the file has format version " + std::to_string(version) + ", newer than this program reads (" +
               std::to_string(kWeightsFormatVersion) + ")";
    if (version == 0) return "the file is damaged (format version 0)";
    return "";
}

std::string ListText(const std::vector<int32_t>& values) {
    std::string text = "{";
    for (size_t k = 0; k < values.size(); ++k) text += (k ? ", " : "") + std::to_string(values[k]);
    return text + "}";
}

std::string Contrast(size_t layer, const std::string& what, const std::string& inFile, const std::string& inNetwork) {
    return "layer " + std::to_string(layer) + " " + what + " " + inFile + " in the file but " + inNetwork +
           " in the network";
}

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

std::string ErrnoText() { return std::strerror(errno); }

// A file descriptor that is closed when it goes out of scope, unless Close() did.
class Descriptor {
public:
    explicit Descriptor(int f) : fd(f) {}
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd; }
    bool Close() {
        const int f = fd;
        fd = -1;
        return ::close(f) == 0;
    }

private:
    int fd;
};

std::string WriteAll(int fd, const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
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

std::string WriteAndFlush(int fd, const std::string& path, const std::vector<uint8_t>& bytes) {
    if (::fchmod(fd, ModeFor(path)) != 0) return "cannot set its permissions: " + ErrnoText();
    const std::string failure = WriteAll(fd, bytes);
    if (!failure.empty()) return "cannot write it: " + failure;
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

}  // namespace

uint32_t Crc32(const uint8_t* data, size_t size) {
    const CrcTables& t = CrcTable();
    uint32_t c = 0xFFFFFFFFu;
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        const uint32_t lo = c ^ LittleEndian32(data + i);
        const uint32_t hi = LittleEndian32(data + i + 4);
        c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
            t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    }
    for (; i < size; ++i) c = t[0][(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

std::vector<uint8_t> EncodeWeights(const std::vector<LayerStructure_t>& layers, const std::vector<float>& weights,
                                   const std::vector<float>& biases) {
    ByteWriter w(EncodedSize(layers, weights.size() + biases.size()));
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
    w.U32(static_cast<uint32_t>(weights.size()));
    w.U32(static_cast<uint32_t>(biases.size()));
    w.Floats(weights);
    w.Floats(biases);
    return w.Finish();
}

std::string DecodeWeights(const std::vector<uint8_t>& bytes, WeightsFile& out) {
    ByteReader r(bytes);
    if (bytes.size() < 4) return kEndsEarly;
    if (!r.StartsWithMagic()) return "not a weights file (it does not start with \"ONDW\")";
    r.Skip(4);
    uint32_t version;
    if (!r.U32(version)) return kEndsEarly;
    const std::string versionProblem = VersionProblem(version);
    if (!versionProblem.empty()) return versionProblem;
    WeightsFile file;
    const std::string layerProblem = ReadLayers(r, file.layers);
    if (!layerProblem.empty()) return layerProblem;
    const std::string parameterProblem = ReadParameters(r, file);
    if (!parameterProblem.empty()) return parameterProblem;
    if (!ChecksumMatches(bytes)) return "the file is damaged (its checksum does not match its content)";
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

std::string ReadWholeFile(const std::string& path, std::vector<uint8_t>& bytes) {
    // Non-blocking, so that a pipe's name cannot hang the open.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return "cannot open it: " + ErrnoText();
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return "cannot read it: " + ErrnoText();
    if (S_ISDIR(st.st_mode)) return "it is a folder";
    if (!S_ISREG(st.st_mode)) return "it is not a regular file";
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
    std::string temporary = path + ".XXXXXX";
    Descriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
    if (fd.get() < 0) return "cannot create a temporary file beside it: " + ErrnoText();
    std::string failure = WriteAndFlush(fd.get(), path, bytes);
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

std::string SaveWeights(const GuardedNetwork& net, const std::string& path) {
    std::vector<uint8_t> bytes;
    try {
        bytes = net.Pass([](NeuralNetwork& nn) {
            nn.syncToCPU();
            return EncodeWeights(LayerListOf(nn), nn.getWeights(), nn.getBiases());
        });
    } catch (const std::bad_alloc&) {
        return "not enough memory to copy the weights";
    }
    return WriteFileAtomically(path, bytes);
}

std::string LoadWeights(const GuardedNetwork& net, const std::string& path) {
    try {
        WeightsFile file;
        {
            std::vector<uint8_t> bytes;
            std::string problem = ReadWholeFile(path, bytes);
            if (problem.empty()) problem = DecodeWeights(bytes, file);
            if (problem.empty()) problem = LayerListDifference(file.layers, LayerListOf(net.nn));
            if (!problem.empty()) return problem;
        }
        net.Pass([&file](NeuralNetwork& nn) { nn.setParameters(std::move(file.weights), std::move(file.biases)); });
    } catch (const std::bad_alloc&) {
        return "not enough memory to read the file";
    } catch (const std::invalid_argument& e) {
        return std::string("its parameters do not fit the network (") + e.what() + ")";
    }
    return "";
}
