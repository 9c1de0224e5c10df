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

echo "SELECT * FROM ovra.retrieve_key('public.kb', 'q', 10);" >"$tmp/ovra.sql"
echo "SELECT source_id, value <=> (SELECT ovra.encode_text('e', 'q')::vector) AS distance FROM public.kb ORDER BY distance LIMIT 10;" >"$tmp/raw.sql"
chown postgres: "$tmp"/*.sql
[ "$(psql -f "$tmp/ovra.sql" | wc -l)" = 10 ] || { echo "retrieve_key did not return 10 rows" >&2; exit 1; }
[ "$(psql -f "$tmp/raw.sql" | wc -l)" = 10 ] || { echo "the raw query did not return 10 rows" >&2; exit 1; }

read -r o r < <(latency_pair "$tmp/ovra.sql" "$tmp/raw.sql" "$TRANSACTIONS")
awk -v o="$o" -v r="$r" -v rows="$ROWS" 'BEGIN {
  printf "rows %d, 1 client, mean latency: retrieve_key %.3f ms, raw query %.3f ms\n", rows, o, r
  printf "difference retrieve_key - raw: %.3f ms\n", o - r
  printf "ratio raw/retrieve_key: %.3f\n", r / o
}'

# The same pair in one session (no client round trip, each statement parsed and planned per call
# as a client's would be): medians of OVRA_BENCH_ROUNDS (default 400) calls each, in turns.
ROUNDS=${OVRA_BENCH_ROUNDS:-400}
read -r so sr < <(median_pair_ms "EXECUTE \$q\$SELECT count(*) FROM ovra.retrieve_key('public.kb', 'q', 10)\$q\$ INTO result;" "EXECUTE \$q\$SELECT count(*) FROM (SELECT source_id, value <=> (SELECT ovra.encode_text('e', 'q')::vector) AS distance FROM public.kb ORDER BY distance LIMIT 10) x\$q\$ INTO result;")
awk -v o="$so" -v r="$sr" 'BEGIN {
  printf "in one session, median: retrieve_key %.3f ms, raw %.3f ms, ratio %.3f\n", o, r, r / o
}'
