// A model's graph read back into a layer list and its parameters.
#include "formats/onnx_parts.h"

#include "Ondari/token/token.h"
#include "data/vocabulary.h"
#include "formats/finite_parameters.h"
#include "formats/layer_fields.h"
#include "formats/little_endian.h"
#include "formats/onnx_flattened_window.h"
#include "formats/onnx_vocabulary.h"

#include <onnx/checker.h>
#include <onnx/onnx_pb.h>

#include <algorithm>
#include <climits>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <utility>

namespace OnnxParts {

namespace {

// ---- reading the model ----

std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

std::string OpsetProblem(const onnx::ModelProto& model) {
    for (const onnx::OperatorSetIdProto& opset : model.opset_import()) {
        if (!opset.domain().empty() && opset.domain() != "ai.onnx") continue;
        if (opset.version() >= kOnnxOpsetVersion && opset.version() <= kNewestOpsetVersion) return "";
        return "it uses operator set " + std::to_string(opset.version()) + ", import reads " +
               std::to_string(kOnnxOpsetVersion) + " to " + std::to_string(kNewestOpsetVersion);
    }
    return "it imports no version of the standard operator set";
}

// Asked before the checker, which looks for the external file from the
// working folder, so that the reason does not depend on where import runs.
std::string ExternalDataProblem(const onnx::GraphProto& graph) {
    for (const onnx::TensorProto& t : graph.initializer())
        if (t.data_location() == onnx::TensorProto_DataLocation_EXTERNAL)
            return "the tensor \"" + Shortened(t.name()) +
                   "\" keeps its values in an external file, which import does not read";
    return "";
}

// A model trained with a log-likelihood loss often ends in LogSoftmax or in
// its scores alone; the engine's output is probabilities.
std::string SoftmaxHint(const GraphIndex& index, const std::string& value) {
    const std::string op = index.OperatorOf(value);
    const char* const add = "add a Softmax (torch.softmax(x, dim=1) or nn.Softmax(dim=1)) ";
    if (op == "LogSoftmax")
        return ": it ends in LogSoftmax, which gives log-probabilities; " + std::string(add) +
               "in place of it and export it again";
    if (op == "Gemm" || op == "MatMul" || op == "Add")
        return ": it ends in its scores (" + op + ") without a Softmax; " + add +
               "after the last layer and export it again";
    return "";
}

// Of shape [N, width] with N free, or [1, width] too where not `batched`.
bool IsValueOf(const onnx::ValueInfoProto& value, int32_t type, int64_t width, bool batched) {
    if (!value.type().has_tensor_type()) return false;
    const onnx::TypeProto_Tensor& t = value.type().tensor_type();
    if (t.elem_type() != type || t.shape().dim_size() != 2) return false;
    const onnx::TensorShapeProto_Dimension& rows = t.shape().dim(0);
    const onnx::TensorShapeProto_Dimension& cols = t.shape().dim(1);
    const bool rowsFit = !rows.has_dim_value() || (!batched && rows.dim_value() == 1);
    return rowsFit && cols.has_dim_value() && cols.dim_value() == width;
}

bool IsFloatValue(const onnx::ValueInfoProto& value, int64_t width, bool batched = false) {
    return IsValueOf(value, onnx::TensorProto_DataType_FLOAT, width, batched);
}

// The same operator on the same values with the same attributes; the node's
// own name and text do not count.
bool SameComputation(const onnx::NodeProto& a, const onnx::NodeProto& b) {
    onnx::NodeProto x = a, y = b;
    for (onnx::NodeProto* node : {&x, &y}) {
        node->clear_name();
        node->clear_doc_string();
    }
    return x.SerializeAsString() == y.SerializeAsString();
}

std::string Shape(const std::vector<int64_t>& dims) {
    std::string text = "[";
    for (size_t k = 0; k < dims.size(); ++k) text += (k ? ", " : "") + std::to_string(dims[k]);
    return text + "]";
}

// "" or why the tensor does not hold `dims` 32-bit floats that import reads.
std::string FloatsProblem(const onnx::TensorProto& t, const std::vector<int64_t>& dims) {
    const std::string name = "the tensor \"" + t.name() + "\"";
    if (t.data_type() != onnx::TensorProto_DataType_FLOAT) return name + " does not hold 32-bit floats";
    if (std::vector<int64_t>(t.dims().begin(), t.dims().end()) != dims)
        return name + " does not have the shape " + Shape(dims);
    size_t count = 1;
    for (int64_t d : dims) count *= static_cast<size_t>(d);
    if (t.has_raw_data() && t.raw_data().size() != 4 * count)
        return name + " holds " + std::to_string(t.raw_data().size()) + " bytes, not " + std::to_string(4 * count);
    if (!t.has_raw_data() && static_cast<size_t>(t.float_data_size()) != count)
        return name + " holds " + std::to_string(t.float_data_size()) + " values, not " + std::to_string(count);
    return "";
}

// The values of a tensor that FloatsProblem accepted.
void AppendFloats(const onnx::TensorProto& t, std::vector<float>& out) {
    if (!t.has_raw_data()) {
        out.insert(out.end(), t.float_data().begin(), t.float_data().end());
        return;
    }
    const std::string& raw = t.raw_data();
    const size_t start = out.size();
    out.resize(start + raw.size() / 4);
    LoadFloats(reinterpret_cast<const uint8_t*>(raw.data()), raw.size() / 4, out.data() + start);
}

// The width of a dense layer computing `value`, with the value it multiplies,
// or 0: the columns of its weights initializer, as a Gemm or a MatMul reads it.
int64_t DenseLayerSize(const GraphIndex& index, const std::string& value, std::string& multiplied) {
    const onnx::TensorProto* weight = nullptr;
    bool transposed = true;
    if (const onnx::NodeProto* gemm = index.Producer(value, "Gemm")) {
        if (gemm->input_size() < 2) return 0;
        multiplied = gemm->input(0);
        weight = index.Initializer(gemm->input(1));
        transposed = !IntAttributeIn(*gemm, "transB", 0, {1});
    } else if (const onnx::NodeProto* add = index.Producer(value, "Add")) {
        for (const std::string& term : add->input())
            if (const onnx::NodeProto* matmul = index.Producer(term, "MatMul"))
                if (matmul->input_size() == 2) {
                    multiplied = matmul->input(0);
                    weight = index.Initializer(matmul->input(1));
                }
    } else if (const onnx::NodeProto* matmul = index.Producer(value, "MatMul")) {
        // A layer without biases, as PyTorch writes a Linear without bias.
        if (matmul->input_size() != 2) return 0;
        multiplied = matmul->input(0);
        weight = index.Initializer(matmul->input(1));
    }
    if (!weight || weight->dims_size() != 2) return 0;
    return weight->dims(transposed ? 1 : 0);
}

// The window's sizes of a chain that reads token ids: `value`, the first
// layer's input, is a Flatten or Reshape of the Gather of the ids' rows from
// a table, whose last row is the padding id's. GraphReader checks the rest.
std::string InferredWindow(const GraphIndex& index, const std::string& value, const onnx::ValueInfoProto& input,
                           WindowSizes& sizes) {
    const onnx::NodeProto* flat = index.Producer(value, "Flatten");
    if (!flat) flat = index.Producer(value, "Reshape");
    const onnx::NodeProto* gather = flat && flat->input_size() > 0 ? index.Producer(flat->input(0), "Gather") : nullptr;
    const onnx::TensorProto* table =
        gather && gather->input_size() == 2 ? index.Initializer(gather->input(0)) : nullptr;
    if (!table || table->dims_size() != 2 || table->dims(0) < 2 || table->dims(0) > INT_MAX || table->dims(1) < 1 ||
        table->dims(1) > INT_MAX)
        return "\"" + Shortened(value) + "\" is no Flatten or Reshape of the Gather of \"" + Shortened(input.name()) +
               "\"'s rows from a table it holds";
    sizes.width = table->dims(1);
    sizes.paddingId = table->dims(0) - 1;
    return "";
}

// The output layer's Softmax computing `value`, and the product it reads.
std::string OutputActivationProblem(const GraphIndex& index, const std::string& value, std::string& product) {
    const onnx::NodeProto* act = index.Producer(value, "Softmax");
    if (!act || act->input_size() != 1)
        return "\"" + Shortened(value) + "\" is not computed by a Softmax node" + SoftmaxHint(index, value);
    product = act->input(0);
    return "";
}

// The activation of a hidden layer computing `value`, and the product it
// reads: a node of an activation the engine applies, an Identity, or none
// (the value is the product: Linear).
std::string HiddenActivationProblem(const GraphIndex& index, const std::string& value, std::string& product,
                                    Activation& activation) {
    activation = Activation::Linear;
    product = value;
    for (const ActivationInfo& info : Activations()) {
        if (info.activation == Activation::Softmax) continue;
        const onnx::NodeProto* act = index.Producer(value, *info.onnxOp ? info.onnxOp : "Identity");
        if (!act) continue;
        if (act->input_size() != 1)
            return "\"" + Shortened(value) + "\" is computed by a " + act->op_type() + " node of other inputs than one";
        activation = info.activation;
        product = act->input(0);
    }
    const std::string op = index.OperatorOf(value);
    if (activation != Activation::Linear || op == "Gemm" || op == "Add" || op == "MatMul") return "";
    std::string known;
    for (const ActivationInfo& info : Activations())
        if (info.activation != Activation::Softmax && *info.onnxOp) known += std::string(info.onnxOp) + ", ";
    return "\"" + Shortened(value) + "\" is computed by " + (op.empty() ? std::string("no node") : op) +
           ", which is no hidden layer's activation this program applies (" + known + "Identity or none)";
}

// Why the graph is no plain chain of dense layers from its one input to its
// one output: each a product, the biases, then Tanh, Relu, Sigmoid, Identity
// or nothing (the hidden layer's activation), the last Softmax. Its
// input is the input layer's values, or token ids (`window` then holds the
// window's sizes) whose embeddings in a row are the input layer's values.
std::string ChainProblem(const onnx::GraphProto& graph, std::vector<LayerStructure_t>& layers,
                         std::optional<WindowSizes>& window) {
    if (graph.input_size() != 1 || graph.output_size() != 1) return "it has not one input and one output";
    const onnx::ValueInfoProto& input = graph.input(0);
    const auto& shape = input.type().tensor_type().shape();
    if (shape.dim_size() != 2 || !shape.dim(1).has_dim_value() || shape.dim(1).dim_value() < 1 ||
        shape.dim(1).dim_value() > INT_MAX)
        return "its input is not of shape [batch, width]";
    const bool readsTokens = input.type().tensor_type().elem_type() == onnx::TensorProto_DataType_INT64;
    const GraphIndex index(graph);
    std::vector<int64_t> sizes;
    std::vector<Activation> activations;  // of the hidden layers, from the last back
    std::string value = graph.output(0).name();
    while (value != input.name()) {
        if (readsTokens && !sizes.empty() && (index.Producer(value, "Flatten") || index.Producer(value, "Reshape")))
            break;
        std::string product;
        Activation activation = Activation::Softmax;
        const std::string problem = sizes.empty() ? OutputActivationProblem(index, value, product)
                                                  : HiddenActivationProblem(index, value, product, activation);
        if (!problem.empty()) return problem;
        const int64_t size = DenseLayerSize(index, product, value);
        if (size < 1 || size > INT_MAX)
            return "\"" + Shortened(product) + "\" is no Gemm, MatMul or Add of a MatMul with weights it holds";
        if (sizes.size() + 1 == kMaxLayers) return "it has more layers than a network may have";
        if (!sizes.empty()) activations.push_back(activation);
        sizes.push_back(size);
    }
    int64_t inputSize = shape.dim(1).dim_value();
    if (readsTokens) {
        WindowSizes found{inputSize, 0, 0};
        const std::string problem = InferredWindow(index, value, input, found);
        if (!problem.empty()) return problem;
        if (found.contextLength < 2) return "its window holds fewer than two tokens";
        inputSize = found.contextLength * found.width;
        if (inputSize > INT_MAX) return "its window holds more values than a layer may have";
        window = found;
    }
    layers = {{static_cast<int32_t>(inputSize), {}}};
    for (auto size = sizes.rbegin(); size != sizes.rend(); ++size)
        layers.push_back({static_cast<int32_t>(*size), {static_cast<int32_t>(layers.size() - 1)}});
    for (size_t k = 0; k < activations.size(); ++k) layers[layers.size() - 2 - k].activation = activations[k];
    return layers.size() < 2 ? "it has no dense layer" : SizeLimitProblem(LayoutOf(layers));
}

std::string InferredLayerList(const onnx::ModelProto& model, std::vector<LayerStructure_t>& layers,
                              std::optional<WindowSizes>& window) {
    const std::string problem = ChainProblem(model.graph(), layers, window);
    if (problem.empty()) return "";
    return std::string("its metadata holds no \"") + kFormatKey +
           "\" entry, so it was not written for this program, and its layer list cannot be inferred: " + problem;
}

// The engine's row-major block [size, input width] of a tensor that holds it
// as it stands or transposed.
void AppendBlock(const onnx::TensorProto& t, bool transposed, int64_t size, std::vector<float>& out) {
    if (!transposed) return AppendFloats(t, out);
    std::vector<float> stored;
    AppendFloats(t, stored);
    const size_t rows = static_cast<size_t>(size), width = stored.size() / rows;
    const size_t start = out.size();
    out.resize(start + stored.size());
    for (size_t r = 0; r < rows; ++r)
        for (size_t c = 0; c < width; ++c) out[start + r * width + c] = stored[c * rows + r];
}

class GraphReader {
public:
    // `window` is null for a model that reads the input layers' values.
    // `namedByGraph`: an inferred chain, whose input and output keep the
    // names the graph gives them.
    GraphReader(const onnx::GraphProto& g, const std::vector<LayerStructure_t>& l, const WindowSizes* w,
                bool namedByGraph)
        : graph(g), layers(l), window(w), layout(LayoutOf(l)), index(g), names(l.size()), parameters(l.size()) {
        // The input layers of a model reading token ids are named by the
        // layers reading them, as hidden layers are.
        for (size_t i = 0; i < l.size(); ++i)
            if ((l[i].sources.empty() && !w) || IsLast(l, i) || HasOwnName(i)) names[i] = ValueName(l, i);
        if (namedByGraph) {
            if (!w) names.front() = g.input(0).name();
            names.back() = g.output(0).name();
        }
    }

