#pragma once
// What the parts of the ONNX code share: the names the model gives its
// values and metadata, the sizes of a token window, the run of parameters a
// model is written from, and what each part offers the others. The parts:
// onnx_metadata.cpp (the layer list and the other metadata), onnx_writer.cpp
// (the graph of a network), onnx_protobuf.cpp (its bytes, the parameters
// streamed), onnx_reader.cpp (a model's graph back to a layer list and its
// parameters) and onnx_model.cpp (the public functions of onnx_model.h).

#include <onnx/onnx_pb.h>

#include <climits>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Ondari/core.h"
#include "data/file_io.h"
#include "formats/onnx_graph.h"
#include "formats/onnx_model.h"

namespace OnnxParts {

constexpr int64_t kNewestOpsetVersion = 17;  // the newest the checker of this ONNX release knows
const char* const kFormatKey = "ondari.format";
// The metadata's formats: 2 brings the layers' activations (formats/layer_fields.h).
constexpr uint32_t kOldestFormat = 1;
constexpr uint32_t kNewestFormat = 2;
const char* const kLayersKey = "ondari.layers";
const char* const kOutputName = "probabilities";
const char* const kTokensName = "tokens";
const char* const kTableName = "embedding";
const char* const kBatchName = "N";
const char* const kPaddingKey = "ondari.padding_id";
const char* const kVocabularyKey = "ondari.vocabulary";
const char* const kContextKey = "ondari.context_length";
const char* const kWidthKey = "ondari.embedding_width";
const char* const kEndIdKey = "ondari.end_id";
const char* const kPaddingRoleKey = "ondari.padding_role";
// Room for everything but the parameters (graph, names, metadata) within
// protobuf's 2 GiB limit for one message.
constexpr uint64_t kLargestParameterBytes = static_cast<uint64_t>(INT_MAX) - (16u << 20);

inline bool IsLast(const std::vector<LayerStructure_t>& layers, size_t i) { return i + 1 == layers.size(); }

// The name of layer `i` of `count` in the graph.
inline std::string ValueNameAt(size_t i, size_t count) {
    return i + 1 == count ? kOutputName : "layer" + std::to_string(i);
}

inline std::string ValueName(const std::vector<LayerStructure_t>& layers, size_t i) {
    return ValueNameAt(i, layers.size());
}

// The window's sizes, as the metadata names them.
struct WindowSizes {
    int64_t contextLength = 0;
    int64_t width = 0;      // values per token
    int64_t paddingId = 0;  // the table's rows; the zero row after them is the padding id's
};

// The parameters a model is written from, all weights and then all biases,
// read in pieces from where they are kept (host vectors or the network's
// memory), so that the model never holds a copy of them.
struct ParameterRun {
    size_t weights = 0, biases = 0;
    std::function<void(size_t first, size_t count, float* out)> read;
};

// A layer's weights or biases: `count` values of the run from `first` on.
struct ParameterTensor {
    std::string name;
    std::vector<int64_t> dims;
    size_t first;
    size_t count;
};

// ---- what the parts offer each other ----

// onnx_metadata.cpp
std::string JoinInts(const std::vector<int32_t>& values);
// The operator that applies layer i's activation; "" for none (Linear: the
// layer's values are its scores).
std::string ActivationOp(const std::vector<LayerStructure_t>& layers, size_t i);
std::string LayerLines(const std::vector<LayerStructure_t>& layers);
void AddMetadata(onnx::ModelProto& model, const char* key, const std::string& value);
void AddTokenMetadata(onnx::ModelProto& model, const OnnxTokenInput& tokens);
// The entry `key`, not copied; "" or why there is none.
std::string Metadata(const onnx::ModelProto& model, const char* key, const std::string*& value);
bool HasMetadata(const onnx::ModelProto& model, const char* key);
std::string LayerListFromMetadata(const onnx::ModelProto& model, std::vector<LayerStructure_t>& layers);
// The sizes a model reading token ids needs, within what a model can hold.
std::string WindowSizesFromMetadata(const onnx::ModelProto& model, WindowSizes& sizes);
// The entries after the built-in ones of the vocabulary the model records,
// which must have an output unit and (reading token ids) a table row for
// each of its entries.
std::string RecordedVocabulary(const onnx::ModelProto& model, int64_t outputs, int64_t tableRows,
                               OnnxVocabulary& vocabulary);

// onnx_writer.cpp
std::string SizeLimitProblem(const NetworkLayout& layout);
bool ReadsNewerHalf(const LayerStructure_t& layer);
WindowSizes SizesOf(const OnnxTokenInput& tokens);
// The nodes that give the model's graph the window part of input layer i,
// and the count of each window's ids before its padding that they use.
void AddFilledLength(onnx::GraphProto& graph, const WindowSizes& sizes);
void AddInputLayerNodes(onnx::GraphProto& graph, const std::vector<LayerStructure_t>& layers, size_t i,
                        const WindowSizes& sizes);
ParameterRun RunOf(const std::vector<float>& weights, const std::vector<float>& biases);
ParameterRun RunOf(const NeuralNetwork& nn);
// With `tokens`, the model reads token ids; without, the input layers' values,
// and records the vocabulary's `entries` when there are more than the
// built-in ones. The graph's initializers hold all but `parameters`.
std::string BuildModel(const std::vector<LayerStructure_t>& layers, const ParameterRun& run,
                       const OnnxTokenInput* tokens, const std::vector<std::string>& entries, onnx::ModelProto& model,
                       std::vector<ParameterTensor>& parameters);

// onnx_protobuf.cpp
std::string StreamOnnx(const std::vector<LayerStructure_t>& layers, const ParameterRun& run,
                       const OnnxTokenInput* tokens, const ByteSink& sink,
                       const std::vector<std::string>& entries = {});
std::string EncodeInto(const std::vector<LayerStructure_t>& layers, const std::vector<float>& weights,
                       const std::vector<float>& biases, const OnnxTokenInput* tokens, std::vector<uint8_t>& bytes,
                       const std::vector<std::string>& entries = {});

}  // namespace OnnxParts
