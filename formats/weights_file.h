#pragma once
// The weights file: a network's parameters together with the layer list they
// belong to, so that trained weights outlive the process. The bytes are the
// same on every host (little-endian, written byte by byte); the layout is
// documented in the README.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Ondari/core.h"
#include "Ondari/token/token.h"
#include "data/file_io.h"
#include "data/guarded_network.h"

// Version 2 records the vocabulary the weights were trained with. Weights of
// the built-in vocabulary are written in version 1, which records none, so
// that their files stay what they were before words could be added. Version
// 3 records each layer's activation too (formats/layer_fields.h): a file is
// written in it only when a hidden layer applies another than Tanh. Each
// file takes the oldest version that holds what it records.
constexpr uint32_t kWeightsFormatVersion = 3;
constexpr uint32_t kVocabularyWeightsVersion = 2;
constexpr uint32_t kBuiltInVocabularyWeightsVersion = 1;

// Which vocabulary the output units and embedding rows of a network mean.
struct VocabularyStamp {
    uint32_t entries = BUILT_IN_ENTRIES;
    uint32_t addedWordsChecksum = 0;  // CRC-32 of the added words, each followed by a line feed
    bool operator==(const VocabularyStamp& other) const {
        return entries == other.entries && addedWordsChecksum == other.addedWordsChecksum;
    }
    bool operator!=(const VocabularyStamp& other) const { return !(*this == other); }
};
VocabularyStamp VocabularyStampOf(const Tokenizer& tok);
// Why weights trained with `inFile` do not belong to `inUse`, or "".
std::string VocabularyDifference(const VocabularyStamp& inFile, const VocabularyStamp& inUse);

// What a weights file holds.
struct WeightsFile {
    std::vector<LayerStructure_t> layers;
    std::vector<float> weights;
    std::vector<float> biases;
    VocabularyStamp vocabulary;
};

// CRC-32 as zlib and PNG compute it (reflected polynomial 0xEDB88320).
uint32_t Crc32(const uint8_t* data, size_t size);
// The CRC-32 of bytes whose start had the CRC-32 `crc` (0 for none) and
// that go on with `data`, as zlib's crc32() continues one.
uint32_t Crc32Extend(uint32_t crc, const uint8_t* data, size_t size);

std::vector<uint8_t> EncodeWeights(const std::vector<LayerStructure_t>& layers, const std::vector<float>& weights,
                                   const std::vector<float>& biases, const VocabularyStamp& vocabulary = {});
// Fills `out` and returns "", or returns why `bytes` are not a weights file
// this program can read. Every count is checked against the bytes before
// anything is allocated from it.
std::string DecodeWeights(const std::vector<uint8_t>& bytes, WeightsFile& out);

// The bytes of EncodeWeights for the network's layer list and parameters,
// given to `sink` in pieces of about 1 MiB as they are read from the network,
// so that no copy of all the parameters is made. Returns "" or the sink's
// reason.
std::string StreamWeights(const NeuralNetwork& nn, const VocabularyStamp& vocabulary, const ByteSink& sink);

// The layer list a weights file records, read from its head alone: "" or
// why the file is no weights file this program reads.
std::string ReadWeightsLayerList(const std::string& path, std::vector<LayerStructure_t>& layers);
// How the file's layer list differs from the network's, "" when it does not.
std::string LayerListDifference(const std::vector<LayerStructure_t>& inFile,
                                const std::vector<LayerStructure_t>& inNetwork);

// Both hold the network's lock exactly while they touch it, and move the
// parameters in pieces, so that neither holds a second full copy of them.
// Saving writes the file's bytes under the lock (into the system's cache, a
// fraction of a second for the default network) and flushes them to the disk
// afterwards, so a training run pauses only for the writing. Loading checks
// the head of the file (layer list, counts) against the file's size and the
// network before it reads any of the bulk, then reads the file twice: first
// to check all of it against its checksum, then, under the lock, into the
// network. Loading refuses weights of another vocabulary than `vocabulary`.
// Each returns "" or the reason.
std::string SaveWeights(const GuardedNetwork& net, const std::string& path, const VocabularyStamp& vocabulary);
std::string LoadWeights(const GuardedNetwork& net, const std::string& path, const VocabularyStamp& vocabulary);
