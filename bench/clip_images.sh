#!/usr/bin/env bash
# Images per second of clip_local from JPEG bytes to normalised vectors against PIL and PyTorch's
# CLIPModel on the same random ViT-B/32 weights, 64 JPEGs of 1 to 4 megapixels, both on a CPU budget
# of N threads (OVRA_BENCH_THREADS, 8 by default); ours also with ggml's own operations in place of
# the fused ones; the images are decoded in the sandbox process, started for the batch, as the
# extension does. The ratio is the last line. $1: the (Release) build directory.
set -euo pipefail
export OVRA_SANDBOX_PROGRAM=$1/sandbox/ovra-sandbox
here=$(cd "$(dirname "$0")" && pwd)
python3 "$here/clip_images_peer.py" "$1/model/ovra_clip_images_bench" "$1/clip-bench" "${OVRA_BENCH_THREADS:-8}"
