#!/usr/bin/env bash
# Requests per second of the async egress client against a loopback server vs a plain curl-multi
# loop with the same load; the ratio is the last line. $1: the (Release) build directory.
set -euo pipefail
"$1/model/ovra_http_bench" "${OVRA_BENCH_REQUESTS:-40000}" "${OVRA_BENCH_IN_FLIGHT:-32}"
