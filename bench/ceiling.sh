#!/bin/sh
# What lavapipe allows at all: build/ondari-ceiling reads a 128 MiB buffer
# (the default network's hidden-layer weights), reads and writes it back, and
# times a dispatch that does nearly nothing, with the pool sizes the studio
# uses (8, 12) and one thread a core. The engine's full forward pass and
# training step, and a step's fixed cost, are measured against these.
# Usage: bench/ceiling.sh
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps
scripts/quietly build/build.log scripts/build build
echo "cores: $(nproc), load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for threads in 8 12 "$(nproc)"; do
    LP_NUM_THREADS=$threads build/ondari-ceiling build/ceiling_reads.comp.spv
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
