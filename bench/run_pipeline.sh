#!/usr/bin/env bash
# run_pipeline over a table source against the same embeddings written by hand, on a temporary
# cluster with pgvector: the random MiniLM-shaped BERT of bench/bert_embed_peer.py served by the
# fixture hub as a bert_local model (warmed once), OVRA_BENCH_ROWS (default 10^5) short texts, and a
# one-step KnowledgeBase pipeline at batch_size 100 with no vector index. Timed: run_pipeline,
# against one INSERT ... SELECT into an identical table of ovra.encode_text_batch over all texts
# WITH ORDINALITY, joined to the keys by position (the peer). Last line: the ratio peer/pipeline,
# of the medians of OVRA_BENCH_ROUNDS (default 3) rounds run in turns (pipeline then peer, then peer
# then pipeline, ...), so that a change of the machine's load falls on both alike; each round starts
# from a new pipeline and an empty peer table. OVRA_BENCH_THREADS (default 4) is the CPU budget of
# both, OVRA_BENCH_BATCH (default 100) the pipeline's batch size. $1: the (Release) build
# directory, whose library is installed.
set -euo pipefail
ROWS=${OVRA_BENCH_ROWS:-100000}
THREADS=${OVRA_BENCH_THREADS:-4}
BATCH=${OVRA_BENCH_BATCH:-100}
ROUNDS=${OVRA_BENCH_ROUNDS:-3}
here=$(cd "$(dirname "$0")" && pwd)
hubdir=$(mktemp -d)
python3 "$here/run_pipeline_model.py" "$hubdir" >/dev/null 2>&1
# The hub serves until its standard input closes: a coprocess's stays open with this shell.
coproc HUB { "$1/model/ovra_fixture_hub_server" "$hubdir"; }
hub_pid=$HUB_PID
read -r port <&"${HUB[0]}"
export HF_ENDPOINT="http://127.0.0.1:$port"
cachedir=$(mktemp -d)
chmod 777 "$cachedir"
export TMPDIR=$cachedir
. "$here/lib/temp_cluster.sh"
trap 'cleanup; kill $hub_pid 2>/dev/null || true; rm -rf "$hubdir" "$cachedir"' EXIT

psql -c "ALTER SYSTEM SET ovra.max_threads = $THREADS" -c "SELECT pg_reload_conf()" >/dev/null
psql >/dev/null <<SQL
SET ovra.download_log_level = 'off';
CREATE EXTENSION ovra CASCADE;
SELECT ovra.create_model('m', 'bert_local', '{"model": "ovra-bench/minilm", "revision": "main"}');
CREATE TABLE public.docs (id int PRIMARY KEY, body text);
INSERT INTO public.docs SELECT g, format('w%s w%s w%s w%s w%s w%s w%s w%s', g % 30000, (g * 7) % 30000, (g * 13) % 30000,
  (g * 17) % 30000, (g * 19) % 30000, (g * 23) % 30000, (g * 29) % 30000, (g * 31) % 30000) FROM generate_series(1, $ROWS) g;
CREATE TABLE public.peer_kb (id BIGSERIAL UNIQUE NOT NULL, pipeline_id INT NOT NULL, source_id TEXT NOT NULL,
  part_ids BIGINT[], value vector(384), PRIMARY KEY (pipeline_id, source_id, part_ids));
SQL

timed_ms() {
  psql 2>&1 <<SQL | sed -n 's/.*WARNING:  ms //p'
SET ovra.download_log_level = 'off';
SET client_min_messages = warning;
SELECT ovra.encode_text('m', 'warm');
DO \$\$
DECLARE
  t0 timestamptz := clock_timestamp();
BEGIN
  $1
  RAISE WARNING 'ms %', extract(epoch FROM clock_timestamp() - t0) * 1000;
END
\$\$;
SQL
}

new_pipeline() {
  psql >/dev/null <<SQL
SET client_min_messages = warning;
SELECT ovra.delete_pipeline('p') FROM ovra.pipeline_registry WHERE name = 'p';
DROP TABLE IF EXISTS public.pipeline_p;
SELECT name FROM ovra.create_pipeline('p', 'docs', 'KnowledgeBase', 'id', 'body',
  step_1_options => ovra.knowledge_base_config('m', 'Text', vector_index => ovra.vector_index_disabled_config()),
  batch_size => $BATCH);
TRUNCATE public.peer_kb;
SQL
}
run_pipeline_ms() { timed_ms "PERFORM ovra.run_pipeline('p');"; }
run_peer_ms() {
  timed_ms "INSERT INTO public.peer_kb (pipeline_id, source_id, part_ids, value)
    SELECT 1, k.id::text, '{0}', e.v::vector
    FROM (SELECT array_agg(id ORDER BY id) AS ids, array_agg(body ORDER BY id) AS bodies FROM public.docs) a,
         LATERAL ovra.encode_text_batch('m', a.bodies) WITH ORDINALITY e(v, i)
         JOIN LATERAL unnest(a.ids) WITH ORDINALITY k(id, i) ON k.i = e.i;"
}
pipeline_all="" peer_all=""
for ((r = 0; r < ROUNDS; r++)); do
  new_pipeline
  if ((r % 2 == 0)); then
    p=$(run_pipeline_ms); q=$(run_peer_ms)
  else
    q=$(run_peer_ms); p=$(run_pipeline_ms)
  fi
  counts=$(psql -c "SELECT (SELECT count(*) FROM public.pipeline_p), (SELECT count(*) FROM public.peer_kb)")
  [ "$counts" = "$ROWS|$ROWS" ] || { echo "rows written: $counts, expected $ROWS each" >&2; exit 1; }
  pipeline_all+=" $p" peer_all+=" $q"
done
median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
pipeline_ms=$(echo "$pipeline_all" | median)
peer_ms=$(echo "$peer_all" | median)
echo "rounds (ms): run_pipeline$pipeline_all; peer$peer_all"
python3 - "$ROWS" "$pipeline_ms" "$peer_ms" <<'PY'
import sys
rows, pipeline, peer = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
print("%d short texts into a vector table: run_pipeline %.0f rows/s, one INSERT ... SELECT of encode_text_batch %.0f rows/s"
      % (rows, rows / (pipeline / 1000), rows / (peer / 1000)))
print("ratio peer/pipeline: %.2f" % (peer / pipeline))
PY
