#pragma once
// The network as an ONNX model, so that it can be viewed, checked, run and
// trained elsewhere, and a model trained elsewhere can come back.
//
// The graph computes what the compute shader computes: one input per input
// layer, named "layer<i>" after its index, of shape [1, size]; per layer with
// sources, its sources joined by Concat when there are several, a Gemm with
// the layer's weights (transB = 1, so the engine's row-major block is the
// tensor as it stands) and biases, then the hidden layer's activation (Tanh,
// Relu, Sigmoid, or nothing for Linear), or Softmax for the last layer,
// whose output is "probabilities". The layer list itself travels in the
// metadata ("ondari.layers"), so that importing gives the weights file back
// byte for byte. The layout is documented in the README.
//
// A model that reads token ids instead needs nothing else: its one input
// "tokens" (int64, [N, context length]) is the window as the studio prepares
// it, the ids from the first slot on and the padding id in the empty slots;
// the embedding table is an initializer read by Gather, with one zero row
// appended as the padding id's, so that empty slots give the zeros that
// PrepInput gives them; each input layer takes its part of the window as
// PrepInput does; N is free. The vocabulary and the window's sizes travel in
// the metadata too.
//
// Every function returns "" or the reason; a refused export writes nothing.

#include <cstdint>
#include <string>
#include <vector>
#include "data/guarded_network.h"

#include "Ondari/core.h"
#include "formats/weights_file.h"

class Embedder;
class Tokenizer;

constexpr int64_t kOnnxIrVersion = 7;
constexpr int64_t kOnnxOpsetVersion = 13;

// What a model that reads token ids holds beside the network.
struct OnnxTokenInput {
    int32_t contextLength = 0;               // the UI_CONTEXT setting
    std::vector<std::vector<double>> table;  // the embedding rows, in id order
    std::vector<std::string> vocabulary;     // every entry, in id order
};
OnnxTokenInput TokenInputOf(const Tokenizer& tok, const Embedder& emb, int32_t contextLength);

// The model's bytes. Refused: a layer list that the graph cannot express
// exactly (see OnnxLayerListProblem), parameter counts that do not fit it,
// and parameters beyond the 2 GiB a model without external data can hold.
std::string EncodeOnnx(const std::vector<LayerStructure_t>& layers, const std::vector<float>& weights,
                       const std::vector<float>& biases, std::vector<uint8_t>& bytes);
// The same network reading token ids; refused besides: a window shorter than
// two tokens, a table without rows or with rows of different widths.
std::string EncodeOnnx(const std::vector<LayerStructure_t>& layers, const std::vector<float>& weights,
                       const std::vector<float>& biases, const OnnxTokenInput& tokens, std::vector<uint8_t>& bytes);
// What a model records of its vocabulary ("ondari.vocabulary", every entry
// in id order): one reading token ids always, one reading values when words
// were added.
struct OnnxVocabulary {
    bool recorded = false;
    std::vector<std::string> addedWords;  // the entries after the built-in ones
};

// Fills `out` only from a model whose metadata holds a layer list and whose
// graph is exactly what EncodeOnnx writes for that list, in either form
// (tensor names inside the graph may differ; inputs, output, operators,
// wiring and shapes may not; the token window's part must be the one
// EncodeOnnx writes).
// A model without this program's metadata is read when its graph is a plain
// chain of dense layers from its one input (the layer list is inferred: one
// input layer, no branches), and `note` then says so.
// A recorded vocabulary must keep the built-in entries, hold added words a
// vocabulary file can hold, and have an output unit and a table row for each
// entry; `out.vocabulary` is then its stamp, and `vocabulary` gets it.
std::string DecodeOnnx(const std::vector<uint8_t>& bytes, WeightsFile& out, std::string* note = nullptr,
                       OnnxVocabulary* vocabulary = nullptr);

// Why the graph cannot compute what the engine computes for this list, or "".
// Beyond what any network needs: a layer reading several layers reads a run
// of consecutive ones in ascending order (the engine reads its input as one
// run of values, which only then is the Concat of its sources), every layer
// has neurons, and the last layer has sources.
std::string OnnxLayerListProblem(const std::vector<LayerStructure_t>& layers);

// Writes the model atomically (as WriteFileAtomically does).
std::string ExportOnnx(const std::vector<LayerStructure_t>& layers, const std::vector<float>& weights,
                       const std::vector<float>& biases, const std::string& path);
// The network's current parameters: holds its lock only while they are
// copied out, as SaveWeights does, so that a training run pauses briefly.
std::string ExportOnnx(const GuardedNetwork& net, const std::string& path);
std::string ExportOnnx(const GuardedNetwork& net, const OnnxTokenInput& tokens, const std::string& path);
std::string ImportOnnx(const std::string& path, WeightsFile& out, std::string* note = nullptr,
                       OnnxVocabulary* vocabulary = nullptr);

// File to file; the reasons name the file they are about. The weights file
// must be of `vocabulary`. With `tokens`, the model reads token ids; without,
// the input layers' values, and records the vocabulary's `entries` (every
// one, in id order) in "ondari.vocabulary" when they are more than the
// built-in ones: as a weights file, a model of the built-in vocabulary stays
// as it was.
std::string WeightsFileToOnnx(const std::string& weightsPath, const std::string& onnxPath,
                              const VocabularyStamp& vocabulary = {}, const OnnxTokenInput* tokens = nullptr,
                              const std::vector<std::string>& entries = {});

struct OnnxImportRequest {
    // The vocabulary the user named, or null. A model that records its
    // vocabulary must have this one, and the weights file records the
    // model's; one that records none gets this one, or the built-in one.
    const VocabularyStamp* inUse = nullptr;
    // Where to write the model's added words as a vocabulary file (atomically,
    // after the weights file), or "". Refused for a model that records none.
    std::string vocabularyOut;
};
// Gives `file`, decoded from a model that records `recorded` (see
// DecodeOnnx), the vocabulary that the request asks for; "" or why the
// model's is not that one. vocabularyOut only asks for a recorded one.
std::string ImportedVocabulary(const OnnxImportRequest& request, const OnnxVocabulary& recorded, WeightsFile& file);
struct OnnxImportResult {
    std::string note;  // as DecodeOnnx gives it
    OnnxVocabulary vocabulary;
};
std::string OnnxToWeightsFile(const std::string& onnxPath, const std::string& weightsPath,
                              const OnnxImportRequest& request = {}, OnnxImportResult* result = nullptr);
