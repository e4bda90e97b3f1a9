/*
 * Stores a neural network's layers and parameters in a binary weights format and reads them back,
 * refusing data that is damaged or belongs to another network. A head comes first, then the
 * weights and the biases as little-endian floats, then a CRC-32 of all bytes before it. Encoding
 * and decoding in memory use whole vectors, while saving and loading a network move pieces of at
 * most 1 MiB and keep a running checksum. Loading goes over the bytes twice: one pass checks
 * everything without touching the network, the next fills the network and must arrive at the same
 * checksum. Problems travel as strings, where an empty one means success.
 */
#include "formats/weights_file.h"

#include "formats/finite_parameters.h"
#include "formats/layer_fields.h"
#include "formats/little_endian.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <new>
#include <utility>

namespace {

constexpr uint8_t kMagic[4] = {'O', 'N', 'D', 'W'};
constexpr size_t kHeaderBytes = 12;     // magic, version, layer count
constexpr size_t kVocabularyBytes = 8;  // entries, checksum of the added words (from version 2)
// size, source count, branch count, branch, split flag: the fields of version 1
constexpr size_t kSmallestLayerBytes = 4 + 4 + 4 + 4 + 1;
// ReadHeadOf compares problems with this text to tell a head cut off by a short read from a
// damaged one. A read in the head that runs out of bytes must therefore return exactly this
// message, or long heads would be refused instead of read further.
const char* const kEndsEarly = "the file ends too early (it is truncated or damaged)";
const char* const kChecksumMismatch = "the file is damaged (its checksum does not match its content)";
// Parameters move between the network and the file in pieces of this many
// values (1 MiB of file), so that neither side needs a second full copy.
constexpr size_t kPieceValues = 1 << 18;

// Slicing by eight: table k holds the CRC of a byte followed by k zero bytes,
// so that eight bytes are folded in one step.
using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

// The tables are built on the first call and shared afterwards; initialising a function's static
// is thread-safe in C++, so callers need no lock.
const CrcTables& CrcTable() {
    static const CrcTables tables = [] {
        CrcTables t{};
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            // One step per bit, lowest bit first, with the reflected CRC-32 polynomial. For n =
            // 128, seven shifts bring c to 1 and the eighth step gives 0xEDB88320.
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[0][n] = c;
        }
        // Appending one zero byte to the input turns entry t[k - 1][n] into t[k][n]. The step
        // looks up t[0] at arbitrary positions, so the loop above must have filled that table
        // completely.
        for (uint32_t n = 0; n < 256; ++n)
            for (int k = 1; k < 8; ++k) t[k][n] = (t[k - 1][n] >> 8) ^ t[0][t[k - 1][n] & 0xFF];
        return t;
    }();
    return tables;
}

// Fills a buffer whose size is fixed in advance. The write methods do not check for room, so the
// size given to the constructor has to cover everything written, including the four bytes Finish()
// adds.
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
    void Ints(const std::vector<int32_t>& values) {
        U32(static_cast<uint32_t>(values.size()));
        for (int32_t v : values) I32(v);
    }
    void Floats(const std::vector<float>& values) {
        for (float v : values) F32(v);
    }
    // The checksum covers everything before it and ends the file.
    std::vector<uint8_t> Finish() {
        // The argument is computed before U32 moves pos, so the checksum does not cover itself.
        // The buffer is not trimmed here: the size computed in advance must be exact, or the
        // checksum would not be the last four bytes.
        U32(Crc32(bytes.data(), pos));
        // A member is not moved by a plain return, so std::move avoids a copy of the whole file.
        // The writer is not usable afterwards.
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

// Reads values from the front of a byte vector it does not own, which must outlive the reader. U8
// and U32 check the bytes left first; when too few remain they return false and leave both the
// position and the output as they were.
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
        // Dividing what remains, rather than multiplying n, cannot overflow, and it bounds the
        // allocation below by the data really present. With 10 bytes left after the count, n may
        // be at most 2.
        if (!U32(n) || n > Remaining() / 4) return false;
        values.resize(n);
        // The result of I32 can be ignored because the check above covers all n values.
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
    // Looks at the start of the buffer, whatever the current position is; ReadHead skips the four
    // bytes itself.
    bool StartsWithMagic() const { return bytes.size() >= 4 && std::memcmp(bytes.data(), kMagic, 4) == 0; }
    // The caller has made sure that n bytes remain. Past the end, the unsigned subtraction in
    // Remaining() would wrap round to a huge number.
    void Skip(size_t n) { pos += n; }

private:
    const std::vector<uint8_t>& bytes;
    size_t pos = 0;
};

