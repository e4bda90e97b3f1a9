#!/usr/bin/python3
"""The studio's default network (65536 -> 512 -> 300) in PyTorch on the CPU,
as the yardstick for `ondari-bench speed`.

It loads what `ondari-bench speed --dump DIR` wrote (the start-up weights, the
embedding table and both workloads' token windows), checks that it computes
what our engine computes, and only then measures, in the same figures and the
same way as ours: training steps and forward passes per second, median and
spread over the runs after a warm-up, each step building its input from the
token ids.

The arithmetic is our shader's: the hidden layer's activation (the dump's
hidden_activation, tanh in the start-up network), softmax output, output
error = probability - target, the error sent back through the activation's
derivative (tanh' = 1 - h^2), plain SGD on weights and biases. Two ways of
writing it:
  handwritten  no autograd, in-place updates: addmv forward, mv back, addr_
               updates.
  autograd     nn.Linear layers, cross-entropy loss (its gradient at the
               scores is probability - target), loss.backward(),
               torch.optim.SGD.
Neither computes the error of the input layer, which nothing reads; our
shader does not compute it either.
"""
import argparse
import json
import os
import resource
import statistics
import sys
import time

# PyTorch's OpenMP threads and OpenBLAS's own threads share the cores. With
# OpenMP's default busy waiting the two pools fight over them, which makes a
# loaded machine several times slower; idle OpenMP threads sleep instead.
os.environ.setdefault("OMP_WAIT_POLICY", "PASSIVE")

import numpy as np  # noqa: E402
import torch  # noqa: E402
import torch.nn.functional as F

WARM_UP_SECONDS = 0.3
RUN_SECONDS = 0.5

# How far our float32 GPU results may lie from PyTorch's: both sum tens of
# thousands of float32 products, in different orders.
PROB_RTOL, PROB_ATOL = 1e-4, 1e-9
LOSS_RTOL = 1e-5
# Parameter changes after one step are compared as changes (an update a
# thousand times smaller than the weight would vanish in an absolute check),
# allowing for the rounding of the updated weight itself.
DELTA_RTOL, DELTA_ULPS = 1e-3, 2


# The hidden layer's activation by the dump's name for it: the function (in
# place), its
# derivative at the values it gave, and the module autograd uses.
ACTIVATIONS = {
    "tanh": (torch.Tensor.tanh_, lambda h: 1.0 - h * h, torch.nn.Tanh),
    "relu": (torch.Tensor.relu_, lambda h: (h > 0).to(h.dtype), torch.nn.ReLU),
    "sigmoid": (torch.Tensor.sigmoid_, lambda h: h * (1.0 - h), torch.nn.Sigmoid),
    "linear": (lambda z: z, torch.ones_like, torch.nn.Identity),
}


class Dump:
    """The files of one `ondari-bench speed --dump DIR`."""

    def __init__(self, directory):
        self.dir = directory
        self.header = self._read_header()
        if self.header.get("format") != "ondari speed dump 1":
            raise ValueError(f"{directory}/header.txt is not an ondari speed dump")
        if self.header.get("byte_order") != "little" or sys.byteorder != "little":
            raise ValueError("the dump and this machine must both be little-endian")
        self.sizes = [int(v) for v in self.header["sizes"].split()]
        if len(self.sizes) != 3:
            raise ValueError("only the three-layer default network is supported")
        self.context_length = int(self.header["context_length"])
        self.lr = float(self.header["lr"])
        self.activation = self.header.get("hidden_activation", "tanh")
        if self.activation not in ACTIVATIONS:
            raise ValueError(f"the dump's hidden layer applies {self.activation}, which this script does not know")
        n0, n1, n2 = self.sizes
        weights = self._load("weights.f32", np.float32, n1 * n0 + n2 * n1)
        biases = self._load("biases.f32", np.float32, n1 + n2)
        # Row-major blocks, as the shader arranges them: W[j, k] = W[j * prevSize + k].
        self.w1 = weights[: n1 * n0].view(n1, n0)
        self.w2 = weights[n1 * n0 :].view(n2, n1)
        self.b1, self.b2 = biases[:n1], biases[n1:]
        rows, width = self.header["embedding"].split()
        table = self._load("embedding.f64", np.float64, int(rows) * int(width)).view(int(rows), int(width))
        # One extra zero row stands for the zero slots after the real tokens
        # (and for ids outside the table, which our embedder also maps to zeros).
        self.table = torch.cat([table.float(), torch.zeros(1, int(width))])
        self.workloads = [self._workload(name) for name in ("chat", "full")]

    def _read_header(self):
        header = {}
        with open(os.path.join(self.dir, "header.txt"), encoding="utf-8") as f:
            lines = f.read().splitlines()
        header["format"] = lines[0]
        for line in lines[1:]:
            key, _, value = line.partition(": ")
            header[key] = value
        return header

    def _load(self, name, dtype, count):
        values = np.fromfile(os.path.join(self.dir, name), dtype=dtype)
        if values.size != count:
            raise ValueError(f"{name} holds {values.size} values, expected {count}")
        return torch.from_numpy(values)

    def _workload(self, name):
        n0, n1, n2 = self.sizes
        h = lambda key: self.header[f"{name} {key}"]
        rows1 = [int(v) for v in h("sample_rows_1").split()]
        rows2 = [int(v) for v in h("sample_rows_2").split()]
        step_rows = self._load(f"{name}_step_rows.f32", np.float32, len(rows1) * n0 + len(rows2) * n1)
        step_biases = self._load(f"{name}_step_biases.f32", np.float32, n1 + n2)
        return {
            "name": name,
            "context": [int(v) for v in h("context").split()],
            "target": int(h("target")),
            "loss": float(h("loss")),
            "input": self._load(f"{name}_input.f64", np.float64, n0),
            "forward": self._load(f"{name}_forward.f64", np.float64, n2),
            "rows1": rows1,
            "rows2": rows2,
            "step_w1_rows": step_rows[: len(rows1) * n0].view(len(rows1), n0),
            "step_w2_rows": step_rows[len(rows1) * n0 :].view(len(rows2), n1),
            "step_b1": step_biases[:n1],
            "step_b2": step_biases[n1:],
        }

    def prepare_input(self, context):
        """PrepInput's window: the last context_length ids' embeddings, then zero slots."""
        zero_row = self.table.shape[0] - 1
        ids = [i if 0 <= i < zero_row else zero_row for i in context[-self.context_length :]]
        ids += [zero_row] * (self.context_length - len(ids))
        return F.embedding(torch.tensor(ids), self.table).view(-1)


