#!/usr/bin/env bash
# ovra.retrieve_text against the same nearest-neighbour query written by hand and joined to the
# source table for the text, with pgbench (1 client,
# OVRA_BENCH_TRANSACTIONS = 2,000 transactions each, after 200 of warm-up) on a temporary cluster:
# OVRA_BENCH_ROWS (default 10^5) random 384-dimension vectors, one per source, COPYed into a
# registered knowledge base with Cosine distance and an hnsw index (m 16, ef_construction 64), whose
# pipeline's source docs(id bigint primary key, body text) holds a 1 KB text per source; the query
# model is ovra_fake_service answering 384 floats. Both encode the query through the same model on
# every call. Prints both mean latencies, their difference, and last the ratio raw/retrieve_text
# (1.0: retrieval costs nothing beyond the query itself).
# $1: the (Release) build directory, whose library is installed.
set -euo pipefail
BUILD=$1
ROWS=${OVRA_BENCH_ROWS:-100000}
TRANSACTIONS=${OVRA_BENCH_TRANSACTIONS:-2000}
BIN=$(pg_config --bindir)
tmp=$(mktemp -d)
chown postgres: "$tmp"
cleanup() {
  runuser -u postgres -- "$BIN/pg_ctl" -D "$tmp/data" -m immediate stop >/dev/null 2>&1 || true
  [ -n "${fake_pid:-}" ] && kill "$fake_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

echo '{"routes": {"/v1/embeddings": {"width": 384}}}' >"$tmp/scenario.json"
mkfifo "$tmp/stdin"
"$BUILD/model/ovra_fake_service" "$tmp/scenario.json" /dev/null <"$tmp/stdin" >"$tmp/port" &
fake_pid=$!
exec 3>"$tmp/stdin"  # the service stops when its standard input closes
for _ in $(seq 100); do [ -s "$tmp/port" ] && break; sleep 0.1; done
url="http://127.0.0.1:$(head -1 "$tmp/port")/v1/embeddings"

runuser -u postgres -- "$BIN/initdb" -A trust -E UTF8 --locale=C.UTF-8 -D "$tmp/data" >/dev/null
printf "listen_addresses = ''\nunix_socket_directories = '%s'\nshared_preload_libraries = 'ovra'\novra.egress_allowlist = '127.0.0.1'\nclient_min_messages = warning\nmaintenance_work_mem = '1GB'\n" \
  "$tmp" >>"$tmp/data/postgresql.conf"
runuser -u postgres -- "$BIN/pg_ctl" -D "$tmp/data" -l "$tmp/server.log" -w start >/dev/null
psql() { runuser -u postgres -- "$BIN/psql" -X -q -h "$tmp" -d postgres -v ON_ERROR_STOP=1 -tA "$@"; }

python3 - "$ROWS" >"$tmp/vectors.copy" <<'PY'
import sys
import numpy as np
rng = np.random.default_rng(1)
out = sys.stdout
for i in range(int(sys.argv[1])):
    v = rng.random(384, dtype=np.float32)
    out.write("1\t%d\t{0}\t[%s]\n" % (i, ",".join("%.6g" % x for x in v)))
PY
chown postgres: "$tmp/vectors.copy"

psql >/dev/null <<SQL
CREATE EXTENSION ovra CASCADE;
SELECT ovra.create_model('e', 'embeddings', '{"url": "$url", "model": "bench"}');
CREATE TABLE public.docs (id bigint PRIMARY KEY, body text);
INSERT INTO public.docs SELECT i, repeat(md5(i::text), 32) FROM generate_series(0, $ROWS - 1) i;
SELECT ovra.create_pipeline('kbp', 'public.docs', 'KnowledgeBase', 'id', 'body', destination => 'kb',
  step_1_options => ovra.knowledge_base_config('e', 'Text', 'Cosine', ovra.vector_index_disabled_config()));
COPY public.kb (pipeline_id, source_id, part_ids, value) FROM '$tmp/vectors.copy';
UPDATE public.kb SET pipeline_id = (SELECT id FROM ovra.pipeline_registry WHERE name = 'kbp');
CREATE INDEX kb_hnsw ON public.kb USING hnsw (value vector_cosine_ops) WITH (m = 16, ef_construction = 64);
VACUUM ANALYZE public.kb;
VACUUM ANALYZE public.docs;
SQL

echo "SELECT * FROM ovra.retrieve_text('public.kb', 'q', 10);" >"$tmp/ovra.sql"
echo "SELECT h.source_id, d.body, h.distance FROM (SELECT source_id, value <=> (SELECT ovra.encode_text('e', 'q')::vector) AS distance FROM public.kb ORDER BY distance LIMIT 10) h JOIN public.docs d ON d.id = h.source_id::bigint ORDER BY h.distance;" >"$tmp/raw.sql"
chown postgres: "$tmp"/*.sql
[ "$(psql -f "$tmp/ovra.sql" | wc -l)" = 10 ] || { echo "retrieve_text did not return 10 rows" >&2; exit 1; }
[ "$(psql -f "$tmp/raw.sql" | wc -l)" = 10 ] || { echo "the raw query did not return 10 rows" >&2; exit 1; }

latency() {  # FILE TRANSACTIONS -> mean latency in ms
  runuser -u postgres -- "$BIN/pgbench" -n -c 1 -t "$2" -f "$1" -h "$tmp" postgres 2>/dev/null |
    sed -n 's/^latency average = \([0-9.]*\) ms$/\1/p'
}
latency "$tmp/ovra.sql" 200 >/dev/null
latency "$tmp/raw.sql" 200 >/dev/null
# In turns, halves of the transactions each, so that a change of the machine's load falls on both.
half=$((TRANSACTIONS / 2))
o1=$(latency "$tmp/ovra.sql" $half); r1=$(latency "$tmp/raw.sql" $half)
r2=$(latency "$tmp/raw.sql" $half); o2=$(latency "$tmp/ovra.sql" $half)
awk -v o1="$o1" -v o2="$o2" -v r1="$r1" -v r2="$r2" -v rows="$ROWS" 'BEGIN {
  o = (o1 + o2) / 2; r = (r1 + r2) / 2
  printf "rows %d, 1 client, mean latency: retrieve_text %.3f ms, hand-written query %.3f ms\n", rows, o, r
  printf "difference retrieve_text - hand-written: %.3f ms\n", o - r
  printf "ratio hand-written/retrieve_text: %.3f\n", r / o
}'