// The vocabulary sets the version to start from: a stamp equal to the default one counts as the
// built-in vocabulary. HeadSize and WriteHead both ask here, so the size and the bytes follow the
// same version.
uint32_t VersionFor(const std::vector<LayerStructure_t>& layers, const VocabularyStamp& vocabulary) {
    return WeightsVersionFor(
        layers, vocabulary == VocabularyStamp{} ? kBuiltInVocabularyWeightsVersion : kVocabularyWeightsVersion);
}

// The fields a layer record of `version` holds, in file order.
template <typename Each>
void ForEachField(uint32_t version, Each each) {
    // Sizing, writing and reading all walk this one table, so its order is the order in the file.
    // A field introduced in version 3 is passed over for a version 2 file, and on reading the
    // layer keeps the value it was constructed with.
    for (const LayerField& f : LayerFields())
        if (f.weightsVersion <= version) each(f);
}

// Must agree byte for byte with what WriteHead writes for the same kind. A list has its length in
// front, so three entries take 4 + 4 × 3 = 16 bytes.
size_t FieldBytes(const LayerField& f, const LayerStructure_t& l) {
    switch (f.kind) {
        case LayerFieldKind::Int: return 4;
        case LayerFieldKind::IntList: return 4 + 4 * (l.*f.list).size();
        case LayerFieldKind::Flag:
        case LayerFieldKind::Activation: return 1;
    }
    return 0;
}

// Everything before the parameters: magic, version, vocabulary, layers, the two counts.
size_t HeadSize(const std::vector<LayerStructure_t>& layers, const VocabularyStamp& vocabulary) {
    const uint32_t version = VersionFor(layers, vocabulary);
    // The 8 stands for the weight and bias counts at the end of the head. Without layers the head
    // takes 12 + 8 = 20 bytes in version 1 and 28 from version 2 on.
    size_t size = kHeaderBytes + 8 + (version >= kVocabularyWeightsVersion ? kVocabularyBytes : 0);
    for (const LayerStructure_t& l : layers)
        ForEachField(version, [&](const LayerField& f) { size += FieldBytes(f, l); });
    return size;
}

size_t EncodedSize(const std::vector<LayerStructure_t>& layers, const VocabularyStamp& vocabulary, size_t parameters) {
    // The last 4 bytes are the checksum. Two weights and one bias after a head of 100 bytes give
    // 100 + 12 + 4 = 116.
    return HeadSize(layers, vocabulary) + 4 * parameters + 4;
}

