#!/usr/bin/env bash
# Embeddings per second of bert_local against llama-server (the same weights as an F32 GGUF) and,
# as a second figure, PyTorch's BertModel, on random MiniLM-shaped weights, batches of 32 and 256 texts
# of 64 tokens, on a CPU budget of N threads (OVRA_BENCH_THREADS, 8 by default); the last line is the
# ratios ours/llama.cpp. $1: the (Release) build directory.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
python3 "$here/bert_embed_peer.py" "$1/model/ovra_bert_embed_bench" "$1/bert-bench" "${OVRA_BENCH_THREADS:-8}"
