#!/usr/bin/python3
"""Checks an ONNX model with onnx's own checker and strict shape inference,
then runs it in numpy, node by node, and compares its output with the
probabilities our engine computed for the same inputs.

The evaluation reads only the ONNX file and follows the operators' meaning in
the ONNX standard, so it knows nothing of the code that wrote the model.

usage: evaluate_onnx.py MODEL DIR WINDOW...
  DIR/WINDOW.NAME.f32       the values of the graph input NAME (float32)
  DIR/WINDOW.expected.f64   the engine's probabilities for them (float64)
Both little-endian. Prints one line per window; exit status 1 on a mismatch.
"""
import os
import sys

import numpy as np
import onnx
from onnx import helper, numpy_helper

# The engine sums tens of thousands of float32 products on the GPU; the
# evaluation here runs in float64.
RTOL, ATOL = 1e-4, 1e-7


def gemm(inputs, attrs):
    a, b = inputs[0], inputs[1]
    if attrs.get("transA", 0):
        a = a.T
    if attrs.get("transB", 0):
        b = b.T
    y = attrs.get("alpha", 1.0) * (a @ b)
    if len(inputs) > 2:
        y = y + attrs.get("beta", 1.0) * inputs[2]
    return y


def softmax(inputs, attrs):
    # Operator set 13 and later: along one axis, -1 by default.
    x = inputs[0]
    axis = attrs.get("axis", -1)
    e = np.exp(x - x.max(axis=axis, keepdims=True))
    return e / e.sum(axis=axis, keepdims=True)


OPERATORS = {
    "Gemm": gemm,
    "Concat": lambda inputs, attrs: np.concatenate(inputs, axis=attrs["axis"]),
    "Tanh": lambda inputs, attrs: np.tanh(inputs[0]),
    "Relu": lambda inputs, attrs: np.maximum(inputs[0], 0.0),
    "Sigmoid": lambda inputs, attrs: 1.0 / (1.0 + np.exp(-inputs[0])),
    "Identity": lambda inputs, attrs: inputs[0],
    "Softmax": softmax,
}


def declared_shape(value):
    return [d.dim_value if d.HasField("dim_value") else d.dim_param for d in value.type.tensor_type.shape.dim]


def run(model, feeds):
    values = {t.name: numpy_helper.to_array(t).astype(np.float64) for t in model.graph.initializer}
    values.update(feeds)
    for node in model.graph.node:
        if node.domain not in ("", "ai.onnx") or node.op_type not in OPERATORS:
            raise ValueError(f"unexpected operator {node.domain}:{node.op_type}")
        attrs = {a.name: helper.get_attribute_value(a) for a in node.attribute}
        (output,) = node.output
        values[output] = OPERATORS[node.op_type]([values[name] for name in node.input], attrs)
    return {out.name: values[out.name] for out in model.graph.output}


def main():
    if len(sys.argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    path, directory, windows = sys.argv[1], sys.argv[2], sys.argv[3:]
    onnx.checker.check_model(path, full_check=True)
    model = onnx.load(path)
    opsets = [o.version for o in model.opset_import if o.domain in ("", "ai.onnx")]
    if opsets != [13]:
        print(f"evaluate_onnx: operator sets {opsets}, the evaluation follows 13", file=sys.stderr)
        return 1
    failed = False
    for window in windows:
        feeds = {}
        for value in model.graph.input:
            data = np.fromfile(os.path.join(directory, f"{window}.{value.name}.f32"), dtype="<f4")
            feeds[value.name] = data.astype(np.float64).reshape(declared_shape(value))
        expected = np.fromfile(os.path.join(directory, f"{window}.expected.f64"), dtype="<f8")
        outputs = run(model, feeds)
        if list(outputs) != ["probabilities"] or declared_shape(model.graph.output[0]) != [1, expected.size]:
            print(f"evaluate_onnx: the outputs are {list(outputs)}, not probabilities [1, {expected.size}]",
                  file=sys.stderr)
            return 1
        ours = outputs["probabilities"].reshape(-1)
        worst = np.abs(ours - expected).max()
        close = np.allclose(ours, expected, rtol=RTOL, atol=ATOL)
        print(f"{window}: largest difference {worst:.3g} over {expected.size} probabilities"
              f"{'' if close else ' (beyond the tolerance)'}")
        failed |= not close
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