void WriteHead(ByteWriter& w, const std::vector<LayerStructure_t>& layers, const VocabularyStamp& vocabulary,
               size_t weights, size_t biases) {
    for (uint8_t b : kMagic) w.U8(b);
    const uint32_t version = VersionFor(layers, vocabulary);
    w.U32(version);
    // ReadHead makes the same test on the version it has read, so both sides agree on whether the
    // stamp is there.
    if (version >= kVocabularyWeightsVersion) {
        w.U32(vocabulary.entries);
        w.U32(vocabulary.addedWordsChecksum);
    }
    w.U32(static_cast<uint32_t>(layers.size()));
    for (size_t i = 0; i < layers.size(); ++i) {
        ForEachField(version, [&](const LayerField& f) {
            switch (f.kind) {
                case LayerFieldKind::Int: return w.I32(layers[i].*f.integer);
                case LayerFieldKind::IntList: return w.Ints(layers[i].*f.list);
                case LayerFieldKind::Flag: return w.U8(layers[i].*f.flag ? 1 : 0);
                // The activation comes from WrittenActivation, which is given the whole list and
                // the index, and not straight from the layer's own field.
                case LayerFieldKind::Activation: return w.U8(static_cast<uint8_t>(WrittenActivation(layers, i)));
            }
        });
    }
    w.U32(static_cast<uint32_t>(weights));
    w.U32(static_cast<uint32_t>(biases));
}

// "" or why field f of the layer cannot be read.
std::string ReadField(ByteReader& r, const LayerField& f, LayerStructure_t& layer) {
    // Bytes are read into a local first, so a value out of range is reported without reaching the
    // layer.
    uint8_t byte = 0;
    switch (f.kind) {
        case LayerFieldKind::Int: return r.I32(layer.*f.integer) ? "" : kEndsEarly;
        case LayerFieldKind::IntList: return r.Ints(layer.*f.list) ? "" : kEndsEarly;
        case LayerFieldKind::Flag:
            if (!r.U8(byte)) return kEndsEarly;
            if (byte > 1)
                return "the file is damaged (a layer's split flag is " + std::to_string(byte) + ", not 0 or 1)";
            layer.*f.flag = byte == 1;
            return "";
        case LayerFieldKind::Activation:
            if (!r.U8(byte)) return kEndsEarly;
            // The check has to come before the cast, so that an unknown number does not become an
            // Activation.
            if (byte >= kActivationCount)
                return "the file is damaged (a layer's activation is " + std::to_string(byte) +
                       ", which this program does not know)";
            layer.activation = static_cast<Activation>(byte);
            return "";
    }
    return "";
}

std::string ReadLayer(ByteReader& r, uint32_t version, LayerStructure_t& layer) {
    std::string problem;
    ForEachField(version, [&](const LayerField& f) {
        // ForEachField cannot stop early, so once a field has failed the others are skipped here.
        // Reading on would start at the wrong position and replace the first message.
        if (problem.empty()) problem = ReadField(r, f, layer);
    });
    return problem;
}

