/*
 * Recognises the part of an ONNX graph that looks up each window's ids in a table and lays their
 * embeddings end to end as one row. It walks backwards from the result: a Flatten or Reshape, then
 * the Gather that reads the table. Nodes with other inputs or attributes than those expected are
 * refused. The problem functions return "" on a match and otherwise a text saying what differs.
 */
#include "formats/onnx_flattened_window.h"

#include <vector>

namespace {

// Unsqueeze(Gather(Shape(rows), 0), [0]): the first dimension of `rows`.
bool IsBatchSizeOf(GraphIndex& index, const std::string& value, const std::string& rows) {
    std::vector<int64_t> axes, at;
    const onnx::NodeProto* unsqueeze = index.Take(value, "Unsqueeze");
    if (!unsqueeze || unsqueeze->input_size() != 2 || unsqueeze->attribute_size() != 0 ||
        !TakeInt64s(index, unsqueeze->input(1), axes) || axes != std::vector<int64_t>{0})
        return false;
    const onnx::NodeProto* pick = index.Take(unsqueeze->input(0), "Gather");
    if (!pick || pick->input_size() != 2 || !OnlyAttributes(*pick, {"axis"}) ||
        !IntAttributeIn(*pick, "axis", 0, {0}) || !TakeInt64s(index, pick->input(1), at) ||
        at != std::vector<int64_t>{0})
        return false;
    const onnx::NodeProto* shape = index.Take(pick->input(0), "Shape");
    // The Shape must read the very tensor being reshaped; the batch size of another one would not
    // prove that the windows stay apart.
    return shape && shape->input_size() == 1 && shape->attribute_size() == 0 && shape->input(0) == rows;
}

// [0 or -1, size] or [0, -1] as a constant, or the first dimension of
// `rows` then -1 or size.
bool IsRowShape(GraphIndex& index, const std::string& shape, const std::string& rows, int64_t size) {
    std::vector<int64_t> dims;
    // In a Reshape, 0 copies the input's dimension and -1 is inferred, at most once. For a size of
    // 128, [0, 128], [-1, 128] and [0, -1] match, while [-1, -1] does not.
    if (TakeInt64s(index, shape, dims))
        return dims.size() == 2 &&
               (((dims[0] == 0 || dims[0] == -1) && dims[1] == size) || (dims[0] == 0 && dims[1] == -1));
    const onnx::NodeProto* concat = index.Take(shape, "Concat");
    // ONNX gives Concat's axis no default, unlike Gather's, hence the nullopt.
    if (!concat || concat->input_size() != 2 || !OnlyAttributes(*concat, {"axis"}) ||
        !IntAttributeIn(*concat, "axis", std::nullopt, {0}))
        return false;
    std::vector<int64_t> rest;
    return TakeInt64s(index, concat->input(1), rest) && rest.size() == 1 && (rest[0] == -1 || rest[0] == size) &&
           IsBatchSizeOf(index, concat->input(0), rows);
}

// The embeddings that `value` makes one row of each window: "" with their name, or what differs.
std::string RowsProblem(GraphIndex& index, const std::string& value, int64_t size, std::string& rows) {
    if (const onnx::NodeProto* flatten = index.Take(value, "Flatten")) {
        // Flatten's axis is 1 when absent, which turns [32, 8, 16] into [32, 128]: the first
        // dimension stays and the rest are joined.
        if (flatten->input_size() != 1 || !OnlyAttributes(*flatten, {"axis"}) ||
            !IntAttributeIn(*flatten, "axis", 1, {1}))
            return "its Flatten does not keep the windows apart (axis 1)";
        rows = flatten->input(0);
        return "";
    }
    if (const onnx::NodeProto* reshape = index.Take(value, "Reshape")) {
        // With allowzero at 1 a 0 would mean an empty dimension instead of a copied one, and
        // IsRowShape's reading of 0 would be wrong.
        if (reshape->input_size() != 2 || !OnlyAttributes(*reshape, {"allowzero"}) ||
            !IntAttributeIn(*reshape, "allowzero", 0, {0}) ||
            !IsRowShape(index, reshape->input(1), reshape->input(0), size))
            return "its Reshape does not make one row of each window";
        rows = reshape->input(0);
        return "";
    }
    const std::string op = index.OperatorOf(value);
    return "it is computed by " + (op.empty() ? std::string("no node") : op) +
           ", not by a Flatten or Reshape of the ids' embeddings";
}

}  // namespace

// `size` is the length expected of a window's row. `table` is set only when "" is returned, so a
// caller must look at the result first.
std::string FlattenedWindowProblem(GraphIndex& index, const std::string& value, const std::string& tokens, int64_t size,
                                   std::string& table) {
    std::string rows;
    const std::string problem = RowsProblem(index, value, size, rows);
    if (!problem.empty()) return problem;
    const onnx::NodeProto* gather = index.Take(rows, "Gather");
    // The second input holds the indices, which must be `tokens` itself, not something computed
    // from it.
    if (!gather || gather->input_size() != 2 || gather->input(1) != tokens)
        return "\"" + Shortened(rows) + "\" is not the Gather of the rows of \"" + Shortened(tokens) +
               "\" from a table";
    if (!OnlyAttributes(*gather, {"axis"}) || !IntAttributeIn(*gather, "axis", 0, {0}))
        return "its Gather does not take rows of the table (axis 0)";
    table = gather->input(0);
    return "";
}
