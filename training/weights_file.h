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
#include "data/file_io.h"
#include "training/guarded_network.h"

constexpr uint32_t kWeightsFormatVersion = 1;

// What a weights file holds.
struct WeightsFile {
    std::vector<LayerStructure_t> layers;
    std::vector<float> weights;
    std::vector<float> biases;
};

// CRC-32 as zlib and PNG compute it (reflected polynomial 0xEDB88320).
uint32_t Crc32(const uint8_t* data, size_t size);
// The CRC-32 of bytes whose start had the CRC-32 `crc` (0 for none) and
// that go on with `data`, as zlib's crc32() continues one.
uint32_t Crc32Extend(uint32_t crc, const uint8_t* data, size_t size);

std::vector<uint8_t> EncodeWeights(const std::vector<LayerStructure_t>& layers, const std::vector<float>& weights,
                                   const std::vector<float>& biases);
// Fills `out` and returns "", or returns why `bytes` are not a weights file
// this program can read. Every count is checked against the bytes before
// anything is allocated from it.
std::string DecodeWeights(const std::vector<uint8_t>& bytes, WeightsFile& out);

// The bytes of EncodeWeights for the network's layer list and parameters,
// given to `sink` in pieces of about 1 MiB as they are read from the network,
// so that no copy of all the parameters is made. Returns "" or the sink's
// reason.
std::string StreamWeights(const NeuralNetwork& nn, const ByteSink& sink);

// The layer list a network was built from.
std::vector<LayerStructure_t> LayerListOf(const NeuralNetwork& nn);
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
// network. Each returns "" or the reason.
std::string SaveWeights(const GuardedNetwork& net, const std::string& path);
std::string LoadWeights(const GuardedNetwork& net, const std::string& path);