std::string ReadLayers(ByteReader& r, uint32_t version, std::vector<LayerStructure_t>& layers) {
    uint32_t count;
    if (!r.U32(count)) return kEndsEarly;
    if (count > kMaxLayers)
        return "the file is damaged (it lists " + std::to_string(count) + " layers; a network has at most " +
               std::to_string(kMaxLayers) + ")";
    // Refuses a count the remaining bytes cannot hold before any layer is allocated: 100 bytes
    // have room for at most 100 / 17 = 5 layers. Later versions add fields to a record, so the
    // size of version 1 remains a lower bound.
    if (count > r.Remaining() / kSmallestLayerBytes) return kEndsEarly;
    layers.resize(count);
    for (LayerStructure_t& l : layers) {
        const std::string problem = ReadLayer(r, version, l);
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
    VocabularyStamp vocabulary;
    std::vector<LayerStructure_t> layers;
    uint32_t weights = 0;
    uint32_t biases = 0;
};

std::string ReadVocabulary(ByteReader& r, uint32_t version, VocabularyStamp& vocabulary) {
    if (!r.U32(vocabulary.entries) || !r.U32(vocabulary.addedWordsChecksum)) return kEndsEarly;
    // Weights of the built-in vocabulary are written in version 1, or in a
    // later one that records what version 2 cannot.
    if (version == kVocabularyWeightsVersion && vocabulary.entries <= static_cast<uint32_t>(BUILT_IN_ENTRIES))
        return "the file is damaged (format version 2 with a vocabulary of " + std::to_string(vocabulary.entries) +
               " entries; the built-in one of " + std::to_string(BUILT_IN_ENTRIES) + " is written in version 1)";
    return "";
}

// Parses from the start of the buffer and leaves the reader at the first parameter. The version is
// checked before anything that depends on it, since a newer format may lay out the rest
// differently. For version 1 the vocabulary keeps its default stamp, the one VersionFor takes as
// built-in.
std::string ReadHead(ByteReader& r, WeightsHead& head) {
    if (r.Remaining() < 4) return kEndsEarly;
    if (!r.StartsWithMagic()) return "not a weights file (it does not start with \"ONDW\")";
    r.Skip(4);
    uint32_t version;
    if (!r.U32(version)) return kEndsEarly;
    const std::string versionProblem = VersionProblem(version);
    if (!versionProblem.empty()) return versionProblem;
    if (version >= kVocabularyWeightsVersion) {
        const std::string vocabularyProblem = ReadVocabulary(r, version, head.vocabulary);
        if (!vocabularyProblem.empty()) return vocabularyProblem;
    }
    const std::string layerProblem = ReadLayers(r, version, head.layers);
    if (!layerProblem.empty()) return layerProblem;
    if (!r.U32(head.weights) || !r.U32(head.biases)) return kEndsEarly;
    return "";
}

// The parameters and the checksum must account for every byte after the head.
std::string ParameterBytesProblem(uint64_t remaining, const WeightsHead& head) {
    // Widened to 64 bits before adding, because two 32-bit counts and the factor 4 can exceed 32
    // bits. Three weights and two biases need 4 × 5 + 4 = 24 bytes.
    const uint64_t needed = 4 * (static_cast<uint64_t>(head.weights) + head.biases) + 4;
    if (remaining < needed) return kEndsEarly;
    if (remaining > needed)
        return "the file is damaged (" + std::to_string(remaining - needed) +
               " bytes more than its parameter counts account for)";
    return "";
}

// Needs at least four bytes; DecodeWeights has established that through ParameterBytesProblem.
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

// Names the first difference in a fixed order, or returns "" if there is none. The comparisons are
// written out and not driven by LayerFields(), so a new field that changes the architecture needs
// its own line here. Both lists must have a layer i.
std::string LayerDifference(const std::vector<LayerStructure_t>& inFile, const std::vector<LayerStructure_t>& inNetwork,
                            size_t i) {
    const LayerStructure_t& f = inFile[i];
    const LayerStructure_t& n = inNetwork[i];
    if (f.size != n.size) return Contrast(i, "has", std::to_string(f.size) + " neurons", std::to_string(n.size));
    if (f.sources != n.sources) return Contrast(i, "reads layers", ListText(f.sources), ListText(n.sources));
    if (f.sourceBranches != n.sourceBranches)
        return Contrast(i, "has source branches", ListText(f.sourceBranches), ListText(n.sourceBranches));
    if (f.branch != n.branch) return Contrast(i, "is on branch", std::to_string(f.branch), std::to_string(n.branch));
    if (f.isSplit != n.isSplit)
        return Contrast(i, "is", f.isSplit ? "a split point" : "no split point",
                        n.isSplit ? "a split point" : "no split point");
    // Compares what ActivationOf gives for the layer within its list, not the stored activation
    // fields.
    const Activation a = ActivationOf(inFile, i), b = ActivationOf(inNetwork, i);
    if (a != b) return Contrast(i, "applies", InfoOf(a).label, InfoOf(b).label);
    return "";
}

// The first read of a weights file, enough for the head of any network of a
// few layers; a longer head is read in growing steps up to the limit.
constexpr size_t kFirstHeadRead = 64 * 1024;
// Doubling from 64 KiB reaches this limit exactly, after eight steps (64 KiB × 256 = 16 MiB).
constexpr size_t kMaxHeadBytes = 16 * 1024 * 1024;

// Reads from the start of the file until its head is complete; "" with the
// head and its length in bytes, or why the file is no weights file.
std::string ReadHeadOf(FileReader& file, std::vector<uint8_t>& bytes, WeightsHead& head, size_t& headBytes) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(file.Size(), kFirstHeadRead));
    for (;;) {
        // The bytes of earlier rounds stay in the buffer, so just the difference is requested.
        const std::string failure = file.Read(want - bytes.size(), bytes);
        if (!failure.empty()) return failure;
        ByteReader r(bytes);
        // Each round parses again from the first byte, so what a cut-off attempt left in the head
        // is dropped.
        head = WeightsHead{};
        const std::string problem = ReadHead(r, head);
        // Running out of bytes is final once the whole file is in the buffer. An empty file
        // therefore ends in the first round with the message that it ends too early.
        const bool cutByTheRead = problem == kEndsEarly && bytes.size() < file.Size();
        if (!cutByTheRead) {
            // This is the reader's position: the length of the head if it was read completely, and
            // of no use to the caller otherwise.
            headBytes = bytes.size() - r.Remaining();
            return problem;
        }
        if (bytes.size() >= kMaxHeadBytes)
            return "the file is damaged (its layer list takes more than " + std::to_string(kMaxHeadBytes) + " bytes)";
        want = static_cast<size_t>(std::min<uint64_t>(file.Size(), 2 * bytes.size()));
    }
}