def mean_squared_error(error):
    """train()'s loss: the mean of (target - output)^2, in double."""
    return error.double().pow(2).mean().item()


class HandWritten:
    name = "handwritten"

    def __init__(self, dump):
        self.w1, self.b1 = dump.w1.clone(), dump.b1.clone()
        self.w2, self.b2 = dump.w2.clone(), dump.b2.clone()
        self.lr = dump.lr
        self.activate, self.slope, _ = ACTIVATIONS[dump.activation]

    def reset(self, dump):
        for mine, start in zip(self.parameters(), (dump.w1, dump.b1, dump.w2, dump.b2)):
            mine.copy_(start)

    def parameters(self):
        return self.w1, self.b1, self.w2, self.b2

    def forward(self, x):
        h = self.activate(torch.addmv(self.b1, self.w1, x))
        return torch.softmax(torch.addmv(self.b2, self.w2, h), 0)

    def train(self, x, target):
        h = self.activate(torch.addmv(self.b1, self.w1, x))
        e2 = torch.softmax(torch.addmv(self.b2, self.w2, h), 0)
        e2[target] -= 1.0
        e1 = torch.mv(self.w2.t(), e2).mul_(self.slope(h))
        self.w2.addr_(e2, h, alpha=-self.lr)
        self.b2.add_(e2, alpha=-self.lr)
        self.w1.addr_(e1, x, alpha=-self.lr)
        self.b1.add_(e1, alpha=-self.lr)
        return mean_squared_error(e2)


class Autograd:
    name = "autograd"

    def __init__(self, dump):
        n0, n1, n2 = dump.sizes
        self.hidden = torch.nn.Linear(n0, n1)
        self.output = torch.nn.Linear(n1, n2)
        self.model = torch.nn.Sequential(self.hidden, ACTIVATIONS[dump.activation][2](), self.output)
        self.reset(dump)
        self.optimizer = torch.optim.SGD(self.model.parameters(), lr=dump.lr)

    def reset(self, dump):
        with torch.no_grad():
            for mine, start in zip(self.parameters(), (dump.w1, dump.b1, dump.w2, dump.b2)):
                mine.copy_(start)

    def parameters(self):
        return self.hidden.weight, self.hidden.bias, self.output.weight, self.output.bias

    def forward(self, x):
        with torch.no_grad():
            return torch.softmax(self.model(x.unsqueeze(0))[0], 0)

    def train(self, x, target):
        self.optimizer.zero_grad()
        scores = self.model(x.unsqueeze(0))
        F.cross_entropy(scores, torch.tensor([target]), reduction="sum").backward()
        self.optimizer.step()
        error = torch.softmax(scores.detach()[0], 0)
        error[target] -= 1.0
        return mean_squared_error(error)


def ulp(values):
    """The spacing of float32 numbers at each value."""
    return torch.from_numpy(np.spacing(values.abs().numpy())).double()


