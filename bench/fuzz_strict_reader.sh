#!/usr/bin/env bash
# Runs the libFuzzer target of the strict options reader for OVRA_FUZZ_SECONDS (default 120).
#   bench/fuzz_strict_reader.sh BUILD_DIR
set -euo pipefail
REPO=$(cd "$(dirname "$0")/.." && pwd)
OUT=${1:-$REPO/build}-fuzz
cmake -S "$REPO" -B "$OUT" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_COMPILER=clang -DOVRA_FUZZ=ON -DOVRA_TESTING=OFF >/dev/null
cmake --build "$OUT" --target strict_reader_fuzz
mkdir -p "$OUT/corpus" "$OUT/crashes"
cp -n "$REPO"/common/fuzz/corpus/* "$OUT/corpus/"
"$OUT/common/strict_reader_fuzz" -max_total_time="${OVRA_FUZZ_SECONDS:-120}" -max_len=4096 -timeout=10 \
  -artifact_prefix="$OUT/crashes/" -print_final_stats=1 "$OUT/corpus" 2>&1 | tail -n 20
echo "fuzzing finished without a crash"
