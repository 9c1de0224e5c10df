#!/usr/bin/env bash
# Throughput of a verified model-hub download from a loopback server vs `curl -o` of the same file;
# the ratio is the last line. $1: the (Release) build directory.
set -euo pipefail
"$1/model/ovra_hub_bench" "${OVRA_BENCH_HUB_MIB:-256}" "${OVRA_BENCH_HUB_ROUNDS:-3}"