    // Everything is checked before the parameters are copied, so that the
    // sizes the metadata claims allocate nothing unless the tensors hold them.
    std::string Read(WeightsFile& out) {
        NameHiddenValues();
        // An output without its Softmax leaves the layers before it unnamed:
        // that is what to say.
        std::string problem = OutputProblem();
        if (problem.empty() && !index.Producer(names.back(), "Softmax")) problem = LayerProblem(layers.size() - 1);
        if (problem.empty()) problem = window ? TokenWindowProblem() : InputsProblem();
        for (size_t i = 0; problem.empty() && i < layers.size(); ++i)
            if (!layers[i].sources.empty()) problem = LayerProblem(i);
        if (problem.empty() && index.UsedNodes() != static_cast<size_t>(graph.node_size()))
            problem = "it has " + std::to_string(graph.node_size() - static_cast<int>(index.UsedNodes())) +
                      " nodes that compute none of the layers";
        if (!problem.empty()) return "its graph is not the one its layer list needs: " + problem;
        out.weights.reserve(static_cast<size_t>(layout.weights));
        out.biases.reserve(static_cast<size_t>(layout.biases));
        for (size_t i = 0; i < layers.size(); ++i) {
            if (!parameters[i].weight) continue;
            AppendBlock(*parameters[i].weight, parameters[i].transposed, layers[i].size, out.weights);
            if (parameters[i].bias) {
                AppendFloats(*parameters[i].bias, out.biases);
            } else {
                out.biases.resize(out.biases.size() + static_cast<size_t>(layout.layers[i].biases), 0.0f);
            }
            problem = LastBlocksProblem(i, out);
            if (!problem.empty()) return problem;
        }
        return "";
    }

private:
    // Layer i's blocks, the last ones appended to `out`.
    std::string LastBlocksProblem(size_t i, const WeightsFile& out) const {
        const size_t weights = static_cast<size_t>(layout.layers[i].weights);
        const size_t biases = static_cast<size_t>(layout.layers[i].biases);
        std::string problem =
            NonFiniteParameterProblem(i, false, out.weights.data() + out.weights.size() - weights, weights);
        if (problem.empty())
            problem = NonFiniteParameterProblem(i, true, out.biases.data() + out.biases.size() - biases, biases);
        return problem;
    }

