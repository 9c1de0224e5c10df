# Sourced by the knowledge-base retrieval benchmarks, after lib/temp_cluster.sh: the query model
# `e`, ovra_fake_service answering 384 floats (stopped when the script exits), and the knowledge
# base public.kb of pipeline kbp over the source table $KB_SOURCE (key id, data body; the caller
# creates and fills it), holding $ROWS random 384-dimension vectors, one per source id 0 .. ROWS-1,
# with Cosine distance and an hnsw index (m 16, ef_construction 64). `latency_pair A B N` runs the
# pgbench files A and B (1 client) after 200 transactions of warm-up each, in turns of N/2
# transactions (A B B A), so that a change of the machine's load falls on both: "MS_A MS_B".
# $BUILD: the build directory of ovra_fake_service.
echo '{"routes": {"/v1/embeddings": {"width": 384}}}' >"$tmp/scenario.json"
mkfifo "$tmp/stdin"
"$BUILD/model/ovra_fake_service" "$tmp/scenario.json" /dev/null <"$tmp/stdin" >"$tmp/port" &
fake_pid=$!
exec 3>"$tmp/stdin"  # the service stops when its standard input closes
trap 'cleanup; kill "$fake_pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s "$tmp/port" ] && break; sleep 0.1; done
url="http://127.0.0.1:$(head -1 "$tmp/port")/v1/embeddings"
psql -c "ALTER SYSTEM SET ovra.egress_allowlist = '127.0.0.1'" -c "SELECT pg_reload_conf()" >/dev/null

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
SET maintenance_work_mem = '1GB';
SELECT ovra.create_model('e', 'embeddings', '{"url": "$url", "model": "bench"}');
SELECT ovra.create_pipeline('kbp', '$KB_SOURCE', 'KnowledgeBase', 'id', 'body', destination => 'kb',
  step_1_options => ovra.knowledge_base_config('e', 'Text', 'Cosine', ovra.vector_index_disabled_config()));
COPY public.kb (pipeline_id, source_id, part_ids, value) FROM '$tmp/vectors.copy';
UPDATE public.kb SET pipeline_id = (SELECT id FROM ovra.pipeline_registry WHERE name = 'kbp');
CREATE INDEX kb_hnsw ON public.kb USING hnsw (value vector_cosine_ops) WITH (m = 16, ef_construction = 64);
VACUUM ANALYZE public.kb;
SQL

latency() {  # FILE TRANSACTIONS -> mean latency in ms
  runuser -u postgres -- "$BIN/pgbench" -n -c 1 -t "$2" -f "$1" -h "$tmp" postgres 2>/dev/null |
    sed -n 's/^latency average = \([0-9.]*\) ms$/\1/p'
}

latency_pair() {
  local half=$(($3 / 2)) a1 a2 b1 b2
  latency "$1" 200 >/dev/null
  latency "$2" 200 >/dev/null
  a1=$(latency "$1" $half); b1=$(latency "$2" $half)
  b2=$(latency "$2" $half); a2=$(latency "$1" $half)
  awk -v a1="$a1" -v a2="$a2" -v b1="$b1" -v b2="$b2" 'BEGIN { printf "%.3f %.3f\n", (a1 + a2) / 2, (b1 + b2) / 2 }'
}

# `compare NAME OVRA_QUERY PEER_QUERY PEER PEER_LONG`: both queries (each must give 10 rows) timed
# by latency_pair over $TRANSACTIONS, then in one session (no client round trip, each statement
# parsed and planned per call as a client's would be): medians of OVRA_BENCH_ROUNDS (default 400)
# calls each, in turns. PEER and PEER_LONG name the peer in the printed lines.
compare() {
  local name=$1 ours=$2 peer=$3 word=$4 long=$5 o r so sr
  echo "$ours;" >"$tmp/ovra.sql"
  echo "$peer;" >"$tmp/raw.sql"
  chown postgres: "$tmp"/*.sql
  [ "$(psql -f "$tmp/ovra.sql" | wc -l)" = 10 ] || { echo "$name did not return 10 rows" >&2; exit 1; }
  [ "$(psql -f "$tmp/raw.sql" | wc -l)" = 10 ] || { echo "the $long did not return 10 rows" >&2; exit 1; }
  read -r o r < <(latency_pair "$tmp/ovra.sql" "$tmp/raw.sql" "$TRANSACTIONS")
  awk -v o="$o" -v r="$r" -v rows="$ROWS" -v n="$name" -v w="$word" -v l="$long" 'BEGIN {
    printf "rows %d, 1 client, mean latency: %s %.3f ms, %s %.3f ms\n", rows, n, o, l, r
    printf "difference %s - %s: %.3f ms\n", n, w, o - r
    printf "ratio %s/%s: %.3f\n", w, n, r / o
  }'
  ROUNDS=${OVRA_BENCH_ROUNDS:-400}
  read -r so sr < <(median_pair_ms "EXECUTE \$q\$SELECT count(*) FROM ($ours) x\$q\$ INTO result;" \
    "EXECUTE \$q\$SELECT count(*) FROM ($peer) x\$q\$ INTO result;")
  awk -v o="$so" -v r="$sr" -v n="$name" -v w="$word" 'BEGIN {
    printf "in one session, median: %s %.3f ms, %s %.3f ms, ratio %.3f\n", n, o, w, r, r / o
  }'
}
