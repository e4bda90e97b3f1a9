#pragma once
// An input layer that reads the whole window of token ids, as it stands, as
// any program that flattens the ids' embeddings writes it: this program,
// and PyTorch's nn.Embedding followed by torch.flatten(x, 1),
// x.reshape(-1, size) or x.view(x.size(0), -1).

#include <cstdint>
#include <string>

#include "formats/onnx_graph.h"

// "" when `value` is the Gather of the rows of `tokens` from a table (axis
// 0), made one row of `size` values per window by Flatten (axis 1) or
// Reshape; `table` then names the table's initializer, which the caller
// checks. Otherwise what differs. The nodes are counted as used.
std::string FlattenedWindowProblem(GraphIndex& index, const std::string& value, const std::string& tokens, int64_t size,
                                   std::string& table);