    std::string InputsProblem() const {
        std::map<std::string, int64_t> expected;
        for (size_t i = 0; i < layers.size(); ++i)
            if (layers[i].sources.empty()) expected[names[i]] = layers[i].size;
        if (static_cast<size_t>(graph.input_size()) != expected.size())
            return "it has " + std::to_string(graph.input_size()) + " inputs, the layer list has " +
                   std::to_string(expected.size()) + " input layers";
        for (const onnx::ValueInfoProto& in : graph.input()) {
            const auto found = expected.find(in.name());
            if (found == expected.end()) return "the input \"" + in.name() + "\" is no input layer";
            if (!IsFloatValue(in, found->second))
                return "the input \"" + in.name() + "\" is not of float type with shape [1, " +
                       std::to_string(found->second) + "]";
        }
        return "";
    }

    std::string TokenWindowProblem() {
        if (graph.input_size() != 1) return "it has " + std::to_string(graph.input_size()) + " inputs, not one";
        tokens = graph.input(0).name();
        if (!IsValueOf(graph.input(0), onnx::TensorProto_DataType_INT64, window->contextLength, true))
            return "the input \"" + Shortened(tokens) + "\" is not of int64 type with shape [N, " +
                   std::to_string(window->contextLength) + "]";
        for (size_t i = 0; i < layers.size(); ++i) {
            if (!layers[i].sources.empty()) continue;
            if (names[i].empty()) names[i] = ValueName(layers, i);
            if (!ReadsWholeWindow(i)) continue;
            std::string table;
            std::string problem = FlattenedWindowProblem(index, names[i], tokens, layers[i].size, table);
            if (problem.empty()) problem = TableProblem(table);
            if (!problem.empty())
                return "input layer " + std::to_string(i) + " (\"" + Shortened(names[i]) + "\"): " + problem;
        }
        return WrittenWindowProblem();
    }

