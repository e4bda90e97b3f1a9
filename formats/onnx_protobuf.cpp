// The model's bytes, written by protobuf's field numbers where the parameters stream into them.
#include "formats/onnx_parts.h"

#include "formats/little_endian.h"

#include <onnx/onnx_pb.h>

#include <algorithm>
#include <climits>
#include <utility>

namespace OnnxParts {

namespace {

// ---- writing the bytes, the parameters streamed ----

// Protobuf's field numbers of what is written by hand.
constexpr uint32_t kModelGraphField = 7, kGraphInitializerField = 5, kTensorRawDataField = 9;

void AppendVarint(std::string& out, uint64_t value) {
    for (; value >= 0x80; value >>= 7) out += static_cast<char>((value & 0x7F) | 0x80);
    out += static_cast<char>(value);
}

// The tag and length of a length-delimited field.
std::string LengthPrefix(uint32_t field, uint64_t length) {
    std::string out;
    AppendVarint(out, (field << 3) | 2);
    AppendVarint(out, length);
    return out;
}

std::string Put(const ByteSink& sink, const std::string& bytes) {
    return sink(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Little-endian, in pieces of 1 MiB.
std::string PutFloats(const ByteSink& sink, const ParameterRun& run, size_t first, size_t count) {
    constexpr size_t kPieceFloats = 1u << 18;
    std::vector<float> values(std::min(kPieceFloats, count));
    std::vector<uint8_t> piece;
    for (size_t start = 0; start < count; start += kPieceFloats) {
        const size_t n = std::min(kPieceFloats, count - start);
        run.read(first + start, n, values.data());
        piece.resize(4 * n);
        StoreFloats(values.data(), n, piece.data());
        const std::string problem = sink(piece.data(), piece.size());
        if (!problem.empty()) return problem;
    }
    return "";
}

// An initializer's bytes up to its raw data: its field's tag and length,
// its name, type and shape, and the raw data's tag and length.
std::string TensorHead(const ParameterTensor& p) {
    onnx::TensorProto tensor;
    tensor.set_name(p.name);
    tensor.set_data_type(onnx::TensorProto_DataType_FLOAT);
    for (int64_t d : p.dims) tensor.add_dims(d);
    const std::string head = tensor.SerializeAsString() + LengthPrefix(kTensorRawDataField, 4 * p.count);
    return LengthPrefix(kGraphInitializerField, head.size() + 4 * p.count) + head;
}

// The model's bytes as protobuf reads them: the model without its graph,
// then the graph with the parameters' initializers last, each written from
// the block it is in. A field's place does not matter to a reader.
std::string PutModel(onnx::ModelProto& model, const std::vector<ParameterTensor>& parameters, const ParameterRun& run,
                     const ByteSink& sink) {
    const std::string graph = model.graph().SerializeAsString();
    model.clear_graph();
    std::vector<std::string> heads;
    uint64_t graphBytes = graph.size();
    for (const ParameterTensor& p : parameters) {
        heads.push_back(TensorHead(p));
        graphBytes += heads.back().size() + 4 * p.count;
    }
    const std::string head = model.SerializeAsString() + LengthPrefix(kModelGraphField, graphBytes);
    if (head.size() + graphBytes > static_cast<uint64_t>(INT_MAX)) return "the model would take more than 2 GiB";
    std::string problem = Put(sink, head + graph);
    for (size_t k = 0; problem.empty() && k < parameters.size(); ++k) {
        problem = Put(sink, heads[k]);
        if (problem.empty()) problem = PutFloats(sink, run, parameters[k].first, parameters[k].count);
    }
    return problem;
}

}  // namespace

std::string StreamOnnx(const std::vector<LayerStructure_t>& layers, const ParameterRun& run,
                       const OnnxTokenInput* tokens, const ByteSink& sink, const std::vector<std::string>& entries) {
    onnx::ModelProto model;
    std::vector<ParameterTensor> parameters;
    const std::string problem = BuildModel(layers, run, tokens, entries, model, parameters);
    return problem.empty() ? PutModel(model, parameters, run, sink) : problem;
}

std::string EncodeInto(const std::vector<LayerStructure_t>& layers, const std::vector<float>& weights,
                       const std::vector<float>& biases, const OnnxTokenInput* tokens, std::vector<uint8_t>& bytes,
                       const std::vector<std::string>& entries) {
    std::vector<uint8_t> out;
    const auto append = [&out](const uint8_t* data, size_t size) {
        out.insert(out.end(), data, data + size);
        return std::string();
    };
    const std::string problem = StreamOnnx(layers, RunOf(weights, biases), tokens, append, entries);
    if (problem.empty()) bytes = std::move(out);
    return problem;
}

}  // namespace OnnxParts
