#!/usr/bin/env bash
# Requests per second of the async egress client against a loopback server vs a plain curl-multi
# loop with the same load: the median of (at least 5) alternating rounds of each, the ratio on the
# last line. Before it, the server's own rate with two such loops at once: it stays above both
# sides, so the server is not what limits either (the line says so when it is not).
# $1: the (Release) build directory.
set -euo pipefail
"$1/model/ovra_http_bench" "${OVRA_BENCH_REQUESTS:-10000}" "${OVRA_BENCH_IN_FLIGHT:-32}" "${OVRA_BENCH_ROUNDS:-25}"