    // The whole window in a row, nothing cut or added: any program that
    // flattens the ids' embeddings writes it.
    bool ReadsWholeWindow(size_t i) const {
        return layers[i].branch == -1 && layers[i].size == window->contextLength * window->width;
    }

    // The input layers that take a part of the window, or fill it up with
    // zeros, as this program writes them, node for node.
    std::string WrittenWindowProblem() {
        onnx::GraphProto expected;
        bool anyWritten = false;
        for (size_t i = 0; i < layers.size(); ++i) {
            if (!layers[i].sources.empty() || ReadsWholeWindow(i)) continue;
            if (!anyWritten && std::any_of(layers.begin(), layers.end(), [](const LayerStructure_t& l) {
                    return l.sources.empty() && ReadsNewerHalf(l);
                }))
                AddFilledLength(expected, *window);
            anyWritten = true;
            AddInputLayerNodes(expected, layers, i, *window);
        }
        if (!anyWritten) return "";
        if (tokens != kTokensName)
            return "its input is \"" + Shortened(tokens) + "\", not \"" + kTokensName +
                   "\" as this program writes the part of the window that a branched, cut or filled input layer reads";
        for (const onnx::NodeProto& node : expected.node()) {
            const onnx::NodeProto* found = index.Take(node.output(0), node.op_type().c_str());
            if (!found) {
                const std::string op = index.OperatorOf(node.output(0));
                return "its token window is not the one this program writes: \"" + node.output(0) +
                       "\" is computed by " + (op.empty() ? std::string("no node") : op) + ", not by " + node.op_type();
            }
            if (!SameComputation(*found, node))
                return "its token window is not the one this program writes: the " + node.op_type() + " computing \"" +
                       node.output(0) + "\" reads other values or has other attributes";
        }
        for (const onnx::TensorProto& constant : expected.initializer()) {
            const onnx::TensorProto* found = index.Initializer(constant.name());
            if (!found || found->SerializeAsString() != constant.SerializeAsString())
                return "its token window is not the one this program writes: its constant \"" + constant.name() +
                       "\" " + (found ? "holds another value" : "is missing");
        }
        return TableProblem(kTableName);
    }

