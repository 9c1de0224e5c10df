#!/usr/bin/env bash
# ovra.retrieve_text against the same nearest-neighbour query written by hand and joined to the
# source table for the text, with pgbench (1 client, OVRA_BENCH_TRANSACTIONS = 2,000 transactions
# each, after 200 of warm-up) on a temporary cluster: the knowledge base of lib/kb_bench.sh over
# OVRA_BENCH_ROWS (default 10^5) vectors, whose pipeline's source docs(id bigint primary key, body
# text) holds a 1 KB text per source. Both encode the query through the same model on every call.
# Prints both mean latencies, their difference and the ratio hand-written/retrieve_text (1.0: retrieval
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
CREATE TABLE public.docs (id bigint PRIMARY KEY, body text);
INSERT INTO public.docs SELECT i, repeat(md5(i::text), 32) FROM generate_series(0, $ROWS - 1) i;
VACUUM ANALYZE public.docs;
SQL
KB_SOURCE=public.docs
. "$here/lib/kb_bench.sh"

compare retrieve_text "SELECT * FROM ovra.retrieve_text('public.kb', 'q', 10)" \
  "SELECT h.source_id, d.body, h.distance FROM (SELECT source_id, value <=> (SELECT ovra.encode_text('e', 'q')::vector) AS distance FROM public.kb ORDER BY distance LIMIT 10) h JOIN public.docs d ON d.id = h.source_id::bigint ORDER BY h.distance" \
  hand-written "hand-written query"