def check(impl, dump):
    """Our results from the same start-up weights; returns the mismatches."""
    problems = []

    def report(workload, what, worst):
        problems.append(f"{impl.name} {workload} {what}: differs from ours by up to {worst:.3g}")

    def close(workload, what, ours, theirs):
        ours, theirs = ours.double(), theirs.double()
        if not torch.allclose(theirs, ours, rtol=PROB_RTOL, atol=PROB_ATOL):
            report(workload, what, (theirs - ours).abs().max().item())

    def close_change(workload, what, start, ours, theirs):
        ours_change, their_change = ours.double() - start.double(), theirs.double() - start.double()
        allowed = DELTA_RTOL * ours_change.abs() + DELTA_ULPS * ulp(start)
        if ((their_change - ours_change).abs() > allowed).any():
            report(workload, what + " change", (their_change - ours_change).abs().max().item())

    for w in dump.workloads:
        name = w["name"]
        impl.reset(dump)
        x = dump.prepare_input(w["context"])
        if not torch.equal(x, w["input"].float()):
            problems.append(f"{name} input: the embedding window differs from PrepInput's")
        close(name, "forward probabilities", w["forward"], impl.forward(x))
        loss = impl.train(x, w["target"])
        if abs(loss - w["loss"]) > LOSS_RTOL * abs(w["loss"]):
            problems.append(f"{impl.name} {name} loss: {loss:.9g}, ours {w['loss']:.9g}")
        w1, b1, w2, b2 = (p.detach() for p in impl.parameters())
        start_rows1 = dump.w1[w["rows1"]]
        close_change(name, "hidden weights", start_rows1, w["step_w1_rows"], w1[w["rows1"]])
        close_change(name, "hidden biases", dump.b1, w["step_b1"], b1)
        close_change(name, "output weights", dump.w2[w["rows2"]], w["step_w2_rows"], w2[w["rows2"]])
        close_change(name, "output biases", dump.b2, w["step_b2"], b2)
        if not ((w["step_w1_rows"].double() - start_rows1.double()).abs() > 100 * ulp(start_rows1)).any():
            problems.append(f"{name}: our step left the hidden weights as they were, nothing to compare")
    impl.reset(dump)
    return problems


def time_runs(call, runs):
    """Calls per second of `runs` timed batches, after a warm-up whose rate
    sizes the batches to about RUN_SECONDS each."""
    calls, start = 0, time.perf_counter()
    while calls < 2 or time.perf_counter() - start < WARM_UP_SECONDS:
        call()
        calls += 1
    batch = max(1, int(calls / (time.perf_counter() - start) * RUN_SECONDS))
    rates = []
    for _ in range(runs):
        start = time.perf_counter()
        for _ in range(batch):
            call()
        rates.append(batch / (time.perf_counter() - start))
    return rates


def rate_figures(rate_name, spread_name, rates):
    """The median rate and the spread, (max - min) / median in percent."""
    median = statistics.median(rates)
    return {rate_name: median, spread_name: (max(rates) - min(rates)) / median * 100.0}


def measure(impl, dump, runs):
    figures = {}
    for w in dump.workloads:
        context, target = w["context"], w["target"]
        figures[w["name"]] = {
            **rate_figures("train_steps_per_s", "train_spread_pct",
                           time_runs(lambda: impl.train(dump.prepare_input(context), target), runs)),
            **rate_figures("forward_per_s", "forward_spread_pct",
                           time_runs(lambda: impl.forward(dump.prepare_input(context)), runs)),
        }
    return figures


def print_lines(report):
    for key, value in report.items():
        if isinstance(value, dict):
            for workload, figures in value.items():
                for name, number in figures.items():
                    print(f"{key} {workload} {name}: {number:.2f}")
        else:
            print(f"{key}: {value:.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--dump", required=True, help="directory written by ondari-bench speed --dump")
    parser.add_argument("--runs", type=int, default=5, help="timed runs per figure (default 5)")
    parser.add_argument("--json", action="store_true", help="one JSON object instead of name: value lines")
    parser.add_argument("--impl", choices=("handwritten", "autograd", "both"), default="both")
    parser.add_argument("--check-only", action="store_true", help="check against our results, time nothing")
    args = parser.parse_args()
    if not 1 <= args.runs <= 1000:
        parser.error("--runs must be between 1 and 1000")

    torch.set_num_threads(len(os.sched_getaffinity(0)))
    try:
        dump = Dump(args.dump)
    except (OSError, ValueError, KeyError) as e:
        print(f"peer_torch: cannot read the dump: {e}", file=sys.stderr)
        return 1
    kinds = {"handwritten": [HandWritten], "autograd": [Autograd], "both": [HandWritten, Autograd]}[args.impl]
    impls = [kind(dump) for kind in kinds]
    problems = [p for impl in impls for p in check(impl, dump)]
    if problems:
        print("peer_torch: the peer does not compute what ondari computes:", file=sys.stderr)
        for p in problems:
            print("  " + p, file=sys.stderr)
        return 1
    if args.check_only:
        print("peer_torch: " + ", ".join(i.name for i in impls) + " match ondari's results")
        return 0

    report = {"runs": args.runs, "threads": torch.get_num_threads()}
    for impl in impls:
        report[impl.name] = measure(impl, dump, args.runs)
    report["peak_rss_mb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    if args.json:
        print(json.dumps(report))
    else:
        print_lines(report)
    return 0


if __name__ == "__main__":
    sys.exit(main())
