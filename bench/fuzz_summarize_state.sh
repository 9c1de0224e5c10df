#!/usr/bin/env bash
# Runs the libFuzzer target of the summarize aggregate's state readers (CBOR and JSON text) for
# OVRA_FUZZ_SECONDS (default 120), from seeds written by the state's writer and forged items.
#   bench/fuzz_summarize_state.sh BUILD_DIR
set -euo pipefail
REPO=$(cd "$(dirname "$0")/.." && pwd)
OUT=${1:-$REPO/build}-fuzz-state
cmake -S "$REPO" -B "$OUT" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_COMPILER=clang -DOVRA_FUZZ=ON -DOVRA_TESTING=OFF >/dev/null
cmake --build "$OUT" --target summarize_state_fuzz -j "${OVRA_JOBS:-2}"
mkdir -p "$OUT/corpus" "$OUT/crashes"
python3 - "$OUT/corpus" <<'PY'
import pathlib, sys
import cbor2
out = pathlib.Path(sys.argv[1])
state = lambda text, rows, options=None: {"accumulated_text": text, "row_count": rows, "options": options}
seeds = {
    "initial": cbor2.dumps(state("", 0)),
    "options": cbor2.dumps(state("a\nb", 3, {"model": "m", "chunk_config": {"desired_length": 10, "strategy": "words"},
                                          "prompt": "p", "inference_config": {"temperature": 0.5, "tools": [
                                              {"type": "function", "function": {"name": "f", "parameters": {}}}]},
                                          "strategy": "reduce", "reduction_factor": 2})),
    "positional": cbor2.dumps(["x", -1, ["m", [10], None, None, "Append", None]]),
    "integer_keys": cbor2.dumps({0: b"text", 1: 2**31 - 1, 2: {0: "m"}}),
    "tagged_indefinite": bytes.fromhex("d9d9f7bf00") + cbor2.dumps("x") + bytes.fromhex("0120ff"),
    "text": b'{"accumulated_text": "a", "row_count": 1, "options": {"model": "m", "strategy": "Reduce"}}',
    "text_array": b'["a", 1, null]',
}
for name, data in seeds.items():
    (out / name).write_bytes(data)
PY
"$OUT/summarize_state_fuzz" -max_total_time="${OVRA_FUZZ_SECONDS:-120}" -max_len=4096 -timeout=10 -rss_limit_mb=512 \
  -malloc_limit_mb=64 -artifact_prefix="$OUT/crashes/" -print_final_stats=1 "$OUT/corpus" 2>&1 | tail -n 20
echo "fuzzing finished without a crash"
