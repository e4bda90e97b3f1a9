#!/bin/sh
# Checks bench/train_torch.py end to end (outside the test suite: PyTorch is
# large). Installs what it needs, builds, then from the studio's start-up
# weights, of the start-up network and of one with a ReLU hidden layer:
# export, one epoch in PyTorch on the shipped dataset, import, and
# "Load Weights" with an evaluation (ondari-bench learn --weights). The same
# epoch in our engine must give the same parameters: each weight's and bias's
# change may differ from ours by 1e-4 of the block's largest change. Last,
# with a grown vocabulary (dataset_english.txt's words added), PyTorch must
# train the same steps to the same loss as our engine, in the model's words.
set -eu
cd "$(dirname "$0")/.."

scripts/install-deps
bench/install-torch
scripts/build build >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
bench=build/ondari-bench
# One epoch of the start-up weights of the network of architecture file $1
# ("" for the start-up network), in PyTorch and in our engine.
check_epoch() {
  arch="${1:+--architecture $1}"
  echo "start-up weights, exported"
  $bench learn --dataset dataset.txt --epochs 0 $arch --save "$work/start.bin" >/dev/null
  $bench export --weights "$work/start.bin" --out "$work/start.onnx" --inputs values
  echo "one epoch in PyTorch"
  /usr/bin/python3 bench/train_torch.py --model "$work/start.onnx" --dataset dataset.txt --epochs 1 \
    --out "$work/trained.onnx"
  echo "imported and loaded"
  $bench import --onnx "$work/trained.onnx" --out "$work/trained.bin"
  $bench learn --dataset dataset.txt --epochs 0 --weights "$work/trained.bin" | sed 's/^/  /'
  echo "the same epoch in our engine"
  $bench learn --dataset dataset.txt --epochs 1 $arch --save "$work/engine.bin" | sed 's/^/  /'
  $bench export --weights "$work/engine.bin" --out "$work/engine.onnx" --inputs values
  /usr/bin/python3 - "$work" <<'PY'
import sys

import numpy as np
import onnx
from onnx import numpy_helper

work = sys.argv[1]
def parameters(name):
    model = onnx.load(f"{work}/{name}.onnx")
    return {t.name: numpy_helper.to_array(t).astype(np.float64) for t in model.graph.initializer}
start, ours, theirs = parameters("start"), parameters("engine"), parameters("trained")
worst = 0.0
for name in start:
    our_change, their_change = ours[name] - start[name], theirs[name] - start[name]
    deviation = np.abs(their_change - our_change).max() / np.abs(our_change).max()
    print(f"{name}: largest change {np.abs(our_change).max():.3g}, PyTorch's differs by {deviation:.2e} of it")
    worst = max(worst, deviation)
if worst > 1e-4:
    sys.exit("check_train_torch: PyTorch did not train what our engine trains")
print("check_train_torch: PyTorch's epoch gives our engine's parameters")
PY
}

check_epoch ""
echo "a ReLU hidden layer"
cat >"$work/relu.txt" <<'ARCH'
[ARCHITECTURE]
layers=3
[LAYER 0]
size=65536
branch=-1
sources=
branches=

[LAYER 1]
size=512
branch=-1
sources=0
branches=-1
activation=relu

[LAYER 2]
size=300
branch=-1
sources=1
branches=-1

ARCH
check_epoch "$work/relu.txt"

echo "a grown vocabulary"
$bench learn --dataset dataset_english.txt --add-dataset-words --vocabulary "$work/words.txt" --epochs 0 \
  --save "$work/grown.bin" >/dev/null
$bench export --weights "$work/grown.bin" --vocabulary "$work/words.txt" --out "$work/grown.onnx" --inputs values
ours="$($bench learn --dataset dataset_english.txt --vocabulary "$work/words.txt" --epochs 1 |
  sed -n 's/^epoch 1\/1: loss \([^,]*\),.* \([0-9]*\) steps in .*/\2 steps, loss \1/p')"
theirs="$(/usr/bin/python3 bench/train_torch.py --model "$work/grown.onnx" --dataset dataset_english.txt \
  --epochs 1 --out "$work/grown-trained.onnx" | tr '\n' ' ' |
  sed -n 's/.*steps per epoch: \([0-9]*\).*Loss: \([^ ]*\) .*/\1 steps, loss \2/p')"
echo "  ours: $ours; PyTorch's: $theirs"
if [ -z "$ours" ] || [ "$ours" != "$theirs" ]; then
  echo "check_train_torch: PyTorch did not train our steps on the grown vocabulary" >&2
  exit 1
fi
echo "check_train_torch: PyTorch trains our steps on the grown vocabulary"
