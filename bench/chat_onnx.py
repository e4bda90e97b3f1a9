#!/usr/bin/python3
"""Chats with a model that File > "Export ONNX" or `ondari-bench export` wrote,
with numpy alone: no ONNX runtime. The model is read with python3-onnx's
message classes and its graph run node by node, in 32-bit floats as the
engine computes; each line is tokenised with the model's own vocabulary by
the longest match, as the studio does, and the reply generated greedily
until the end marker.

usage: bench/chat_onnx.py MODEL [--ids] [--max-tokens N]
  reads one line a turn from standard input and prints the reply;
  --ids         prints the reply's token ids instead of its text
  --max-tokens  the most tokens a reply takes (the studio's 128 by default)
needs: Debian's python3-onnx and python3-numpy
"""
import argparse
import json
import sys

import numpy as np
import onnx
from onnx import helper, mapping, numpy_helper


def _slice(x, starts, ends, axes=None, steps=None):
    index = [slice(None)] * x.ndim
    axes = range(len(starts)) if axes is None else axes
    steps = [1] * len(starts) if steps is None else steps
    for start, end, axis, step in zip(starts, ends, axes, steps):
        index[int(axis)] = slice(int(start), int(end), int(step))
    return x[tuple(index)]


def _pad(x, pads, value=None):
    half = len(pads) // 2
    widths = [(int(pads[k]), int(pads[k + half])) for k in range(half)]
    return np.pad(x, widths, constant_values=0 if value is None else value)


def _gemm(a, b, c=None, alpha=1.0, beta=1.0, transA=0, transB=0):
    a = a.T if transA else a
    b = b.T if transB else b
    y = alpha * (a @ b)
    return y if c is None else y + beta * c


def _softmax(x, axis=-1):
    e = np.exp(x - x.max(axis=axis, keepdims=True))
    return e / e.sum(axis=axis, keepdims=True)


def _reshape(x, shape):
    # 0 keeps the input's size along that axis (allowzero is 0).
    shape = [x.shape[k] if d == 0 else int(d) for k, d in enumerate(shape)]
    return x.reshape(shape)


def _cast(x, to):
    return x.astype(mapping.TENSOR_TYPE_TO_NP_TYPE[to])


# The operators of the graphs that the export writes, as operator set 13
# defines them; (inputs, attributes) -> output.
OPERATORS = {
    "Add": lambda i, a: i[0] + i[1],
    "Cast": lambda i, a: _cast(i[0], a["to"]),
    "Concat": lambda i, a: np.concatenate(i, axis=a["axis"]),
    "Equal": lambda i, a: i[0] == i[1],
    "Gather": lambda i, a: np.take(i[0], i[1], axis=a.get("axis", 0)),
    "GatherElements": lambda i, a: np.take_along_axis(i[0], i[1], axis=a.get("axis", 0)),
    "Gemm": lambda i, a: _gemm(*i, **a),
    "Max": lambda i, a: np.maximum(i[0], i[1]),
    "MatMul": lambda i, a: i[0] @ i[1],
    "Not": lambda i, a: np.logical_not(i[0]),
    "Pad": lambda i, a: _pad(*i),
    "ReduceSum": lambda i, a: np.sum(i[0], axis=tuple(int(k) for k in i[1]), keepdims=bool(a.get("keepdims", 1))),
    "Reshape": lambda i, a: _reshape(*i),
    "Slice": lambda i, a: _slice(*i),
    "Softmax": lambda i, a: _softmax(i[0], a.get("axis", -1)),
    "Sub": lambda i, a: i[0] - i[1],
    "Tanh": lambda i, a: np.tanh(i[0]),
    "Relu": lambda i, a: np.maximum(i[0], 0),
    "Sigmoid": lambda i, a: 1 / (1 + np.exp(-i[0])),
    "Identity": lambda i, a: i[0],
}


class Model:
    def __init__(self, path):
        model = onnx.load(path)
        self.graph = model.graph
        unknown = sorted({n.op_type for n in self.graph.node if n.op_type not in OPERATORS})
        if unknown:
            raise SystemExit(f"chat_onnx.py: {path}: this runner does not know the operators {', '.join(unknown)}")
        self.initializers = {t.name: numpy_helper.to_array(t) for t in self.graph.initializer}
        self.metadata = {p.key: p.value for p in model.metadata_props}
        if [i.name for i in self.graph.input] != ["tokens"]:
            raise SystemExit(f"chat_onnx.py: {path}: the model does not read token ids (export it with --inputs tokens)")
        self.nodes = [(n.op_type, list(n.input), n.output[0],
                       {a.name: helper.get_attribute_value(a) for a in n.attribute}) for n in self.graph.node]

    def run(self, tokens):
        values = dict(self.initializers)
        values["tokens"] = tokens
        for op, inputs, output, attributes in self.nodes:
            values[output] = OPERATORS[op]([values[name] for name in inputs if name], attributes)
        return values[self.graph.output[0].name]


class Vocabulary:
    """The studio's tokenizer: at each byte the longest entry that starts
    there, or the byte is skipped."""

    def __init__(self, entries):
        self.entries = entries
        self.ids = {}
        for id, entry in enumerate(entries):
            key = entry.encode("utf-8")
            if key and key not in self.ids:
                self.ids[key] = id
        self.longest = max((len(k) for k in self.ids), default=0)

    def tokens(self, text):
        data = text.encode("utf-8")
        ids, pos = [], 0
        while pos < len(data):
            for length in range(min(self.longest, len(data) - pos), 0, -1):
                id = self.ids.get(data[pos:pos + length])
                if id is not None:
                    ids.append(id)
                    pos += length
                    break
            else:
                pos += 1
        return ids


class Chat:
    def __init__(self, model):
        self.model = model
        self.vocabulary = Vocabulary(json.loads(model.metadata["ondari.vocabulary"]))
        self.context_length = int(model.metadata["ondari.context_length"])
        self.padding_id = int(model.metadata["ondari.padding_id"])
        self.end_id = int(model.metadata.get("ondari.end_id", "0"))

    def window(self, context):
        """The newest ids from the first slot on, the padding id after them."""
        window = np.full((1, self.context_length), self.padding_id, dtype=np.int64)
        newest = context[-self.context_length:]
        window[0, :len(newest)] = newest
        return window

    def reply(self, line, max_tokens):
        """As the studio replies: an id without a word (the end marker, an
        output past the vocabulary) ends the reply."""
        context = self.vocabulary.tokens(line)
        ids = []
        for _ in range(max_tokens):
            id = int(np.argmax(self.model.run(self.window(context))[0]))
            if id == self.end_id or id >= len(self.vocabulary.entries) or not self.vocabulary.entries[id]:
                break
            ids.append(id)
            context.append(id)
        return ids


def main():
    parser = argparse.ArgumentParser(description="Chats with an exported Ondari model in numpy.")
    parser.add_argument("model")
    parser.add_argument("--ids", action="store_true", help="print the reply's token ids instead of its text")
    parser.add_argument("--max-tokens", type=int, default=128, help="the most tokens a reply takes")
    args = parser.parse_args()
    if args.max_tokens < 0:
        parser.error("--max-tokens is 0 or more")
    chat = Chat(Model(args.model))
    for line in sys.stdin:
        ids = chat.reply(line.rstrip("\n"), args.max_tokens)
        print(" ".join(map(str, ids)) if args.ids else "".join(chat.vocabulary.entries[id] for id in ids), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
