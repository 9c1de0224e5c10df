#!/usr/bin/env bash
# Greedy tokens per second of the Llama decoder against transformers' eager LlamaForCausalLM on the
# same random weights, a 128-token prompt plus 128 new tokens, both on N threads (OVRA_BENCH_THREADS,
# 8 by default); OVRA_BENCH_SHAPE=tinyllama for TinyLlama's shape. The ratio is the last line.
# $1: the (Release) build directory.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
python3 "$here/llama_generate_peer.py" "$1/model/ovra_llama_generate_bench" "$1/llama-bench" "${OVRA_BENCH_THREADS:-8}"
