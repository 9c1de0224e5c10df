#!/usr/bin/env bash
# Greedy tokens per second of llamacpp_generate against llama-server's /completion on the same random
# Llama GGUF (about 290 million parameters, F16; written once and kept in the build directory): a
# 64-token prompt plus 128 new tokens, n_ctx 4096, no prompt cache, both on N threads
# (OVRA_BENCH_THREADS, 8 by default), the median of 5 rounds each. Prints the cost of the fresh
# context ours makes per call; the ratio is the last line. $1: the (Release) build directory.
set -euo pipefail
export OVRA_SANDBOX_PROGRAM=$1/sandbox/ovra-sandbox
here=$(cd "$(dirname "$0")" && pwd)
python3 "$here/llamacpp_generate_peer.py" "$1/model/ovra_llamacpp_generate_bench" "$1/llamacpp-generate-bench" \
  "${OVRA_BENCH_THREADS:-8}"