    // The engine reads no table: a model whose table is not the studio's
    // would compute something else after import.
    std::string TableProblem(const std::string& name) const {
        const onnx::TensorProto* table = index.Initializer(name);
        if (!table) return "its table \"" + Shortened(name) + "\" is not an initializer of the graph";
        std::string problem = FloatsProblem(*table, {window->paddingId + 1, window->width});
        if (!problem.empty()) return problem;
        std::vector<float> values;
        AppendFloats(*table, values);
        const Embedder studio(static_cast<int>(window->paddingId), static_cast<int>(window->width));
        std::vector<float> expected;
        expected.reserve(values.size());
        for (const std::vector<double>& row : studio.matrix)
            for (double v : row) expected.push_back(static_cast<float>(v));
        expected.resize(values.size(), 0.0f);
        if (values != expected) return "its embedding table is not the studio's with a zero row for the padding id";
        return "";
    }

    std::string OutputProblem() const {
        if (graph.output_size() != 1 || graph.output(0).name() != names.back())
            return "its only output is not \"" + names.back() + "\"";
        if (!IsFloatValue(graph.output(0), layers.back().size, window != nullptr))
            return "the output \"" + names.back() + "\" is not of float type with shape [" +
                   (window ? kBatchName : "1") + ", " + std::to_string(layers.back().size) + "]";
        return "";
    }

