#!/usr/bin/env bash
# Texts per second of the OpenAI-style embeddings adapter against a loopback service with canned
# answers vs a plain curl-multi loop posting the same bodies (the service's ceiling); median of 5
# alternating rounds each, the ratio is the last line. Each side's CPU time per text (the whole
# process's, the in-process service included) is printed beside its rate: the adapter also reads
# every number of every vector (the loop keeps the answers without reading them), so its rate depends on
# idle cores for that reading. $1: the (Release) build directory.
set -euo pipefail
"$1/model/ovra_remote_embeddings_bench" "${OVRA_BENCH_TEXTS:-20000}" "${OVRA_BENCH_BATCH:-64}" "${OVRA_BENCH_IN_FLIGHT:-16}"
