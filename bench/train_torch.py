#!/usr/bin/python3
"""Trains a network exported by Ondari Studio in PyTorch, on whatever device
PyTorch has, and writes the trained network as an ONNX model that
`ondari-bench import` turns back into a weights file for "Load Weights".

It trains exactly as the studio's START does: the same steps in the same
order (one per reply word and the end marker, the context growing word by
word), the same input windows, and our compute shader's arithmetic, one step
at a time:
  forward   each hidden layer's activation (tanh unless the model names
            relu, sigmoid or linear), softmax output layer
  error     output error = probability - target (one-hot)
  backward  the error sent back through W and each source's activation's
            derivative at its values (tanh' = 1 - x^2); a layer read
            by several layers keeps the error of its reader with the lowest
            index, as the shader does (it overwrites, it does not add)
  update    plain SGD on weights and biases with the learning rate
The loss shown is the studio's: the mean squared error of the output.

The steps come from `ondari-bench windows` (run by this script on --dataset,
or made beforehand with --windows): the studio's own tokenizer and context
windows give the token ids, in the vocabulary the model records, and every
step's input is checked against the studio's by its checksum before training
starts.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
import zlib

# As in bench/peer_torch.py: idle OpenMP threads sleep, leaving the cores to
# the BLAS threads.
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")

import numpy as np  # noqa: E402
import onnx  # noqa: E402
import torch  # noqa: E402
from onnx import numpy_helper  # noqa: E402

REPO = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUTPUT_NAME = "probabilities"
STUDIO_LR = np.float32(0.01)  # the Training tab's start-up learning rate
BUILT_IN_ENTRIES = 263  # the built-in vocabulary's entries (Ondari/token/token.h)


class Refusal(Exception):
    pass


# A hidden layer's activation, by the name the metadata gives it, and its
# derivative at the values it gave, as the shader computes them.
ACTIVATIONS = {
    "tanh": (torch.tanh, lambda y: 1.0 - y * y),
    "relu": (torch.relu, lambda y: (y > 0).to(y.dtype)),
    "sigmoid": (torch.sigmoid, lambda y: y * (1.0 - y)),
    "linear": (lambda z: z, torch.ones_like),
}


# ---- the model ----

def parse_ints(text):
    return [int(v) for v in text.split(",")] if text else []


def layer_list(model):
    """The layer list from the metadata that the studio's export writes."""
    meta = {p.key: p.value for p in model.metadata_props}
    if meta.get("ondari.format") not in ("1", "2") or "ondari.layers" not in meta:
        raise Refusal("the model's metadata holds no Ondari layer list of format 1 or 2 "
                      "(was it exported by Ondari Studio?)")
    layers = []
    for line in meta["ondari.layers"].splitlines():
        fields = dict(token.split("=", 1) for token in line.split())
        activation = fields.get("activation", "tanh")
        if activation not in ACTIVATIONS:
            raise Refusal(f"the model's layer {len(layers)} applies {activation}, which this script does not know")
        layers.append({"size": int(fields["size"]), "sources": parse_ints(fields["sources"]),
                       "branch": int(fields["branch"]), "activation": activation})
    return layers


def vocabulary_stamp(model):
    """The model's vocabulary as a weights file records it: its entries and the
    CRC-32 of its added words, each followed by a line feed. A model of the
    studio records its vocabulary when words were added to the built-in one."""
    meta = {p.key: p.value for p in model.metadata_props}
    if "ondari.vocabulary" not in meta:
        return BUILT_IN_ENTRIES, 0
    try:
        entries = json.loads(meta["ondari.vocabulary"])
    except ValueError:
        entries = None
    if not isinstance(entries, list) or not all(isinstance(e, str) for e in entries) \
            or len(entries) < BUILT_IN_ENTRIES:
        raise Refusal("the model's vocabulary record is not a JSON array of its entries")
    added = b"".join(word.encode("utf-8") + b"\n" for word in entries[BUILT_IN_ENTRIES:])
    return len(entries), zlib.crc32(added)