    // A hidden value of another name is the one its reader multiplies: from
    // the output back, each layer's product names the values of its sources
    // that have none yet. Nothing is checked here; LayerProblem checks all.
    void NameHiddenValues() {
        for (size_t i = layers.size(); i-- > 0;) {
            if (layers[i].sources.empty() || names[i].empty()) continue;
            std::string product;
            if (!ProductOf(i, product)) continue;
            std::string multiplied;
            if (const onnx::NodeProto* gemm = index.Producer(product, "Gemm")) {
                if (gemm->input_size() > 0) multiplied = gemm->input(0);
            } else if (const onnx::NodeProto* add = index.Producer(product, "Add")) {
                for (const std::string& term : add->input())
                    if (const onnx::NodeProto* matmul = index.Producer(term, "MatMul"))
                        if (matmul->input_size() > 0) multiplied = matmul->input(0);
            } else if (const onnx::NodeProto* matmul = index.Producer(product, "MatMul")) {
                if (matmul->input_size() > 0) multiplied = matmul->input(0);
            }
            const std::vector<int32_t>& sources = layers[i].sources;
            const onnx::NodeProto* concat = sources.size() > 1 ? index.Producer(multiplied, "Concat") : nullptr;
            for (size_t k = 0; k < sources.size(); ++k) {
                std::string& name = names[static_cast<size_t>(sources[k])];
                if (!name.empty()) continue;
                if (sources.size() == 1) name = multiplied;
                if (concat && concat->input_size() == static_cast<int>(sources.size())) name = concat->input(k);
            }
        }
    }

    // The value layer i's product computes, found from the layer's value:
    // the input of its activation's node; for Linear the value itself, or
    // the input of an Identity that computes it. False when the layer's
    // activation computes no value of that name.
    bool ProductOf(size_t i, std::string& product) const {
        const std::string op = ActivationOp(layers, i);
        product = names[i];
        const onnx::NodeProto* node = index.Producer(names[i], op.empty() ? "Identity" : op.c_str());
        if (node && node->input_size() == 1) product = node->input(0);
        return op.empty() || (node && node->input_size() == 1);
    }

    // Whether the graph computes layer i (a hidden one) under the name this
    // program gives it.
    bool HasOwnName(size_t i) const {
        const std::string op = ActivationOp(layers, i), value = ValueName(layers, i);
        if (!op.empty()) return index.Producer(value, op.c_str()) != nullptr;
        for (const char* computes : {"Identity", "Gemm", "Add", "MatMul"})
            if (index.Producer(value, computes)) return true;
        return false;
    }

    // The name of source `s` as a reader found it; every reader must agree.
    bool ReadsSource(int32_t s, const std::string& value) {
        std::string& name = names[static_cast<size_t>(s)];
        if (name.empty()) name = value;
        return name == value;
    }

    // The value the product multiplies: the source itself, or the Concat of
    // the sources.
    std::string WindowProblem(size_t i, const std::string& value, const char* product) {
        const std::vector<int32_t>& sources = layers[i].sources;
        if (sources.size() == 1) {
            if (ReadsSource(sources[0], value)) return "";
            return std::string("its ") + product + " does not multiply layer " + std::to_string(sources[0]);
        }
        const onnx::NodeProto* concat = index.Take(value, "Concat");
        if (!concat) return std::string("its ") + product + " does not multiply a Concat of its sources";
        bool joined = concat->input_size() == static_cast<int>(sources.size());
        for (size_t k = 0; joined && k < sources.size(); ++k) joined = ReadsSource(sources[k], concat->input(k));
        if (!joined) return "its Concat does not join layers " + JoinInts(sources) + " in this order";
        if (!OnlyAttributes(*concat, {"axis"}) || !IntAttributeIn(*concat, "axis", std::nullopt, {1, -1}))
            return "its Concat does not join along axis 1";
        return "";
    }

