#!/bin/sh
# One forward pass of the studio's start-up network, side by side in one run:
# our engine's feedForward (ondari-bench speed: the chat window of 16 tokens
# and the full window of 512) and the exported model in ONNX Runtime (6
# threads and its default) on windows of 16 and 512 ids. Installs
# onnxruntime-node (npm, --ignore-scripts) into build/onnxruntime-node.
# Usage: bench/onnx_speed.sh [RUNS]
set -eu
cd "$(dirname "$0")/.."
runs="${1:-50}"
scripts/install-deps
scripts/quietly build/build.log scripts/build build
runtime=build/onnxruntime-node
[ -f "$runtime/node_modules/onnxruntime-node/package.json" ] ||
    npm install --prefix "$runtime" --ignore-scripts --no-audit --no-fund onnxruntime-node@1.31.1 >/dev/null
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
build/ondari-bench learn --dataset dataset.txt --epochs 0 --save "$scratch/weights.bin" >/dev/null
build/ondari-bench export --weights "$scratch/weights.bin" --out "$scratch/model.onnx" >/dev/null
echo "cores: $(nproc), load before: $(cut -d' ' -f1-3 /proc/loadavg)"
build/ondari-bench speed --runs 5 | grep -E '^(chat|full) forward_per_s' |
    awk '{ printf "engine %s forward_ms: %.3f\n", $1 == "chat" ? "16-token" : "512-token", 1000 / $3 }'
node bench/onnx_speed.mjs "$scratch/model.onnx" "$runtime" "$runs"
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
