#!/bin/sh
# The studio itself in its real window under Xvfb, driven as a user would.
#   bench/studio.sh [EPOCHS]     (default 3)
# Prints the time to the first frame and to the ready window, the cores the
# idle window takes, the cores while training, the window's training speed
# over that of `ondari-bench learn` on the same data (run just before and
# just after the window, their mean), the peak memory after "Save
# Weights" and after "Load Weights", and the memory after each of two
# "Export ONNX".
# ONDARI_STUDIO may name another build of the program to measure.
set -eu
cd "$(dirname "$0")/.."
epochs="${1:-3}"

scripts/install-deps
scripts/build build >/dev/null
studio="${ONDARI_STUDIO:-$PWD/build/ondari-studio}"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
echo "headless training, $epochs epochs" >&2
build/ondari-bench learn --dataset dataset.txt --epochs "$epochs" >"$work/learn1.txt" 2>/dev/null
echo "window session" >&2
ONDARI_STUDIO="$studio" ONDARI_ROOT="$PWD" ONDARI_BENCH_EPOCHS="$epochs" \
  xvfb-run -a -s "-screen 0 1920x1080x24" build/ondari-studio-bench >"$work/window.txt" 2>"$work/window.err" ||
  { cat "$work/window.txt" "$work/window.err" >&2; exit 1; }
echo "headless training again" >&2
build/ondari-bench learn --dataset dataset.txt --epochs "$epochs" >"$work/learn2.txt" 2>/dev/null
load_after="$(cut -d' ' -f1-3 /proc/loadavg)"

/usr/bin/python3 - "$work" <<'PY'
import re, statistics, sys

work = sys.argv[1]
figures = {}
for line in open(f"{work}/window.txt"):
    m = re.match(r"^([a-z_]+): ([-0-9.]+)$", line.strip())
    if m:
        figures.setdefault(m.group(1), []).append(float(m.group(2)))

def headless_seconds(name):
    return sum(float(s) for s in re.findall(r"steps in ([0-9.]+)s", open(f"{work}/{name}").read()))

headless = statistics.mean([headless_seconds("learn1.txt"), headless_seconds("learn2.txt")])
window = figures["window_train_s"][0]
one = lambda name: figures[name][0]
print(f"first_frame_s: {one('first_frame_s'):.2f}")
print(f"ready_s: {one('ready_s'):.2f}")
print(f"idle_cores: {one('idle_cores'):.3f}")
print(f"training_cores: {one('training_cores'):.2f}")
print(f"ui_thread_training_cores: {one('ui_thread_training_cores'):.3f}")
print(f"train_s: window {window:.1f}, headless {headless:.1f}")
print(f"window_over_headless_speed: {headless / window:.2f}")
print(f"peak_rss_before_save_mib: {one('peak_rss_before_save_mib'):.0f}")
print(f"peak_rss_after_save_mib: {one('peak_rss_after_save_mib'):.0f}")
print(f"peak_rss_after_load_mib: {one('peak_rss_after_load_mib'):.0f}")
print(f"rss_after_load_mib: {one('rss_after_load_mib'):.0f}")
print(f"rss_after_first_export_mib: {one('rss_after_first_export_mib'):.0f}")
print(f"rss_after_second_export_mib: {one('rss_after_second_export_mib'):.0f}")
PY
echo "nproc: $(nproc)"
echo "loadavg: $load_before (before), $load_after (after)"