def value_name(layers, i):
    return OUTPUT_NAME if i == len(layers) - 1 else f"layer{i}"


def parameter_names(model, layers):
    """For each layer with sources, the names of its Gemm's weight and bias."""
    producers = {out: node for node in model.graph.node for out in node.output}
    names = {}
    for i, layer in enumerate(layers):
        if not layer["sources"]:
            continue
        node = producers.get(value_name(layers, i))
        # A linear layer's value is its Gemm's.
        gemm = node if node is not None and node.op_type == "Gemm" else \
            producers.get(node.input[0]) if node is not None else None
        if gemm is None or gemm.op_type != "Gemm":
            raise Refusal(f"layer {i} is not computed by a Gemm and an activation, as the export writes it")
        names[i] = (gemm.input[1], gemm.input[2])
    return names


# ---- the steps ----

class Windows:
    """What `ondari-bench windows` wrote."""

    def __init__(self, directory):
        with open(os.path.join(directory, "header.txt"), encoding="utf-8") as f:
            lines = f.read().splitlines()
        if lines[0] != "ondari training windows 1":
            raise Refusal(f"{directory} holds no training windows of ondari-bench")
        header = dict(line.split(": ", 1) for line in lines[1:])
        if header["byte_order"] != "little":
            raise Refusal("the windows are not little-endian")
        self.context_length = int(header["context_length"])
        rows, self.width = (int(v) for v in header["embedding"].split())
        self.input_layers = {int(k): int(b) for k, b in (p.split(":") for p in header["input_layers"].split())}
        if "vocabulary" not in header:
            raise Refusal(f"{directory} does not say which vocabulary its windows are of: make them again")
        entries, checksum = header["vocabulary"].split()
        self.vocabulary = int(entries), int(checksum, 16)
        table = np.fromfile(os.path.join(directory, "embedding.f64"), dtype="<f8")
        if table.size != rows * self.width:
            raise Refusal("embedding.f64 does not hold the table the header names")
        # One extra zero row stands for the zero slots and for ids outside the table.
        self.table = torch.cat([torch.from_numpy(table.reshape(rows, self.width)).float(),
                                torch.zeros(1, self.width)])
        self.steps = []
        with open(os.path.join(directory, "steps.txt"), encoding="utf-8") as f:
            for line in f:
                sample, target, crc, *context = line.split()
                self.steps.append((int(target), int(crc, 16), [int(v) for v in context]))
        if len(self.steps) != int(header["steps"]):
            raise Refusal("steps.txt does not hold as many steps as the header says")

    def window_ids(self, context, branch):
        """PrepInput's window of one input layer: the ids it takes, then zero slots."""
        zero = self.table.shape[0] - 1
        c = self.context_length
        length = c if branch == -1 else c // 2
        shift = c // 2 if branch == 1 else 0
        first = max(0, len(context) - c + shift)
        ids = [i if 0 <= i < zero else zero for i in context[first:first + length]]
        return ids + [zero] * (length - len(ids))

    def step_ids(self):
        """Per step, the id window of each input layer, in index order."""
        return [[torch.tensor(self.window_ids(context, self.input_layers[i])) for i in sorted(self.input_layers)]
                for _, _, context in self.steps]

    def check_inputs(self, step_ids):
        for k, ((_, crc, _), ids) in enumerate(zip(self.steps, step_ids)):
            values = torch.cat([self.table[layer_ids].reshape(-1) for layer_ids in ids])
            if zlib.crc32(values.numpy().astype("<f4").tobytes()) != crc:
                raise Refusal(f"step {k}: the input values differ from the studio's")


def make_windows(args):
    """Runs `ondari-bench windows` on the dataset, or takes the prepared ones."""
    if args.windows:
        return Windows(args.windows)
    if not os.path.exists(args.bench):
        raise Refusal(f"{args.bench} does not exist (build it, or give --bench)")
    with tempfile.TemporaryDirectory() as directory:
        command = [args.bench, "windows", "--dataset", args.dataset, "--onnx", args.model, "--out", directory]
        if subprocess.run(command, stdout=subprocess.DEVNULL).returncode != 0:
            raise Refusal(" ".join(command) + " failed")
        return Windows(directory)


