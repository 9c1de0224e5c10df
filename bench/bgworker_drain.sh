#!/usr/bin/env bash
# The pipeline worker draining a backlog against run_pipeline over the same rows, on a temporary
# cluster: 10^5 queued rows (OVRA_BENCH_ROWS), the dummy model, batch size 100, a wait cap of 100 ms.
# Each side's rate is taken from its own vector table, first to last vector row, so both count the
# same span. Then a writer of 20 rows/s into a pipeline with a 1 s interval gives the p50 and p99 of
# INSERT-to-vector latency. Last line: the ratio worker/manual rows/s.
# $1: the (Release) build directory, whose library is installed.
set -euo pipefail
ROWS=${OVRA_BENCH_ROWS:-100000}
. "$(dirname "$0")/lib/temp_cluster.sh"

psql -c "ALTER SYSTEM SET ovra.bgworker_idle_wait_ms = 100" >/dev/null
runuser -u postgres -- "$BIN/pg_ctl" -D "$tmp/data" -l "$tmp/server.log" -w restart >/dev/null

psql >/dev/null <<SQL
CREATE EXTENSION ovra CASCADE;
CREATE TABLE public.docs_w (id bigint PRIMARY KEY, body text);
CREATE TABLE public.docs_m (id bigint PRIMARY KEY, body text);
CREATE TABLE public.docs_l (id bigint PRIMARY KEY, body text, inserted_at timestamptz DEFAULT clock_timestamp());
INSERT INTO public.docs_w SELECT g, 'document ' || g || ' about the bench' FROM generate_series(1, $ROWS) g;
INSERT INTO public.docs_m SELECT * FROM public.docs_w;
SELECT ovra.create_pipeline('m', 'public.docs_m', 'KnowledgeBase', 'id', 'body', auto_processing => 'Disabled',
  batch_size => 100, step_1_options => '{"model": "dummy", "data_format": "Text"}');
SELECT ovra.create_pipeline('l', 'public.docs_l', 'KnowledgeBase', 'id', 'body', auto_processing => 'Background',
  batch_size => 100, background_sync_interval => '1 second', step_1_options => '{"model": "dummy", "data_format": "Text"}');
ALTER TABLE public.pipeline_m ADD COLUMN at timestamptz DEFAULT clock_timestamp();
ALTER TABLE public.pipeline_l ADD COLUMN at timestamptz DEFAULT clock_timestamp();
SQL

# The manual side first, in its own statement.
psql -c "SELECT ovra.run_pipeline('m')" >/dev/null

# The worker's side: created in Background mode over the rows already there, which it queues.
psql >/dev/null <<SQL
SELECT ovra.create_pipeline('w', 'public.docs_w', 'KnowledgeBase', 'id', 'body', auto_processing => 'Disabled',
  batch_size => 100, background_sync_interval => '1 second', step_1_options => '{"model": "dummy", "data_format": "Text"}');
ALTER TABLE public.pipeline_w ADD COLUMN at timestamptz DEFAULT clock_timestamp();
SELECT ovra.update_pipeline('w', auto_processing => 'Background');
SQL
for _ in $(seq 1 1200); do
  [ "$(psql -c "SELECT count(*) FROM public.pipeline_w")" = "$ROWS" ] && break
  sleep 0.5
done
[ "$(psql -c "SELECT count(*) FROM public.pipeline_w")" = "$ROWS" ] || { echo "the worker did not drain the backlog" >&2; exit 1; }

# The writer: 20 rows/s for 15 s into the 1 s pipeline.
for i in $(seq 1 300); do
  psql -c "INSERT INTO public.docs_l (id, body) VALUES ($i, 'live row $i')" >/dev/null
  sleep 0.05
done
for _ in $(seq 1 100); do
  [ "$(psql -c "SELECT count(*) FROM public.pipeline_l")" = 300 ] && break
  sleep 0.2
done

psql <<'SQL'
WITH rates AS (
  SELECT (SELECT (count(*) - 1) / extract(epoch FROM max(at) - min(at)) FROM public.pipeline_w) AS worker,
         (SELECT (count(*) - 1) / extract(epoch FROM max(at) - min(at)) FROM public.pipeline_m) AS manual),
lat AS (
  SELECT extract(epoch FROM v.at - d.inserted_at) * 1000 AS ms
    FROM public.pipeline_l v JOIN public.docs_l d ON v.source_id = d.id::text)
SELECT format('worker: %s rows/s', round(worker::numeric, 1)) FROM rates
UNION ALL SELECT format('run_pipeline: %s rows/s', round(manual::numeric, 1)) FROM rates
UNION ALL SELECT format('INSERT-to-vector latency at 20 rows/s, 1 s interval: p50 %s ms, p99 %s ms',
  round(percentile_disc(0.5) WITHIN GROUP (ORDER BY ms)::numeric, 1),
  round(percentile_disc(0.99) WITHIN GROUP (ORDER BY ms)::numeric, 1)) FROM lat
UNION ALL SELECT format('ratio worker/manual: %s', round((worker / manual)::numeric, 3)) FROM rates;
SQL
