#!/usr/bin/env bash
# Texts per second of llamacpp_embeddings against llama-server on the same tiny GGUF (mean pooling,
# n_ctx 512, one thread, logical and physical batch 512): 1,000 short texts, one text per request to
# the server, each text decoded alone by ours (one context per call, cleared between texts). Prints
# the time that creating a context per text would add; the ratio is the last line. $1: the (Release) build directory.
set -euo pipefail
export OVRA_SANDBOX_PROGRAM=$1/sandbox/ovra-sandbox
here=$(cd "$(dirname "$0")" && pwd)
python3 "$here/llamacpp_embed_peer.py" "$1/model/ovra_llamacpp_embed_bench" "$1/llamacpp-bench"
