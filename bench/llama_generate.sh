#!/usr/bin/env bash
# Greedy tokens per second of the Llama decoder against llama-server on the same random weights (an F32
# GGUF written from the same arrays) and, as a second figure, transformers' eager LlamaForCausalLM, a
# 128-token prompt plus 128 new tokens, all on N threads (OVRA_BENCH_THREADS, 8 by default);
# OVRA_BENCH_SHAPE=tinyllama for TinyLlama's shape. The first 16 greedy ids of both engines are
# compared before the timing; the last line is the ratio ours/llama.cpp.
# $1: the (Release) build directory.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
python3 "$here/llama_generate_peer.py" "$1/model/ovra_llama_generate_bench" "$1/llama-bench" "${OVRA_BENCH_THREADS:-8}"
