#include "training/weights_file.h"

#include <algorithm>
#include <array>
#include <cstring>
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
    if (!r.U32(count)) return kEndsEarly;
    if (count > kMaxLayers)
        return "the file is damaged (it lists " + std::to_string(count) + " layers; a network has at most " +
               std::to_string(kMaxLayers) + ")";
    if (count > r.Remaining() / kSmallestLayerBytes) return kEndsEarly;
    layers.resize(count);
    for (LayerStructure_t& l : layers) {
        const std::string problem = ReadLayer(r, l);
        if (!problem.empty()) return problem;
    }
    return "";
}

std::string VersionProblem(uint32_t version) {
    if (version > kWeightsFormatVersion)
        return "the file has format version " + std::to_string(version) + ", newer than this program reads (" +
               std::to_string(kWeightsFormatVersion) + ")";
    if (version == 0) return "the file is damaged (format version 0)";
    return "";
}

// Everything before the parameters.
struct WeightsHead {
    std::vector<LayerStructure_t> layers;
    uint32_t weights = 0;
    uint32_t biases = 0;
};

std::string ReadHead(ByteReader& r, WeightsHead& head) {
    if (r.Remaining() < 4) return kEndsEarly;
    if (!r.StartsWithMagic()) return "not a weights file (it does not start with \"ONDW\")";
    r.Skip(4);
    uint32_t version;
    if (!r.U32(version)) return kEndsEarly;
    const std::string versionProblem = VersionProblem(version);
    if (!versionProblem.empty()) return versionProblem;
    const std::string layerProblem = ReadLayers(r, head.layers);
    if (!layerProblem.empty()) return layerProblem;
    if (!r.U32(head.weights) || !r.U32(head.biases)) return kEndsEarly;
    return "";
}

// The parameters and the checksum must account for every byte after the head.
std::string ParameterBytesProblem(uint64_t remaining, const WeightsHead& head) {
    const uint64_t needed = 4 * (static_cast<uint64_t>(head.weights) + head.biases) + 4;
    if (remaining < needed) return kEndsEarly;
    if (remaining > needed)
        return "the file is damaged (" + std::to_string(remaining - needed) +
               " bytes more than its parameter counts account for)";
    return "";
}

bool ChecksumMatches(const std::vector<uint8_t>& bytes) {
    ByteReader stored(bytes);
    stored.Skip(bytes.size() - 4);
    uint32_t crc = 0;
    stored.U32(crc);
    return crc == Crc32(bytes.data(), bytes.size() - 4);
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

// The first read of a weights file, enough for the head of any network of a
// few layers; a longer head is read in growing steps up to the limit.
constexpr size_t kFirstHeadRead = 64 * 1024;
constexpr size_t kMaxHeadBytes = 16 * 1024 * 1024;

// Reads from the start of the file until its head is complete; "" with the
// head and its length in bytes, or why the file is no weights file.
std::string ReadHeadOf(FileReader& file, std::vector<uint8_t>& bytes, WeightsHead& head, size_t& headBytes) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(file.Size(), kFirstHeadRead));
    for (;;) {
        const std::string failure = file.Read(want - bytes.size(), bytes);
        if (!failure.empty()) return failure;
        ByteReader r(bytes);
        head = WeightsHead{};
        const std::string problem = ReadHead(r, head);
        const bool cutByTheRead = problem == kEndsEarly && bytes.size() < file.Size();
        if (!cutByTheRead) {
            headBytes = bytes.size() - r.Remaining();
            return problem;
        }
        if (bytes.size() >= kMaxHeadBytes)
            return "the file is damaged (its layer list takes more than " + std::to_string(kMaxHeadBytes) + " bytes)";
        want = static_cast<size_t>(std::min<uint64_t>(file.Size(), 2 * bytes.size()));
    }
}

std::string CountsProblem(const WeightsHead& head, const NeuralNetwork& nn) {
    if (head.weights == nn.getWeightCount() && head.biases == nn.getBiases().size()) return "";
    return "its parameters do not fit the network (" + std::to_string(head.weights) + " weights and " +
           std::to_string(head.biases) + " biases in the file, the network has " +
           std::to_string(nn.getWeightCount()) + " and " + std::to_string(nn.getBiases().size()) + ")";
}

// Reads the file whole once its head, its size and its counts show that it
// is a weights file for this network, so that no other file is read whole.
// The layout of a network never changes, so it is read without the lock.
std::string ReadFittingFile(const std::string& path, const NeuralNetwork& nn, std::vector<uint8_t>& bytes) {
    FileReader file;
    std::string problem = file.Open(path);
    WeightsHead head;
    size_t headBytes = 0;
    if (problem.empty()) problem = ReadHeadOf(file, bytes, head, headBytes);
    if (problem.empty()) problem = ParameterBytesProblem(file.Size() - headBytes, head);
    if (problem.empty()) problem = LayerListDifference(head.layers, LayerListOf(nn));
    if (problem.empty()) problem = CountsProblem(head, nn);
    if (problem.empty()) problem = file.Read(static_cast<size_t>(file.Size()) - bytes.size(), bytes);
    return problem;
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
    WeightsHead head;
    std::string problem = ReadHead(r, head);
    if (problem.empty()) problem = ParameterBytesProblem(r.Remaining(), head);
    if (!problem.empty()) return problem;
    if (!ChecksumMatches(bytes)) return "the file is damaged (its checksum does not match its content)";
    out.layers = std::move(head.layers);
    out.weights = r.Floats(head.weights);
    out.biases = r.Floats(head.biases);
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
            const std::string problem = ReadFittingFile(path, net.nn, bytes);
            if (!problem.empty()) return problem;
            const std::string decodeProblem = DecodeWeights(bytes, file);
            if (!decodeProblem.empty()) return decodeProblem;
        }
        net.Pass([&file](NeuralNetwork& nn) { nn.setParameters(std::move(file.weights), std::move(file.biases)); });
    } catch (const std::bad_alloc&) {
        return "not enough memory to read the file";
    } catch (const std::invalid_argument& e) {
        return std::string("its parameters do not fit the network (") + e.what() + ")";
    }
    return "";
}