    // The weights as a block of [size, input width], or transposed; without
    // `biasName` the layer has none, and imports with zero biases.
    std::string ParametersProblem(size_t i, const std::string& weightName, const std::string& biasName, bool transposed,
                                  const char* product) {
        const onnx::TensorProto* weight = index.Initializer(weightName);
        const onnx::TensorProto* bias = biasName.empty() ? nullptr : index.Initializer(biasName);
        if (!weight || (!biasName.empty() && !bias))
            return std::string("its ") + product + "'s weights and biases are not initializers of the graph";
        const int64_t size = layers[i].size, width = layout.layers[i].inputWidth;
        std::string problem =
            FloatsProblem(*weight, transposed ? std::vector<int64_t>{width, size} : std::vector<int64_t>{size, width});
        if (problem.empty() && bias) problem = FloatsProblem(*bias, {size});
        if (problem.empty()) parameters[i] = {weight, bias, transposed};
        return problem;
    }

    // input × weightᵀ + bias as this program writes it, or input × weight.
    std::string GemmProblem(size_t i, const onnx::NodeProto& gemm) {
        if (gemm.input_size() != 2 && gemm.input_size() != 3) return "its Gemm does not have two or three inputs";
        if (!OnlyAttributes(gemm, {"alpha", "beta", "transA", "transB"}) || !FloatAttributeIsOne(gemm, "alpha") ||
            !FloatAttributeIsOne(gemm, "beta") || !IntAttributeIn(gemm, "transA", 0, {0}) ||
            !IntAttributeIn(gemm, "transB", 0, {0, 1}))
            return "its Gemm does not compute input × weight + bias (alpha 1, beta 1, transA 0)";
        const std::string problem = WindowProblem(i, gemm.input(0), "Gemm");
        if (!problem.empty()) return problem;
        return ParametersProblem(i, gemm.input(1), gemm.input_size() == 3 ? gemm.input(2) : "",
                                 !IntAttributeIn(gemm, "transB", 0, {1}), "Gemm");
    }

    // Add(MatMul(input, weight), bias), as other exporters write a dense layer.
    std::string MatMulAddProblem(size_t i, const onnx::NodeProto& add) {
        if (add.input_size() != 2 || add.attribute_size() != 0) return "its Add does not add two values";
        const bool productFirst = index.Producer(add.input(0), "MatMul") != nullptr;
        const onnx::NodeProto* matmul = index.Take(add.input(productFirst ? 0 : 1), "MatMul");
        if (!matmul) return "its Add does not add a MatMul and the biases";
        return MatMulProblem(i, *matmul, add.input(productFirst ? 1 : 0));
    }

    // input × weight, with the biases `biasName` added, or none.
    std::string MatMulProblem(size_t i, const onnx::NodeProto& matmul, const std::string& biasName) {
        if (matmul.input_size() != 2 || matmul.attribute_size() != 0) return "its MatMul does not multiply two values";
        const std::string problem = WindowProblem(i, matmul.input(0), "MatMul");
        if (!problem.empty()) return problem;
        return ParametersProblem(i, matmul.input(1), biasName, true, "MatMul");
    }

    // The node of layer i's activation, taken: "" with `product`, the value it
    // reads, or why there is none. For Linear an Identity is taken where
    // there is one, and the product is the value itself where there is not.
    std::string ActivationProblem(size_t i, std::string& product) {
        const bool last = IsLast(layers, i);
        const std::string op = ActivationOp(layers, i);
        product = names[i];
        if (op.empty()) {
            const onnx::NodeProto* identity = index.Take(names[i], "Identity");
            if (identity && (identity->input_size() != 1 || identity->attribute_size() != 0))
                return "its Identity node does not pass one value on";
            if (identity) product = identity->input(0);
            return "";
        }
        const onnx::NodeProto* act = index.Take(names[i], op.c_str());
        if (!act || act->input_size() != 1)
            return "it is not computed by a " + op + " node" + (last ? SoftmaxHint(index, names[i]) : "");
        if (last ? !OnlyAttributes(*act, {"axis"}) || !IntAttributeIn(*act, "axis", -1, {1, -1})
                 : act->attribute_size() != 0)
            return "its " + op + " node has other attributes than this program writes";
        product = act->input(0);
        return "";
    }