std::string CountsProblem(const WeightsHead& head, const NeuralNetwork& nn) {
    // The two counts are compared separately, as their sum is not enough: 10 weights and 2 biases
    // take as many bytes as 9 and 3, but the values would land in the wrong places.
    if (head.weights == nn.getWeightCount() && head.biases == nn.getBiases().size()) return "";
    return "its parameters do not fit the network (" + std::to_string(head.weights) + " weights and " +
           std::to_string(head.biases) + " biases in the file, the network has " + std::to_string(nn.getWeightCount()) +
           " and " + std::to_string(nn.getBiases().size()) + ")";
}

// Calls take(bytes, n, offset) for each piece of the file's bytes
// [from, to); "" or why a piece could not be read or taken.
template <typename Take>
std::string ForEachPiece(const FileReader& file, uint64_t from, uint64_t to, Take take) {
    // One buffer serves all pieces and shrinks to the range if that is shorter. The caller
    // guarantees from <= to, as the difference is unsigned; an empty range calls take not once and
    // succeeds.
    std::vector<uint8_t> piece(static_cast<size_t>(std::min<uint64_t>(4 * kPieceValues, to - from)));
    for (uint64_t at = from; at < to;) {
        // The last piece may be shorter. Others hold 4 × kPieceValues bytes, so when the range is
        // a multiple of 4 no float is split between two pieces.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(piece.size(), to - at));
        std::string problem = file.ReadAt(at, piece.data(), n);
        if (problem.empty()) problem = take(piece.data(), n, at);
        if (!problem.empty()) return problem;
        at += n;
    }
    return "";
}

// Extends crc by the file's bytes [from, to).
std::string ExtendChecksum(const FileReader& file, uint64_t from, uint64_t to, uint32_t& crc) {
    return ForEachPiece(file, from, to, [&crc](const uint8_t* bytes, size_t n, uint64_t) {
        crc = Crc32Extend(crc, bytes, n);
        return std::string();
    });
}

