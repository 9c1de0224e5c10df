#!/usr/bin/env bash
# Runs the libFuzzer target of the CBOR settings reader for OVRA_FUZZ_SECONDS (default 120), from
# seeds written by the settings writer.
#   bench/fuzz_settings_cbor.sh BUILD_DIR
set -euo pipefail
REPO=$(cd "$(dirname "$0")/.." && pwd)
OUT=${1:-$REPO/build}-fuzz-cbor
cmake -S "$REPO" -B "$OUT" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_COMPILER=clang -DOVRA_FUZZ=ON -DOVRA_TESTING=OFF >/dev/null
cmake --build "$OUT" --target settings_cbor_fuzz
mkdir -p "$OUT/corpus" "$OUT/crashes"
python3 - "$OUT/corpus" <<'PY'
import pathlib, sys
seeds = {
    "empty": "a0",
    "prompt": "a16d73797374656d5f70726f6d7074626869",
    "half": "a16b74656d7065726174757265f93800",
    "positional": "8d" + "f6" * 13,
    "tools": "a165746f6f6c7381a2647479706568667566756e6374696f6e6866756e6374696f6ea2646e616d6561666a706172616d6574657273a0",
    "choice": "a16b746f6f6c5f63686f696365a2647479706568667566756e6374696f6e6866756e6374696f6e816166",
    "format": "a1716d61785f746f6b656e735f666f726d61748264626f7468f6",
    "tagged": "d9d9f7bf0001ff",
}
for name, h in seeds.items():
    (pathlib.Path(sys.argv[1]) / name).write_bytes(bytes.fromhex(h))
PY
"$OUT/model/settings_cbor_fuzz" -max_total_time="${OVRA_FUZZ_SECONDS:-120}" -max_len=4096 -timeout=10 -rss_limit_mb=512 \
  -malloc_limit_mb=64 -artifact_prefix="$OUT/crashes/" -print_final_stats=1 "$OUT/corpus" 2>&1 | tail -n 20
echo "fuzzing finished without a crash"