    // The Gemm, MatMul or Add of a MatMul that computes `product`, taken.
    std::string ProductProblem(size_t i, const std::string& product) {
        if (const onnx::NodeProto* gemm = index.Take(product, "Gemm")) return GemmProblem(i, *gemm);
        if (const onnx::NodeProto* add = index.Take(product, "Add")) return MatMulAddProblem(i, *add);
        if (const onnx::NodeProto* matmul = index.Take(product, "MatMul")) return MatMulProblem(i, *matmul, "");
        const std::string op = ActivationOp(layers, i);
        return (op.empty() ? std::string("it is not computed by") : "its " + op + " does not read") +
               " a Gemm, a MatMul or an Add of a MatMul";
    }

    std::string LayerProblem(size_t i) {
        // A layer no layer reads keeps the name this program gives it.
        if (names[i].empty()) names[i] = ValueName(layers, i);
        std::string product;
        std::string problem = ActivationProblem(i, product);
        if (problem.empty()) problem = ProductProblem(i, product);
        return problem.empty() ? "" : "layer " + std::to_string(i) + " (\"" + names[i] + "\"): " + problem;
    }

    const onnx::GraphProto& graph;
    const std::vector<LayerStructure_t>& layers;
    const WindowSizes* window;
    std::string tokens;  // the name of the input of token ids
    NetworkLayout layout;
    GraphIndex index;
    // The names the graph gives the layers' values: fixed for the inputs and
    // the output, found for the hidden layers from the layers reading them.
    std::vector<std::string> names;
    // Per layer with sources: its weights and biases.
    struct Parameters {
        const onnx::TensorProto* weight = nullptr;
        const onnx::TensorProto* bias = nullptr;
        bool transposed = false;  // [input width, size]
    };
    std::vector<Parameters> parameters;
};

}  // namespace

}  // namespace OnnxParts

std::string DecodeOnnx(const std::vector<uint8_t>& bytes, WeightsFile& out, std::string* note,
                       OnnxVocabulary* vocabulary) {
    using namespace OnnxParts;
    if (bytes.empty()) return "the file is empty";
    if (bytes.size() > static_cast<size_t>(INT_MAX)) return "it is larger than the 2 GiB an ONNX model can take";
    onnx::ModelProto model;
    if (!model.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
        return "not an ONNX model (it cannot be read as one)";
    const std::string external = ExternalDataProblem(model.graph());
    if (!external.empty()) return external;
    try {
        onnx::checker::check_model(model);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        return "not a valid ONNX model: " + FirstLine(e.what());
    }
    WeightsFile file;
    std::string problem = OpsetProblem(model);
    const bool inferred = !HasMetadata(model, kFormatKey);
    std::optional<WindowSizes> inferredWindow;
    if (problem.empty() && inferred) problem = InferredLayerList(model, file.layers, inferredWindow);
    if (problem.empty() && !inferred) problem = LayerListFromMetadata(model, file.layers);
    // A model reading token ids has one input of int64 ids.
    const bool readsTokens =
        inferred ? inferredWindow.has_value()
                 : model.graph().input_size() == 1 &&
                       model.graph().input(0).type().tensor_type().elem_type() == onnx::TensorProto_DataType_INT64;
    WindowSizes sizes = inferredWindow.value_or(WindowSizes());
    if (problem.empty() && readsTokens && !inferred) problem = WindowSizesFromMetadata(model, sizes);
    if (problem.empty())
        problem = GraphReader(model.graph(), file.layers, readsTokens ? &sizes : nullptr, inferred).Read(file);
    OnnxVocabulary recorded;
    if (problem.empty())
        problem = RecordedVocabulary(model, file.layers.back().size,
                                     readsTokens ? sizes.paddingId : std::numeric_limits<int64_t>::max(), recorded);
    if (!problem.empty()) return problem;
    if (note && inferred)
        *note = "its layer list was inferred from the graph, which has no Ondari metadata: a plain chain of " +
                std::to_string(file.layers.size() - 1) + " dense layers after one input layer" +
                (readsTokens ? " of a window of " + std::to_string(sizes.contextLength) +
                                   " token ids (the studio's embedding table; the model records no vocabulary)"
                             : "") +
                ", no branches";
    if (recorded.recorded) file.vocabulary = VocabularyStampOf(Tokenizer(recorded.addedWords));
    out = std::move(file);
    if (vocabulary) *vocabulary = std::move(recorded);
    return "";
}