// The checksum of everything before the stored one, which it must match,
// and then the parameters, which must be finite numbers.
std::string ChecksumProblem(const FileReader& file, const WeightsHead& head, size_t headBytes, uint32_t& crc) {
    // Checks the parameters in the same pass as the checksum, which saves reading the bulk another
    // time. Relies on ParameterBytesProblem having passed: the bytes between head and checksum are
    // then exactly 4 per parameter.
    const FiniteParameterCheck finite(head.layers);
    std::string nonFinite;
    std::vector<float> values(kPieceValues);
    crc = 0;
    std::string problem = ExtendChecksum(file, 0, headBytes, crc);
    if (problem.empty())
        problem = ForEachPiece(file, headBytes, file.Size() - 4, [&](const uint8_t* bytes, size_t n, uint64_t at) {
            crc = Crc32Extend(crc, bytes, n);
            // After the first bad value the search ends but the checksum goes on, because it is
            // needed for the verdict below.
            if (!nonFinite.empty()) return std::string();
            LoadFloats(bytes, n / 4, values.data());
            // The byte offset becomes the index of the piece's first parameter: the second piece
            // starts 1,048,576 bytes after the head, which is parameter 262,144.
            nonFinite = finite.Check(static_cast<size_t>((at - headBytes) / 4), values.data(), n / 4);
            return std::string();
        });
    uint8_t end[4];
    if (problem.empty()) problem = file.ReadAt(file.Size() - 4, end, sizeof end);
    if (problem.empty() && crc != LittleEndian32(end)) problem = kChecksumMismatch;
    // A read failure or a wrong checksum takes precedence, since a non-finite number in a damaged
    // file may be just a result of the damage.
    return problem.empty() ? nonFinite : problem;
}

// Opens the file and checks it whole, reading the bulk only once its head,
// its size and its counts show that it is a weights file for this network.
// The layout of a network never changes, so this runs without the lock.
std::string CheckFittingFile(FileReader& file, const std::string& path, const NeuralNetwork& nn,
                             const VocabularyStamp& vocabulary, size_t& headBytes, uint32_t& crc) {
    std::string problem = file.Open(path);
    WeightsHead head;
    if (problem.empty()) {
        std::vector<uint8_t> start;
        problem = ReadHeadOf(file, start, head, headBytes);
    }
    // The order matters from here on. The size check makes sure that the file holds its parameters
    // and a checksum, which ChecksumProblem relies on, and the cheap comparisons come before the
    // pass over the whole file.
    if (problem.empty()) problem = ParameterBytesProblem(file.Size() - headBytes, head);
    if (problem.empty()) problem = VocabularyDifference(head.vocabulary, vocabulary);
    if (problem.empty()) problem = LayerListDifference(head.layers, nn.layers());
    if (problem.empty()) problem = CountsProblem(head, nn);
    if (problem.empty()) problem = ChecksumProblem(file, head, headBytes, crc);
    return problem;
}

// Decodes the parameters of a checked file into the network piece by piece,
// checksumming the file once more: a file rewritten in place meanwhile
// shows as a different checksum.
std::string ReadParametersInto(NeuralNetwork& nn, const FileReader& file, size_t headBytes, uint32_t checked) {
    // Large enough for each piece, because CountsProblem has shown that file and network hold the
    // same number of parameters.
    std::vector<float> values(std::min(kPieceValues, nn.getParameterCount()));
    uint32_t crc = 0;
    std::string problem = ExtendChecksum(file, 0, headBytes, crc);
    if (problem.empty())
        problem = ForEachPiece(file, headBytes, file.Size() - 4, [&](const uint8_t* bytes, size_t n, uint64_t at) {
            crc = Crc32Extend(crc, bytes, n);
            LoadFloats(bytes, n / 4, values.data());
            // Values reach the network before the checksum of this pass is known, which is why a
            // failure further down tells the user to load again.
            nn.writeParameters(static_cast<size_t>((at - headBytes) / 4), n / 4, values.data());
            return std::string();
        });
    // Compared with the checksum the first pass computed, so the bytes decoded here are held
    // against the ones that were checked.
    if (problem.empty() && crc != checked) problem = "it changed on the disk while it was read";
    if (!problem.empty()) return problem + ", so the network holds part of it: load it again";
    return "";
}

}  // namespace

