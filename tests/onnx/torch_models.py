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


# A hidden layer's activation as a PyTorch user writes it.
ACTIVATIONS = {
    "tanh": torch.tanh,
    "relu": nn.ReLU(),
    "sigmoid": torch.sigmoid,
    "identity": nn.Identity(),
    "none": lambda x: x,
}


class Network(nn.Module):
    """Embedding (or none: the input layer's values), the rows in a row,
    one hidden layer with its activation, then the end the form asks for."""

    def __init__(self, table, parameters, flatten, hidden_bias, end, activation):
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
        self.activation = ACTIVATIONS[activation]

    def forward(self, x):
        if self.embedding is not None:
            x = self.embedding(x)
            if self.flatten == "flatten":
                x = torch.flatten(x, 1)
            elif self.flatten == "reshape":
                x = x.reshape(-1, self.width)
            else:
                x = x.view(x.size(0), -1)
        scores = self.output(self.activation(self.hidden(x)))
        if self.end == "softmax":
            return torch.softmax(scores, dim=1)
        if self.end == "log_softmax":
            return torch.log_softmax(scores, dim=1)
        return scores


# name: (reads token ids, how the rows become one, the hidden layer's bias, the end, its activation)
FORMS = {
    "flatten": (True, "flatten", True, "softmax", "tanh"),
    "reshape": (True, "reshape", True, "softmax", "tanh"),
    "view": (True, "view", True, "softmax", "tanh"),
    "flatten_no_bias": (True, "flatten", False, "softmax", "tanh"),
    "values_no_bias": (False, None, False, "softmax", "tanh"),
    "log_softmax": (True, "flatten", True, "log_softmax", "tanh"),
    "scores": (True, "flatten", True, "scores", "tanh"),
    "relu": (True, "flatten", True, "softmax", "relu"),
    "sigmoid": (True, "flatten", True, "softmax", "sigmoid"),
    "identity": (True, "flatten", True, "softmax", "identity"),
    "linear": (True, "flatten", True, "softmax", "none"),
}


def sequential(parameters):
    """The plainest form: nn.Sequential of nn.Linear, nn.ReLU, nn.Linear and
    nn.Softmax, reading the input layer's values."""
    (w1, b1), (w2, b2) = parameters
    network = nn.Sequential(nn.Linear(w1.shape[1], w1.shape[0]), nn.ReLU(), nn.Linear(w2.shape[1], w2.shape[0]),
                            nn.Softmax(dim=1))
    with torch.no_grad():
        for layer, (w, b) in zip((network[0], network[2]), parameters):
            layer.weight.copy_(torch.tensor(w))
            layer.bias.copy_(torch.tensor(b))
    return network


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    studio, out = onnx.load(sys.argv[1]), sys.argv[2]
    tensors = {t.name: numpy_helper.to_array(t) for t in studio.graph.initializer}
    table = tensors["embedding"]
    context = int({p.key: p.value for p in studio.metadata_props}["ondari.context_length"])
    parameters = [(tensors[f"layer{i}.weight"], tensors[f"layer{i}.bias"]) for i in (1, 2)]
    forms = {name: (Network(table if tokens else None, parameters, flatten, hidden_bias, end, activation), tokens)
             for name, (tokens, flatten, hidden_bias, end, activation) in FORMS.items()}
    forms["sequential_relu"] = (sequential(parameters), False)
    for name, (network, tokens) in forms.items():
        example = (torch.zeros(1, context, dtype=torch.long) if tokens
                   else torch.zeros(1, parameters[0][0].shape[1]))
        torch.onnx.export(network.eval(), example, os.path.join(out, name + ".onnx"), opset_version=13,
                          input_names=["tokens" if tokens else "x"], output_names=["probabilities"],
                          dynamic_axes={"tokens" if tokens else "x": {0: "N"}, "probabilities": {0: "N"}})
    return 0


if __name__ == "__main__":
    sys.exit(main())
