#!/usr/bin/env bash
# Tokens per second of the tokenizer on one thread against python3-tokenizers with one thread, BERT
# and Llama-3 shapes; the ratios are the last line. $1: the (Release) build directory.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
fixtures=$(python3 "$here/../test/peers/tokenizer_fixtures.py" "$1/tokenizer-fixtures")
python3 "$here/tokenizer_peer.py" "$1/model/ovra_tokenizer_bench" "$fixtures"