uint32_t Crc32(const uint8_t* data, size_t size) { return Crc32Extend(0, data, size); }

// Continues a finished checksum: extending the CRC of "ab" by "c" gives the CRC of "abc". Start
// with 0 for new data; empty data returns crc unchanged.
uint32_t Crc32Extend(uint32_t crc, const uint8_t* data, size_t size) {
    const CrcTables& t = CrcTable();
    // Undoes the final inversion of the previous call, which is what makes the calls chain. A crc
    // of 0 becomes the usual starting value of all ones.
    uint32_t c = crc ^ 0xFFFFFFFFu;
    size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        const uint32_t lo = c ^ LittleEndian32(data + i);
        const uint32_t hi = LittleEndian32(data + i + 4);
        // The first of the eight bytes is followed by seven others and so uses t[7], the last one
        // t[0]. The running CRC is already mixed into the first four through lo.
        c = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^ t[3][hi & 0xFF] ^
            t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    }
    // Takes the bytes left over one at a time: 13 bytes make one step of eight and five of these.
    for (; i < size; ++i) c = t[0][(c ^ data[i]) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

VocabularyStamp VocabularyStampOf(const Tokenizer& tok) {
    uint32_t crc = 0;
    for (const std::string& word : tok.addedWords()) {
        crc = Crc32Extend(crc, reinterpret_cast<const uint8_t*>(word.data()), word.size());
        // The line break marks where a word ends. Without it the words "ab", "c" and "a", "bc"
        // would give the same checksum. The order of the words counts too, and no added words give
        // 0.
        crc = Crc32Extend(crc, reinterpret_cast<const uint8_t*>("\n"), 1);
    }
    return {static_cast<uint32_t>(tok.size()), crc};
}

std::string VocabularyDifference(const VocabularyStamp& inFile, const VocabularyStamp& inUse) {
    if (inFile.entries != inUse.entries)
        return "the weights are for a vocabulary of " + std::to_string(inFile.entries) +
               " entries, the vocabulary in use has " + std::to_string(inUse.entries);
    // Reached just when the entry counts agree, which the message relies on.
    if (inFile.addedWordsChecksum != inUse.addedWordsChecksum)
        return "the weights are for other added words (a vocabulary of " + std::to_string(inFile.entries) +
               " entries, as the one in use has, but with other words)";
    return "";
}

std::vector<uint8_t> EncodeWeights(const std::vector<LayerStructure_t>& layers, const std::vector<float>& weights,
                                   const std::vector<float>& biases, const VocabularyStamp& vocabulary) {
    // The size has to be exact, since Finish() returns the buffer untrimmed.
    ByteWriter w(EncodedSize(layers, vocabulary, weights.size() + biases.size()));
    WriteHead(w, layers, vocabulary, weights.size(), biases.size());
    w.Floats(weights);
    w.Floats(biases);
    return w.Finish();
}

std::string DecodeWeights(const std::vector<uint8_t>& bytes, WeightsFile& out) {
    ByteReader r(bytes);
    WeightsHead head;
    std::string problem = ReadHead(r, head);
    // Has to pass before the two steps below: ChecksumMatches needs the last four bytes, and
    // Floats needs room for the counts from the head. Nothing is written to out until the checksum
    // matches too.
    if (problem.empty()) problem = ParameterBytesProblem(r.Remaining(), head);
    if (!problem.empty()) return problem;
    if (!ChecksumMatches(bytes)) return kChecksumMismatch;
    out.vocabulary = head.vocabulary;
    out.layers = std::move(head.layers);
    out.weights = r.Floats(head.weights);
    out.biases = r.Floats(head.biases);
    return "";
}

// Reads the head and stops there, so success says nothing about the parameters or the checksum. On
// failure the caller's list stays as it was.
std::string ReadWeightsLayerList(const std::string& path, std::vector<LayerStructure_t>& layers) {
    try {
        FileReader file;
        std::string problem = file.Open(path);
        std::vector<uint8_t> start;
        WeightsHead head;
        size_t headBytes = 0;
        if (problem.empty()) problem = ReadHeadOf(file, start, head, headBytes);
        if (problem.empty()) layers = std::move(head.layers);
        return problem;
    } catch (const std::bad_alloc&) {
        return "not enough memory to read the file";
    }
}

std::string LayerListDifference(const std::vector<LayerStructure_t>& inFile,
                                const std::vector<LayerStructure_t>& inNetwork) {
    // Equal lengths are needed below, where one index is used for both lists.
    if (inFile.size() != inNetwork.size())
        return "the file is for " + std::to_string(inFile.size()) + " layers, the network has " +
               std::to_string(inNetwork.size());
    for (size_t i = 0; i < inFile.size(); ++i) {
        const std::string difference = LayerDifference(inFile, inNetwork, i);
        if (!difference.empty()) return "the file is for another architecture: " + difference;
    }
    return "";
}

std::string StreamWeights(const NeuralNetwork& nn, const VocabularyStamp& vocabulary, const ByteSink& sink) {
    const std::vector<LayerStructure_t>& layers = nn.layers();
    const size_t parameters = nn.getParameterCount();
    ByteWriter headWriter(HeadSize(layers, vocabulary));
    // The biases are what remains of all parameters after the weights.
    WriteHead(headWriter, layers, vocabulary, nn.getWeightCount(), parameters - nn.getWeightCount());
    uint32_t crc = 0;
    // Everything the checksum covers goes through put, in file order; the checksum itself goes
    // straight to the sink at the end.
    const auto put = [&](const uint8_t* data, size_t size) {
        crc = Crc32Extend(crc, data, size);
        return sink(data, size);
    };
    const std::vector<uint8_t> head = headWriter.Take();
    std::string failure = put(head.data(), head.size());
    std::vector<float> values(std::min(kPieceValues, parameters));
    std::vector<uint8_t> bytes(4 * values.size());
    // Stops at the first failure of the sink. 300,000 parameters go out as 262,144 and then
    // 37,856; with none the buffers are empty and the loop does not run.
    for (size_t first = 0; failure.empty() && first < parameters; first += values.size()) {
        const size_t n = std::min(values.size(), parameters - first);
        nn.readParameters(first, n, values.data());
        StoreFloats(values.data(), n, bytes.data());
        failure = put(bytes.data(), 4 * n);
    }
    if (!failure.empty()) return failure;
    uint8_t end[4];
    StoreLittleEndian32(crc, end);
    return sink(end, sizeof end);
}

std::string SaveWeights(const GuardedNetwork& net, const std::string& path, const VocabularyStamp& vocabulary) {
    try {
        return WriteFileAtomicallyInPieces(path, [&](const ByteSink& sink) {
            // The whole stream runs inside one Pass and not one per piece, so the pieces belong to
            // a single visit to the network.
            return net.Pass([&](NeuralNetwork& nn) { return StreamWeights(nn, vocabulary, sink); });
        });
    } catch (const std::bad_alloc&) {
        return "not enough memory to write the weights";
    }
}

std::string LoadWeights(const GuardedNetwork& net, const std::string& path, const VocabularyStamp& vocabulary) {
    try {
        FileReader file;
        size_t headBytes = 0;
        uint32_t crc = 0;
        // A file that does not fit is turned away here, before Pass is entered, and leaves the
        // network unchanged.
        const std::string problem = CheckFittingFile(file, path, net.nn, vocabulary, headBytes, crc);
        if (!problem.empty()) return problem;
        // Uses the FileReader that was checked, still open, instead of opening the path again,
        // where another file might be by now.
        return net.Pass([&](NeuralNetwork& nn) { return ReadParametersInto(nn, file, headBytes, crc); });
    } catch (const std::bad_alloc&) {
        return "not enough memory to read the file";
    }
}
