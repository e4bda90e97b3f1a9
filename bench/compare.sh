#!/bin/sh
# Our engine against the same network in PyTorch on the CPU.
#   bench/compare.sh [ROUNDS [RUNS]]     (defaults: 3 rounds of 5 runs)
# Installs what it needs, builds, checks that the PyTorch peer computes what
# we compute, then runs `ondari-bench speed` and bench/peer_torch.py in turn,
# ROUNDS times each, and prints each figure's ratio: our rate over the
# hand-written PyTorch rate, each side's median over the rounds; and how close
# our full forward pass comes to the time that as many plain threads as
# lavapipe's pool has take to read the weights (each workgroup runs on one
# thread of that pool). The third workload, dataset, is one epoch of
# dataset_long.txt from the start-up weights: `ondari-bench learn` against
# bench/train_torch.py on the same steps, whose windows `ondari-bench windows`
# makes with the studio's own code. The workloads vocab5000 and vocab20000 are
# the same for one epoch of dataset.txt with the vocabulary grown to 5,000
# and 20,000 entries by made-up words (the output layer grows with it).
set -eu
cd "$(dirname "$0")/.."
rounds="${1:-3}"
runs="${2:-5}"

scripts/install-deps
bench/install-torch

scripts/build build >/dev/null

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
build/ondari-bench speed --dump "$work/dump"
/usr/bin/python3 bench/peer_torch.py --dump "$work/dump" --check-only
dataset=dataset_long.txt
build/ondari-bench learn --dataset "$dataset" --epochs 0 --save "$work/start.bin" >/dev/null
build/ondari-bench export --weights "$work/start.bin" --out "$work/start.onnx" --inputs values >/dev/null
build/ondari-bench windows --dataset "$dataset" --onnx "$work/start.onnx" --out "$work/windows" >/dev/null

# A vocabulary file that grows the built-in vocabulary to $1 entries with
# made-up words, the same on every run: "vqz" and five letters counting up,
# which no word of the shipped sets holds, so their tokens stay as they were.
made_up_vocabulary() {
  /usr/bin/python3 - "$1" >"$2" <<'WORDS'
import string, sys

built_in = 263  # Ondari/token/token.h; learn below checks the count
for k in range(int(sys.argv[1]) - built_in):
    word = ""
    for _ in range(5):
        word, k = string.ascii_lowercase[k % 26] + word, k // 26
    print("vqz" + word)
WORDS
}
vocabularies="${ONDARI_COMPARE_VOCABULARIES:-5000 20000}"
for entries in $vocabularies; do
  made_up_vocabulary "$entries" "$work/vocab$entries.txt"
  build/ondari-bench learn --dataset dataset.txt --vocabulary "$work/vocab$entries.txt" --epochs 0 \
    --save "$work/start$entries.bin" | grep -qx "vocabulary: $entries entries" ||
    { echo "compare.sh: the made-up vocabulary does not have $entries entries" >&2; exit 1; }
  build/ondari-bench export --weights "$work/start$entries.bin" --vocabulary "$work/vocab$entries.txt" \
    --out "$work/start$entries.onnx" --inputs values >/dev/null
  build/ondari-bench windows --dataset dataset.txt --onnx "$work/start$entries.onnx" \
    --out "$work/windows$entries" >/dev/null
done

load_before="$(cut -d' ' -f1-3 /proc/loadavg)"
round=1
while [ "$round" -le "$rounds" ]; do
  echo "round $round/$rounds" >&2
  build/ondari-bench speed --runs "$runs" --json >"$work/ours.$round.json"
  /usr/bin/python3 bench/peer_torch.py --dump "$work/dump" --runs "$runs" --json >"$work/peer.$round.json"
  build/ondari-bench learn --dataset "$dataset" --epochs 1 | sed -n 's/^train_tokens_per_s: //p' >"$work/learn.$round"
  /usr/bin/python3 bench/train_torch.py --model "$work/start.onnx" --windows "$work/windows" --epochs 1 \
    --out "$work/trained.onnx" | sed -n 's/.*Tokens\/sec: //p' >"$work/torch.$round"
  for entries in $vocabularies; do
    build/ondari-bench learn --dataset dataset.txt --vocabulary "$work/vocab$entries.txt" --epochs 1 |
      sed -n 's/^train_tokens_per_s: //p' >"$work/learn$entries.$round"
    /usr/bin/python3 bench/train_torch.py --model "$work/start$entries.onnx" --windows "$work/windows$entries" \
      --epochs 1 --out "$work/trained.onnx" | sed -n 's/.*Tokens\/sec: //p' >"$work/torch$entries.$round"
  done
  round=$((round + 1))
done
load_after="$(cut -d' ' -f1-3 /proc/loadavg)"

/usr/bin/python3 - "$work" "$rounds" $vocabularies <<'EOF'
import json, statistics, sys

work, rounds, vocabularies = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
ours = [json.load(open(f"{work}/ours.{r}.json")) for r in range(1, rounds + 1)]
peer = [json.load(open(f"{work}/peer.{r}.json")) for r in range(1, rounds + 1)]

def median(reports, *path):
    values = []
    for report in reports:
        for key in path:
            report = report[key]
        values.append(report)
    return statistics.median(values)

figures = [("train", "train_steps_per_s"), ("forward", "forward_per_s")]
for workload in ("chat", "full"):
    for figure, key in figures:
        print(f"{workload} {figure} per second: ours {median(ours, workload, key):.1f}, "
              f"handwritten {median(peer, 'handwritten', workload, key):.1f}, "
              f"autograd {median(peer, 'autograd', workload, key):.1f}")
def median_rate(name):
    return statistics.median(float(open(f"{work}/{name}.{r}").read()) for r in range(1, rounds + 1))

learn, torch = median_rate("learn"), median_rate("torch")
print(f"dataset train per second: ours {learn:.1f}, train_torch {torch:.1f}")
vocab = {entries: (median_rate(f"learn{entries}"), median_rate(f"torch{entries}")) for entries in vocabularies}
for entries, (ours_rate, torch_rate) in vocab.items():
    print(f"vocab{entries} train per second: ours {ours_rate:.1f}, train_torch {torch_rate:.1f}")
for workload in ("chat", "full"):
    for figure, key in figures:
        ratio = median(ours, workload, key) / median(peer, "handwritten", workload, key)
        print(f"ratio {workload} {figure}: {ratio:.2f}")
print(f"ratio dataset train: {learn / torch:.2f}")
for entries, (ours_rate, torch_rate) in vocab.items():
    print(f"ratio vocab{entries} train: {ours_rate / torch_rate:.2f}")
threads = round(median(ours, 'weights_read_threads'))
print(f"full forward: {median(ours, 'full', 'forward_memory_limit_fraction'):.2f} of the {threads}-thread memory "
      f"limit ({threads} plain threads read the weights in {median(ours, 'weights_read_ms'):.1f} ms)")
print(f"peak_rss_mb: {median(ours, 'peak_rss_mb'):.1f}")
print(f"reply_20_ms: {median(ours, 'reply_20_ms'):.1f}")
EOF
echo "nproc: $(nproc)"
echo "loadavg: $load_before (before), $load_after (after)"
