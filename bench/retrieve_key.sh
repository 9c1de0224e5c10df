#!/usr/bin/env bash
# ovra.retrieve_key against the same nearest-neighbour query written by hand, with pgbench (1
# client, OVRA_BENCH_TRANSACTIONS = 2,000 transactions each, after 200 of warm-up) on a temporary
# cluster: the knowledge base of lib/kb_bench.sh over OVRA_BENCH_ROWS (default 10^5) vectors, its
# pipeline's source an empty table. Both encode the query through the same model on every call.
# Prints both mean latencies, their difference and the ratio raw/retrieve_key (1.0: retrieval
# costs nothing beyond the query itself), then the medians and their ratio of the pair run in one
# session.
# $1: the (Release) build directory, whose library is installed.
set -euo pipefail
BUILD=$1
ROWS=${OVRA_BENCH_ROWS:-100000}
TRANSACTIONS=${OVRA_BENCH_TRANSACTIONS:-2000}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/temp_cluster.sh"
psql >/dev/null <<SQL
CREATE EXTENSION ovra CASCADE;
CREATE TABLE public.src (id int PRIMARY KEY, body text);
SQL
KB_SOURCE=public.src
. "$here/lib/kb_bench.sh"

compare retrieve_key "SELECT * FROM ovra.retrieve_key('public.kb', 'q', 10)" \
  "SELECT source_id, value <=> (SELECT ovra.encode_text('e', 'q')::vector) AS distance FROM public.kb ORDER BY distance LIMIT 10" \
  raw "raw query"
