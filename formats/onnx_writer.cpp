// The graph of a network as the model holds it; its parameters stay where they are kept.
#include "formats/onnx_parts.h"

#include "formats/layer_fields.h"
#include "formats/little_endian.h"
#include "formats/onnx_vocabulary.h"

#include <onnx/onnx_pb.h>

#include <algorithm>
#include <cctype>

namespace OnnxParts {

namespace {

// CountsProblem runs this once for the weights and once for the biases, so the message tells which
// of the two does not match.
std::string CountProblem(const char* what, size_t given, size_t needed) {
    if (given == needed) return "";
    return std::to_string(given) + " " + what + " given, but the layer list needs " + std::to_string(needed);
}

// ---- writing the model ----

// Of shape [1, width], or [N, width] with N free when `batched`.
void SetTensorType(onnx::ValueInfoProto& value, const std::string& name, int32_t type, bool batched, int64_t width) {
    value.set_name(name);
    onnx::TypeProto_Tensor* tensor = value.mutable_type()->mutable_tensor_type();
    tensor->set_elem_type(type);
    onnx::TensorShapeProto_Dimension& rows = *tensor->mutable_shape()->add_dim();
    if (batched) {
        // A named dimension has no fixed size, and ONNX takes dimensions of the same name as
        // equal, so inputs and output marked this way share one N.
        rows.set_dim_param(kBatchName);
    } else {
        rows.set_dim_value(1);
    }
    tensor->mutable_shape()->add_dim()->set_dim_value(width);
}

// Left unbatched for the input layers' values; BuildModel passes batched for the output when the
// model reads tokens.
void SetFloatType(onnx::ValueInfoProto& value, const std::string& name, int64_t width, bool batched = false) {
    SetTensorType(value, name, onnx::TensorProto_DataType_FLOAT, batched, width);
}

// Little-endian, as ONNX stores raw tensor data on every host.
void SetFloats(onnx::TensorProto& tensor, const float* values, size_t count) {
    std::string& raw = *tensor.mutable_raw_data();
    // Four bytes a value; the buffer must have its full size before StoreFloats writes into it.
    raw.resize(4 * count);
    StoreFloats(values, count, reinterpret_cast<uint8_t*>(&raw[0]));
}

// The product of dims must equal count. Nothing here checks it, so callers derive both from the
// same sizes.
void AddInitializer(onnx::GraphProto& graph, const std::string& name, std::vector<int64_t> dims, const float* values,
                    size_t count) {
    onnx::TensorProto& tensor = *graph.add_initializer();
    tensor.set_name(name);
    tensor.set_data_type(onnx::TensorProto_DataType_FLOAT);
    for (int64_t d : dims) tensor.add_dims(d);
    SetFloats(tensor, values, count);
}

// Names are how ONNX joins nodes: an input must match an initializer, a graph input or the output
// of a node added earlier. The node returned lives in the graph, and callers use it to add
// attributes or rename its output.
onnx::NodeProto& AddNode(onnx::GraphProto& graph, const std::string& name, const char* op,
                         const std::vector<std::string>& inputs, const std::string& output) {
    onnx::NodeProto& node = *graph.add_node();
    node.set_name(name);
    node.set_op_type(op);
    for (const std::string& in : inputs) node.add_input(in);
    node.add_output(output);
    return node;
}

void AddIntAttribute(onnx::NodeProto& node, const char* name, int64_t value) {
    onnx::AttributeProto& a = *node.add_attribute();
    a.set_name(name);
    a.set_type(onnx::AttributeProto_AttributeType_INT);
    a.set_i(value);
}

// Empty dims make a scalar, which then takes exactly one value; {1} makes a list of one, the form
// Slice wants for its starts, ends and axes.
void AddInt64s(onnx::GraphProto& graph, const std::string& name, std::vector<int64_t> dims,
               const std::vector<int64_t>& values) {
    onnx::TensorProto& tensor = *graph.add_initializer();
    tensor.set_name(name);
    tensor.set_data_type(onnx::TensorProto_DataType_INT64);
    for (int64_t d : dims) tensor.add_dims(d);
    for (int64_t v : values) tensor.add_int64_data(v);
}

// As PrepInput: an unbranched input sees the window, a branched one half of
// it, branch 1 the newer half.
int64_t WindowLength(const LayerStructure_t& layer, int64_t contextLength) {
    // Integer division drops the odd slot: a context of 7 gives halves of 3, and a full window
    // then leaves its middle id to neither branch.
    return layer.branch == -1 ? contextLength : contextLength / 2;
}

// The ids branch 1 reads: PrepInput starts it at max(0, n - context + half)
// for a window of n ids, which is a slot that depends on n.
std::string AddNewerHalfIds(onnx::GraphProto& graph, const std::string& prefix, const WindowSizes& sizes,
                            int64_t length) {
    // With a context of 8, length is 4 and the constant older is 4. A window of 6 ids gives offset
    // 2 and positions 2 to 5, its last four ids. A window of 3 gives offset -1, raised to 0, and
    // positions 0 to 3, the last of which holds padding.
    std::vector<int64_t> slots(static_cast<size_t>(length));
    for (int64_t k = 0; k < length; ++k) slots[static_cast<size_t>(k)] = k;
    AddInt64s(graph, prefix + ".older", {}, {sizes.contextLength - sizes.contextLength / 2});
    AddInt64s(graph, prefix + ".zero", {}, {0});
    AddInt64s(graph, prefix + ".slots", {1, length}, slots);
    // window.length comes from AddFilledLength, so that must have run before this.
    AddNode(graph, prefix + ".sub", "Sub", {"window.length", prefix + ".older"}, prefix + ".offset");
    AddNode(graph, prefix + ".max", "Max", {prefix + ".offset", prefix + ".zero"}, prefix + ".first");
    // Shapes [N, 1] and [1, length] broadcast to [N, length], so each window gets its own row of
    // positions.
    AddNode(graph, prefix + ".add", "Add", {prefix + ".first", prefix + ".slots"}, prefix + ".positions");
    // GatherElements along axis 1 takes each row's positions from that same row, which a plain
    // Gather with one index list for all windows could not do.
    AddIntAttribute(
        AddNode(graph, prefix + ".pick", "GatherElements", {kTokensName, prefix + ".positions"}, prefix + ".ids"),
        "axis", 1);
    return prefix + ".ids";
}

// The first `length` ids of the window.
std::string AddOlderIds(onnx::GraphProto& graph, const std::string& prefix, const WindowSizes& sizes, int64_t length) {
    // An unbranched layer reads the whole window, so it takes the graph input itself and needs no
    // nodes.
    if (length == sizes.contextLength) return kTokensName;
    AddInt64s(graph, prefix + ".starts", {1}, {0});
    AddInt64s(graph, prefix + ".ends", {1}, {length});
    AddInt64s(graph, prefix + ".axes", {1}, {1});
    AddNode(graph, prefix + ".slice", "Slice", {kTokensName, prefix + ".starts", prefix + ".ends", prefix + ".axes"},
            prefix + ".ids");
    return prefix + ".ids";
}

// Everything between the input "tokens" and the input layers' values, but
// the table itself.
void AddTokenWindow(onnx::GraphProto& graph, const std::vector<LayerStructure_t>& layers, const WindowSizes& sizes) {
    // The filled length is shared by all layers of branch 1, so its nodes are added once, or their
    // names would clash. They come first because ONNX wants a node listed after those whose
    // outputs it reads.
    if (std::any_of(layers.begin(), layers.end(),
                    [](const LayerStructure_t& l) { return l.sources.empty() && ReadsNewerHalf(l); }))
        AddFilledLength(graph, sizes);
    for (size_t i = 0; i < layers.size(); ++i)
        if (layers[i].sources.empty()) AddInputLayerNodes(graph, layers, i, sizes);
}

// The table's rows as 32-bit floats, as the engine reads its input, and the
// padding id's zero row after them.
void AddTable(onnx::GraphProto& graph, const std::vector<std::vector<double>>& table, int64_t width) {
    std::vector<float> values;
    values.reserve((table.size() + 1) * static_cast<size_t>(width));
    for (const std::vector<double>& row : table)
        for (double v : row) values.push_back(static_cast<float>(v));
    // The added zeros form row table.size(), the very id SizesOf gives as padding. A table of 3
    // rows and width 2 ends up with 8 values, and id 3 looks up two zeros.
    values.resize(values.size() + static_cast<size_t>(width), 0.0f);
    AddInitializer(graph, kTableName, {static_cast<int64_t>(table.size()) + 1, width}, values.data(), values.size());
}

// The later steps rely on these checks: two tokens or more leave each half at least one slot,
// SizesOf reads table[0], and AddTable lays the rows end to end, which needs a single width.
std::string TokenInputProblem(const OnnxTokenInput& tokens) {
    if (tokens.contextLength < 2) return "a window of fewer than two tokens cannot be read";
    if (tokens.table.empty() || tokens.table[0].empty()) return "the embedding table is empty";
    for (const std::vector<double>& row : tokens.table)
        if (row.size() != tokens.table[0].size()) return "the embedding table's rows differ in width";
    return "";
}

// Concat (several sources), Gemm, then Tanh or Softmax.
void AddLayerNodes(onnx::GraphProto& graph, const std::vector<LayerStructure_t>& layers, size_t i) {
    // The layer must have at least one source, as sources[0] is read unchecked; BuildModel skips
    // the layers without any.
    const std::string prefix = "layer" + std::to_string(i);
    std::string input = ValueName(layers, static_cast<size_t>(layers[i].sources[0]));
    if (layers[i].sources.size() > 1) {
        std::vector<std::string> sources;
        for (int32_t s : layers[i].sources) sources.push_back(ValueName(layers, static_cast<size_t>(s)));
        input = prefix + ".input";
        // Axis 1 puts the sources' units side by side in the order of the list, and the weight
        // columns have to follow that same order.
        AddIntAttribute(AddNode(graph, prefix + ".concat", "Concat", sources, input), "axis", 1);
    }
    onnx::NodeProto& gemm =
        AddNode(graph, prefix + ".gemm", "Gemm", {input, prefix + ".weight", prefix + ".bias"}, prefix + ".scores");
    // The weights are stored as [units, inputs], one row a unit. Gemm multiplies [N, inputs] by
    // its second matrix, so that matrix has to be transposed to [inputs, units].
    AddIntAttribute(gemm, "transB", 1);
    // The last layer writes to the name declared as the graph's output; other layers write to
    // ValueName, where later layers look for them.
    if (IsLast(layers, i)) {
        AddIntAttribute(AddNode(graph, prefix + ".softmax", "Softmax", {prefix + ".scores"}, kOutputName), "axis", 1);
    } else if (ActivationOp(layers, i).empty()) {
        // Without an activation the scores are the layer's value, so Gemm's output is renamed
        // instead of adding a node that would only copy it.
        gemm.set_output(0, ValueName(layers, i));
    } else {
        const std::string op = ActivationOp(layers, i);
        std::string node = op;
        // The node's name is the operator's in lower case. The lambda takes an unsigned char
        // because tolower is undefined for negative values other than EOF.
        std::transform(node.begin(), node.end(), node.begin(), [](unsigned char c) { return std::tolower(c); });
        AddNode(graph, prefix + "." + node, op.c_str(), {prefix + ".scores"}, ValueName(layers, i));
    }
}

// The first problem found is the one reported, with the size limit ahead of the two counts.
std::string CountsProblem(const NetworkLayout& layout, const ParameterRun& run) {
    std::string problem = SizeLimitProblem(layout);
    if (problem.empty()) problem = CountProblem("weights", run.weights, static_cast<size_t>(layout.weights));
    if (problem.empty()) problem = CountProblem("biases", run.biases, static_cast<size_t>(layout.biases));
    return problem;
}

// What a viewer shows and a runner needs to know beside the graph: who wrote
// the model, what each input and the output hold, and which ids end a reply
// and fill a window.
void Describe(onnx::ModelProto& model, bool readsTokens, bool tanhOnly) {
    model.set_producer_name("Ondari Studio");
    model.set_producer_version(ONDARI_VERSION);
    model.set_doc_string(std::string("A network designed in Ondari Studio: ") +
                         (tanhOnly ? "tanh hidden layers" : "hidden layers with the activations of the graph") +
                         ", a softmax output. Reply greedily: feed the conversation's ids, append the likeliest "
                         "output's id, stop at the end marker (ondari.end_id).");
    AddMetadata(model, kEndIdKey, std::to_string(END_OF_REPLY_ID));
    // The inputs and the output must already be in the graph: the loop describes those it finds,
    // and mutable_output(0) needs an output to exist.
    onnx::GraphProto& graph = *model.mutable_graph();
    for (onnx::ValueInfoProto& input : *graph.mutable_input())
        input.set_doc_string(
            readsTokens ? "The window of token ids, one row a window: the newest ids of the conversation from the "
                          "first slot on, then the padding id (ondari.padding_id) in every empty slot."
                        : "The values of this input layer, as Ondari Studio prepares them from the token window.");
    graph.mutable_output(0)->set_doc_string(
        "The probability of each output unit; unit k stands for the token of id k (ondari.vocabulary), and unit "
        "ondari.end_id, the end marker, ends a reply.");
    if (readsTokens)
        AddMetadata(model, kPaddingRoleKey,
                    "The id of ondari.padding_id fills the empty slots of a window after its ids; its embedding row "
                    "is zero, so an empty slot adds nothing. It is no entry of the vocabulary.");
}

}  // namespace

// ---- the layer list ----

std::string SizeLimitProblem(const NetworkLayout& layout) {
    // Both counts are widened to 64 bits before the sum and the multiplication, so a large network
    // cannot wrap round to a small size and pass.
    const uint64_t bytes = 4 * (static_cast<uint64_t>(layout.weights) + static_cast<uint64_t>(layout.biases));
    if (bytes <= kLargestParameterBytes) return "";
    return "its parameters take " + std::to_string(bytes) +
           " bytes, more than the 2 GiB an ONNX model without external data can hold";
}

// ---- the token window ----

bool ReadsNewerHalf(const LayerStructure_t& layer) { return layer.branch == 1; }

// The count of ids in each window before its padding, "window.length" [N, 1].
void AddFilledLength(onnx::GraphProto& graph, const WindowSizes& sizes) {
    // For a window 5, 9, P, P with P the padding id, Equal gives 0 0 1 1, Not gives 1 1 0 0, and
    // the sum is 2. The scalar padding id broadcasts against every slot.
    AddInt64s(graph, "window.padding_id", {}, {sizes.paddingId});
    AddInt64s(graph, "window.axis", {1}, {1});
    AddNode(graph, "window.equal", "Equal", {kTokensName, "window.padding_id"}, "window.padding");
    AddNode(graph, "window.not", "Not", {"window.padding"}, "window.filled");
    // ReduceSum takes no booleans, so the flags become integers first, of the same type as the
    // slot constants they meet later.
    AddIntAttribute(AddNode(graph, "window.cast", "Cast", {"window.filled"}, "window.filled_ids"), "to",
                    onnx::TensorProto_DataType_INT64);
    // Keeping the summed axis leaves [N, 1] rather than [N], which is what lets AddNewerHalfIds
    // add a row of slots to it.
    AddIntAttribute(AddNode(graph, "window.count", "ReduceSum", {"window.filled_ids", "window.axis"}, "window.length"),
                    "keepdims", 1);
}

// The values of input layer i: the embeddings of its ids in a row, cut or
// filled with zeros to the layer's size, as PrepInput writes them.
void AddInputLayerNodes(onnx::GraphProto& graph, const std::vector<LayerStructure_t>& layers, size_t i,
                        const WindowSizes& sizes) {
    const std::string prefix = "layer" + std::to_string(i);
    const int64_t length = WindowLength(layers[i], sizes.contextLength);
    const std::string ids = ReadsNewerHalf(layers[i]) ? AddNewerHalfIds(graph, prefix, sizes, length)
                                                      : AddOlderIds(graph, prefix, sizes, length);
    // Ids of shape [N, length] pick whole rows of the table, giving [N, length, embedding width].
    AddIntAttribute(AddNode(graph, prefix + ".gather", "Gather", {kTableName, ids}, prefix + ".rows"), "axis", 0);
    // This width is that of all embeddings in a row, not of one. Four ids of width 3 make 12: a
    // layer of 10 loses the last two values, and one of 15 gets three zeros at the end.
    const int64_t width = length * sizes.width, size = layers[i].size;
    const std::string value = ValueName(layers, i);
    // When the sizes agree, the reshape writes the layer's value directly; otherwise it writes to
    // an intermediate name that the cut or the pad reads.
    const std::string flat = size == width ? value : prefix + ".embeddings";
    // 0 keeps the batch's size.
    AddInt64s(graph, prefix + ".shape", {2}, {0, width});
    AddNode(graph, prefix + ".reshape", "Reshape", {prefix + ".rows", prefix + ".shape"}, flat);
    if (size < width) {
        AddInt64s(graph, prefix + ".cut_starts", {1}, {0});
        AddInt64s(graph, prefix + ".cut_ends", {1}, {size});
        AddInt64s(graph, prefix + ".cut_axes", {1}, {1});
        AddNode(graph, prefix + ".cut", "Slice",
                {flat, prefix + ".cut_starts", prefix + ".cut_ends", prefix + ".cut_axes"}, value);
    } else if (size > width) {
        // Pad lists the starts of both axes, then their ends, so only the end of axis 1 grows.
        // With no mode or fill value given, it fills with zeros.
        AddInt64s(graph, prefix + ".pads", {4}, {0, 0, 0, size - width});
        AddNode(graph, prefix + ".pad", "Pad", {flat, prefix + ".pads"}, value);
    }
}

// Needs a table with at least one row, which TokenInputProblem makes sure of. The third value is
// the padding id, the first id past the table's entries.
WindowSizes SizesOf(const OnnxTokenInput& tokens) {
    return {tokens.contextLength, static_cast<int64_t>(tokens.table[0].size()),
            static_cast<int64_t>(tokens.table.size())};
}

// The function keeps references, so both vectors must outlive the run and keep their sizes.
ParameterRun RunOf(const std::vector<float>& weights, const std::vector<float>& biases) {
    return {weights.size(), biases.size(), [&weights, &biases](size_t first, size_t count, float* out) {
                // Weights and biases are read as one sequence, and a read may cross the border.
                // With 6 weights, two values from index 5 are weights[5] and biases[0].
                for (size_t k = 0; k < count; ++k)
                    out[k] = first + k < weights.size() ? weights[first + k] : biases[first + k - weights.size()];
            }};
}

// Gives the same view of a live network, which must outlive the run; values are read when the
// function is called, not here.
ParameterRun RunOf(const NeuralNetwork& nn) {
    return {nn.getWeightCount(), nn.getBiases().size(),
            [&nn](size_t first, size_t count, float* out) { nn.readParameters(first, count, out); }};
}

// With `tokens`, the model reads token ids; without, the input layers' values,
// and records the vocabulary's `entries` when there are more than the
// built-in ones. The graph's initializers hold all but `parameters`.
std::string BuildModel(const std::vector<LayerStructure_t>& layers, const ParameterRun& run,
                       const OnnxTokenInput* tokens, const std::vector<std::string>& entries, onnx::ModelProto& model,
                       std::vector<ParameterTensor>& parameters) {
    // The layout is worked out only for a layer list that passed, and each check runs only if
    // those before it found nothing. All come before the first write, so on a problem model and
    // parameters stay untouched.
    std::string problem = OnnxLayerListProblem(layers);
    const NetworkLayout layout = problem.empty() ? LayoutOf(layers) : NetworkLayout();
    if (problem.empty()) problem = CountsProblem(layout, run);
    if (problem.empty() && tokens) problem = TokenInputProblem(*tokens);
    if (!problem.empty()) return "the network cannot be written as ONNX: " + problem;

    model.set_ir_version(kOnnxIrVersion);
    onnx::OperatorSetIdProto& opset = *model.add_opset_import();
    opset.set_domain("");
    opset.set_version(kOnnxOpsetVersion);
    AddMetadata(model, kFormatKey, std::to_string(OnnxFormatFor(layers, kOldestFormat)));
    AddMetadata(model, kLayersKey, LayerLines(layers));
    if (tokens) AddTokenMetadata(model, *tokens);
    if (!tokens && entries.size() > static_cast<size_t>(BUILT_IN_ENTRIES))
        AddMetadata(model, kVocabularyKey, VocabularyJson(entries));

    onnx::GraphProto& graph = *model.mutable_graph();
    graph.set_name("ondari_network");
    // The table and the window nodes go in before the loop below, because the layer nodes read the
    // input layers' values by name.
    if (tokens) {
        const WindowSizes sizes = SizesOf(*tokens);
        SetTensorType(*graph.add_input(), kTokensName, onnx::TensorProto_DataType_INT64, true, sizes.contextLength);
        AddTable(graph, tokens->table, sizes.width);
        AddTokenWindow(graph, layers, sizes);
    }
    for (size_t i = 0; i < layers.size(); ++i) {
        if (layers[i].sources.empty()) {
            if (!tokens) SetFloatType(*graph.add_input(), ValueName(layers, i), layers[i].size);
            continue;
        }
        const LayerLayout& b = layout.layers[i];
        const std::string prefix = "layer" + std::to_string(i);
        // Records a tensor's name, shape, first index and count in the run, without values. The
        // names must match the inputs AddLayerNodes gives to Gemm.
        parameters.push_back({prefix + ".weight",
                              {layers[i].size, b.inputWidth},
                              static_cast<size_t>(b.firstWeight),
                              static_cast<size_t>(b.weights)});
        // A run holds all weights before the biases, so bias positions are shifted by the weight
        // count: with 20 weights, a layer whose firstBias is 3 starts at 23.
        parameters.push_back({prefix + ".bias",
                              {layers[i].size},
                              run.weights + static_cast<size_t>(b.firstBias),
                              static_cast<size_t>(b.biases)});
        AddLayerNodes(graph, layers, i);
    }
    // The output has a free batch size just when the token input has one; with the input layers'
    // values as inputs, it is a single row.
    SetFloatType(*graph.add_output(), kOutputName, layers.back().size, tokens != nullptr);
    bool tanhOnly = true;
    // One layer with another activation is enough to clear the flag, which then changes the
    // wording of the model's description.
    for (size_t i = 0; i < layers.size(); ++i) tanhOnly = tanhOnly && WrittenActivation(layers, i) == Activation::Tanh;
    Describe(model, tokens != nullptr, tanhOnly);
    return "";
}

}  // namespace OnnxParts
