#!/usr/bin/env bash
# Throughput of a verified model-hub download from a loopback server vs `curl -o` of the same file:
# the median of (at least 5) alternating rounds of each, the ratio on the last line. Before it, the
# server's rate into a socket that discards what it reads (above both sides: the server is not what
# limits either; the line says so when it is not) and the rate of SHA-256 over the file in memory,
# the ceiling of any download that verifies its digest. $1: the (Release) build directory.
set -euo pipefail
"$1/model/ovra_hub_bench" "${OVRA_BENCH_HUB_MIB:-256}" "${OVRA_BENCH_HUB_ROUNDS:-7}"