# ---- the arithmetic ----

class Network:
    def __init__(self, layers, params, device):
        self.layers = layers
        self.w = {i: torch.from_numpy(w.copy()).to(device) for i, (w, _) in params.items()}
        self.b = {i: torch.from_numpy(b.copy()).to(device) for i, (_, b) in params.items()}
        self.last = len(layers) - 1
        self.order = sorted(self.w)
        # Layers fed by input layers alone: their windows end in zeros, and
        # nothing reads the errors they would send back.
        self.fed_by_inputs = {i for i in self.order if all(not layers[s]["sources"] for s in layers[i]["sources"])}

    def extents(self, slots, width, zero):
        """Per layer fed by input layers alone, where its window's last non-zero
        value can be, given each input layer's id window `slots`: the window
        beyond it is zero padding, which adds nothing to a sum and changes no
        weight, so a step reads and updates that part of the weights only."""
        extents = {}
        for i in self.fed_by_inputs:
            offset, end = 0, 0
            for s in self.layers[i]["sources"]:
                ids = slots[s]
                used = [k for k, v in enumerate(ids) if v != zero]
                if used:
                    end = offset + (used[-1] + 1) * width
                offset += len(ids) * width
            extents[i] = end
        return extents

    def step(self, inputs, target, lr, extents):
        """One training step; returns the mean squared error of its output, as
        a 0-dimensional double tensor."""
        values = dict(inputs)
        windows, weights = {}, {}
        for i in self.order:
            sources = self.layers[i]["sources"]
            x = values[sources[0]] if len(sources) == 1 else torch.cat([values[s] for s in sources])
            w = self.w[i]
            if i in extents:
                x, w = x[:extents[i]], w[:, :extents[i]]
            windows[i], weights[i] = x, w
            z = torch.addmv(self.b[i], w, x)
            values[i] = torch.softmax(z, 0) if i == self.last else ACTIVATIONS[self.layers[i]["activation"]][0](z)
        out = values[self.last]
        errors = {self.last: out - target}
        for i in reversed(self.order):
            # A hidden layer that no layer reads gets no error.
            e = errors.setdefault(i, torch.zeros_like(values[i]))
            if i in self.fed_by_inputs:
                continue
            sent = torch.mv(self.w[i].t(), e)
            offset = 0
            for s in self.layers[i]["sources"]:
                size = self.layers[s]["size"]
                if self.layers[s]["sources"]:
                    slope = ACTIVATIONS[self.layers[s]["activation"]][1]
                    errors[s] = sent[offset:offset + size] * slope(windows[i][offset:offset + size])
                offset += size
        for i in self.order:
            weights[i].addr_(errors[i], windows[i], alpha=-lr)
            self.b[i].add_(errors[i], alpha=-lr)
        return (target - out).double().pow(2).mean()


def train(net, windows, step_ids, args, device):
    """Trains the epochs; each epoch's time is that of its steps alone: the
    ids, the targets and the extents of the windows are made before."""
    table = windows.table.to(device)
    zero = table.shape[0] - 1
    inputs_of = sorted(windows.input_layers)
    out_size = net.layers[net.last]["size"]
    lr = float(args.lr)
    steps = len(windows.steps)
    ids = [[layer_ids.to(device) for layer_ids in step] for step in step_ids]
    targets = torch.zeros(steps, out_size, device=device)
    for k, (target_id, _, _) in enumerate(windows.steps):
        if target_id < out_size:
            targets[k, target_id] = 1.0
    extents = [net.extents({layer: step[n].tolist() for n, layer in enumerate(inputs_of)}, windows.width, zero)
               for step in step_ids]
    inputs = {layer: torch.empty(len(ids[0][n]) if steps else 0, windows.width, device=device)
              for n, layer in enumerate(inputs_of)}
    flat = {layer: values.view(-1) for layer, values in inputs.items()}
    for epoch in range(args.epochs):
        total = torch.zeros((), dtype=torch.float64, device=device)
        start = time.perf_counter()
        for k in range(steps):
            for n, layer in enumerate(inputs_of):
                torch.index_select(table, 0, ids[k][n], out=inputs[layer])
            total += net.step(flat, targets[k], lr, extents[k])
        if device.type == "cuda":
            torch.cuda.synchronize()
        seconds = time.perf_counter() - start
        print(f"Epoch {epoch + 1}/{args.epochs} | Loss: {total.item() / max(steps, 1):.6g} | Time: {seconds:.1f}s"
              f" | Tokens/sec: {steps / seconds:.1f}", flush=True)


