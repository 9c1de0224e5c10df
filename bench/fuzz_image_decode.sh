#!/usr/bin/env bash
# Runs the libFuzzer target of image sniffing and decoding for OVRA_FUZZ_SECONDS (default 120), from
# the image fixtures of test/peers/image_vs_pil.py as seeds.
#   bench/fuzz_image_decode.sh BUILD_DIR
set -euo pipefail
REPO=$(cd "$(dirname "$0")/.." && pwd)
OUT=${1:-$REPO/build}-fuzz-image
cmake -S "$REPO" -B "$OUT" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_COMPILER=clang -DOVRA_FUZZ=ON -DOVRA_TESTING=OFF >/dev/null
cmake --build "$OUT" --target image_decode_fuzz
rm -rf "$OUT/seeds"
mkdir -p "$OUT/seeds" "$OUT/corpus" "$OUT/crashes"
python3 "$REPO/test/peers/image_vs_pil.py" --seeds "$OUT/seeds"
# The seeds alone first: each must decode or be refused without a fault.
"$OUT/model/image_decode_fuzz" -runs=0 -rss_limit_mb=3072 "$OUT/seeds" 2>&1 | tail -n 3
"$OUT/model/image_decode_fuzz" -max_total_time="${OVRA_FUZZ_SECONDS:-120}" -max_len=65536 -timeout=10 \
  -rss_limit_mb=3072 -malloc_limit_mb=2048 -artifact_prefix="$OUT/crashes/" -print_final_stats=1 \
  "$OUT/corpus" "$OUT/seeds" 2>&1 | tail -n 20
echo "fuzzing finished without a crash"
