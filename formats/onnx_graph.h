#pragma once
// Reading an ONNX graph as import does: the node that computes each value,
// with each node counted once it is used, so that a graph that computes more
// than the network shows; a node's attributes; constants.

#include <onnx/onnx_pb.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// The graph's nodes and initializers by the names they define.
class GraphIndex {
public:
    explicit GraphIndex(const onnx::GraphProto& graph);

    // The node that computes `value`, counted as used; null when there is none
    // or when another layer's part of the graph already used it.
    const onnx::NodeProto* Take(const std::string& value, const char* op);
    // The node of `op` that computes `value`, or null, not counted as used.
    const onnx::NodeProto* Producer(const std::string& value, const char* op) const;
    const onnx::TensorProto* Initializer(const std::string& name) const;
    // The operator that computes `value`, or "" for none.
    std::string OperatorOf(const std::string& value) const;
    size_t UsedNodes() const { return used.size(); }

private:
    std::map<std::string, const onnx::NodeProto*> producers;
    std::multimap<std::string, const onnx::TensorProto*> initializers;
    std::set<const onnx::NodeProto*> used;
};

const onnx::AttributeProto* FindAttribute(const onnx::NodeProto& node, const char* name);
// Every attribute is one of `allowed`, each appearing once.
bool OnlyAttributes(const onnx::NodeProto& node, const std::set<std::string>& allowed);
bool IntAttributeIn(const onnx::NodeProto& node, const char* name, std::optional<int64_t> byDefault,
                    const std::set<int64_t>& accepted);
bool FloatAttributeIsOne(const onnx::NodeProto& node, const char* name);

// The values of an int64 initializer or of a Constant node (counted as
// used), when it holds a few; false otherwise.
bool TakeInt64s(GraphIndex& index, const std::string& name, std::vector<int64_t>& values);

// A text of the model in a message, cut short where a hostile one is long.
std::string Shortened(std::string_view text);