def file_mode(path):
    """A replaced file keeps its permissions; a new one gets those of any new file."""
    try:
        return os.stat(path).st_mode & 0o7777
    except FileNotFoundError:
        umask = os.umask(0)
        os.umask(umask)
        return 0o666 & ~umask


def save(model, net, names, path):
    """The loaded model with its parameters replaced, written atomically."""
    initializers = {t.name: t for t in model.graph.initializer}
    for i, (w_name, b_name) in names.items():
        for name, tensor in ((w_name, net.w[i]), (b_name, net.b[i])):
            initializers[name].CopyFrom(numpy_helper.from_array(tensor.cpu().numpy(), name))
    directory = os.path.dirname(os.path.abspath(path))
    fd, temporary = tempfile.mkstemp(dir=directory, prefix=os.path.basename(path) + ".")
    try:
        os.chmod(temporary, file_mode(path))
        with os.fdopen(fd, "wb") as f:
            f.write(model.SerializeToString())
            f.flush()
            os.fsync(f.fileno())
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--model", required=True, help="ONNX model exported by ondari-bench export")
    source = parser.add_mutually_exclusive_group(required=True)
    source.add_argument("--dataset", help="dataset file ([USER]...[AI]...[EOS]); runs ondari-bench windows on it")
    source.add_argument("--windows", help="directory written by ondari-bench windows")
    parser.add_argument("--out", required=True, help="the trained ONNX model to write")
    parser.add_argument("--epochs", type=int, default=1)
    parser.add_argument("--lr", type=np.float32, default=STUDIO_LR, help="learning rate (default 0.01)")
    parser.add_argument("--device", default="cuda" if torch.cuda.is_available() else "cpu")
    parser.add_argument("--bench", default=os.path.join(REPO, "build", "ondari-bench"),
                        help="the ondari-bench program (default: build/ondari-bench)")
    args = parser.parse_args()
    if args.epochs < 1:
        parser.error("--epochs must be 1 or more")
    device = torch.device(args.device)

    try:
        model = onnx.load(args.model)
        layers = layer_list(model)
        names = parameter_names(model, layers)
        initializers = {t.name: t for t in model.graph.initializer}
        params = {i: (numpy_helper.to_array(initializers[w]), numpy_helper.to_array(initializers[b]))
                  for i, (w, b) in names.items()}
        windows = make_windows(args)
        inputs = {i for i, layer in enumerate(layers) if not layer["sources"]}
        branches = {i: layers[i]["branch"] for i in inputs}
        if windows.input_layers != branches:
            raise Refusal("the windows were made for other input layers than the model's")
        vocabulary = vocabulary_stamp(model)
        if windows.vocabulary != vocabulary:
            raise Refusal(f"the windows are of a vocabulary of {windows.vocabulary[0]} entries"
                          f"{' with other added words' if windows.vocabulary[0] == vocabulary[0] else ''},"
                          f" the model's has {vocabulary[0]}")
        step_ids = windows.step_ids()
        windows.check_inputs(step_ids)
    except (OSError, KeyError, ValueError, Refusal) as e:
        print(f"train_torch: {e}", file=sys.stderr)
        return 1

    print(f"device: {device}, vocabulary: {vocabulary[0]} entries, steps per epoch: {len(windows.steps)}",
          flush=True)
    net = Network(layers, params, device)
    with torch.no_grad():
        train(net, windows, step_ids, args, device)
    save(model, net, names, args.out)
    print(f"wrote {args.out}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
