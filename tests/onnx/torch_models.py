#!/usr/bin/python3
"""Writes, with PyTorch's own exporter, the models a PyTorch user makes of a
network the studio exported: the same parameters in PyTorch's modules
(nn.Embedding with the studio's table, nn.Linear with and without bias),
exported by torch.onnx.export as PyTorch writes them.

usage: torch_models.py STUDIO_MODEL OUT_DIR
  STUDIO_MODEL  a model of a window of token ids that `export` wrote, with
                one hidden layer: its table "embedding", its parameters
                "layer1.weight", "layer1.bias", "layer2.weight", "layer2.bias"
  OUT_DIR       receives one model per form, named after it (see FORMS)
Exit status 3 when PyTorch is not installed.
"""
import os
import sys

try:
    import torch
    from torch import nn
except ImportError:
    print("torch_models.py: PyTorch is not installed (Debian's python3-torch)", file=sys.stderr)
    sys.exit(3)
import onnx
from onnx import numpy_helper


class Network(nn.Module):
    """Embedding (or none: the input layer's values), the rows in a row,
    one hidden tanh layer, then the end the form asks for."""

    def __init__(self, table, parameters, flatten, hidden_bias, end):
        super().__init__()
        self.embedding = None if table is None else nn.Embedding.from_pretrained(torch.tensor(table))
        self.flatten = flatten
        self.width = int(parameters[0][0].shape[1])  # the window's values, a constant of the graph
        (w1, b1), (w2, b2) = parameters
        self.hidden = nn.Linear(w1.shape[1], w1.shape[0], bias=hidden_bias)
        self.output = nn.Linear(w2.shape[1], w2.shape[0])
        with torch.no_grad():
            self.hidden.weight.copy_(torch.tensor(w1))
            if hidden_bias:
                self.hidden.bias.copy_(torch.tensor(b1))
            self.output.weight.copy_(torch.tensor(w2))
            self.output.bias.copy_(torch.tensor(b2))
        self.end = end

    def forward(self, x):
        if self.embedding is not None:
            x = self.embedding(x)
            if self.flatten == "flatten":
                x = torch.flatten(x, 1)
            elif self.flatten == "reshape":
                x = x.reshape(-1, self.width)
            else:
                x = x.view(x.size(0), -1)
        scores = self.output(torch.tanh(self.hidden(x)))
        if self.end == "softmax":
            return torch.softmax(scores, dim=1)
        if self.end == "log_softmax":
            return torch.log_softmax(scores, dim=1)
        return scores


# name: (reads token ids, how the rows become one, the hidden layer's bias, the end)
FORMS = {
    "flatten": (True, "flatten", True, "softmax"),
    "reshape": (True, "reshape", True, "softmax"),
    "view": (True, "view", True, "softmax"),
    "flatten_no_bias": (True, "flatten", False, "softmax"),
    "values_no_bias": (False, None, False, "softmax"),
    "log_softmax": (True, "flatten", True, "log_softmax"),
    "scores": (True, "flatten", True, "scores"),
}


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    studio, out = onnx.load(sys.argv[1]), sys.argv[2]
    tensors = {t.name: numpy_helper.to_array(t) for t in studio.graph.initializer}
    table = tensors["embedding"]
    context = int({p.key: p.value for p in studio.metadata_props}["ondari.context_length"])
    parameters = [(tensors[f"layer{i}.weight"], tensors[f"layer{i}.bias"]) for i in (1, 2)]
    for name, (tokens, flatten, hidden_bias, end) in FORMS.items():
        network = Network(table if tokens else None, parameters, flatten, hidden_bias, end).eval()
        example = (torch.zeros(1, context, dtype=torch.long) if tokens
                   else torch.zeros(1, parameters[0][0].shape[1]))
        torch.onnx.export(network, example, os.path.join(out, name + ".onnx"), opset_version=13,
                          input_names=["tokens" if tokens else "x"], output_names=["probabilities"],
                          dynamic_axes={"tokens" if tokens else "x": {0: "N"}, "probabilities": {0: "N"}})
    return 0


if __name__ == "__main__":
    sys.exit(main())
