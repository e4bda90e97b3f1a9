/*
 * Looks up a graph's nodes by the values they compute and its stored constants by name, and checks
 * attributes against what the caller accepts. Take claims a node in `used`, so a second claim of
 * it fails, while Producer and OperatorOf only look. The index holds pointers into the GraphProto,
 * which must outlive it and stay unchanged.
 */
#include "formats/onnx_graph.h"

GraphIndex::GraphIndex(const onnx::GraphProto& graph) {
    for (const onnx::NodeProto& node : graph.node())
        for (const std::string& out : node.output()) producers[out] = &node;
    for (const onnx::TensorProto& t : graph.initializer()) initializers.emplace(t.name(), &t);
}

const onnx::NodeProto* GraphIndex::Take(const std::string& value, const char* op) {
    const auto found = producers.find(value);
    if (found == producers.end()) return nullptr;
    const onnx::NodeProto* node = found->second;
    // The insert comes last, so a node refused for its operator, domain or output count is not
    // marked as used.
    if (node->op_type() != op || (!node->domain().empty() && node->domain() != "ai.onnx") || node->output_size() != 1 ||
        !used.insert(node).second)
        return nullptr;
    return node;
}

const onnx::NodeProto* GraphIndex::Producer(const std::string& value, const char* op) const {
    const auto found = producers.find(value);
    return found != producers.end() && found->second->op_type() == op ? found->second : nullptr;
}

const onnx::TensorProto* GraphIndex::Initializer(const std::string& name) const {
    // A name shared by two initializers is ambiguous and counts as none; the multimap keeps both
    // so that this shows.
    if (initializers.count(name) != 1) return nullptr;
    return initializers.find(name)->second;
}

std::string GraphIndex::OperatorOf(const std::string& value) const {
    const auto found = producers.find(value);
    return found == producers.end() ? "" : found->second->op_type();
}

const onnx::AttributeProto* FindAttribute(const onnx::NodeProto& node, const char* name) {
    for (const onnx::AttributeProto& a : node.attribute())
        if (a.name() == name) return &a;
    return nullptr;
}

bool OnlyAttributes(const onnx::NodeProto& node, const std::set<std::string>& allowed) {
    std::set<std::string> seen;
    for (const onnx::AttributeProto& a : node.attribute())
        if (!allowed.count(a.name()) || !seen.insert(a.name()).second) return false;
    return true;
}

bool IntAttributeIn(const onnx::NodeProto& node, const char* name, std::optional<int64_t> byDefault,
                    const std::set<int64_t>& accepted) {
    const onnx::AttributeProto* a = FindAttribute(node, name);
    // An absent attribute stands for byDefault, which must itself be accepted; without a default
    // the attribute is required.
    if (!a) return byDefault && accepted.count(*byDefault);
    return a->type() == onnx::AttributeProto_AttributeType_INT && accepted.count(a->i());
}

bool FloatAttributeIsOne(const onnx::NodeProto& node, const char* name) {
    const onnx::AttributeProto* a = FindAttribute(node, name);
    // Absent passes as 1, which suits attributes with that default, such as Gemm's alpha and beta.
    return !a || (a->type() == onnx::AttributeProto_AttributeType_FLOAT && a->f() == 1.0f);
}

bool TakeInt64s(GraphIndex& index, const std::string& name, std::vector<int64_t>& values) {
    const onnx::TensorProto* t = index.Initializer(name);
    if (!t) {
        // The Constant is claimed before its contents are checked, so it stays used even when
        // false is returned.
        const onnx::NodeProto* constant = index.Take(name, "Constant");
        const onnx::AttributeProto* value = constant ? FindAttribute(*constant, "value") : nullptr;
        if (!value || constant->attribute_size() != 1 || value->type() != onnx::AttributeProto_AttributeType_TENSOR)
            return false;
        t = &value->t();
    }
    constexpr int kMost = 8;
    if (t->data_type() != onnx::TensorProto_DataType_INT64) return false;
    if (t->has_raw_data()) {
        const std::string& raw = t->raw_data();
        if (raw.size() % 8 != 0 || raw.size() > 8 * kMost) return false;
        values.assign(raw.size() / 8, 0);
        // Raw data is little-endian: bytes 5, 1 and six zeros give 5 + (1 << 8) = 261. The uint8_t
        // cast keeps a byte above 127 from spreading its sign into the higher bits.
        for (size_t k = 0; k < values.size(); ++k)
            for (int b = 0; b < 8; ++b)
                values[k] |=
                    static_cast<int64_t>(static_cast<uint64_t>(static_cast<uint8_t>(raw[8 * k + b])) << (8 * b));
        return true;
    }
    if (t->int64_data_size() > kMost) return false;
    values.assign(t->int64_data().begin(), t->int64_data().end());
    return true;
}

std::string Shortened(std::string_view text) {
    // A text of 200 bytes stays whole; one of 201 becomes its first 200 and three dots.
    constexpr size_t kLongest = 200;
    return std::string(text.substr(0, kLongest)) + (text.size() > kLongest ? "..." : "");
}
