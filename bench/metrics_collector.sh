#!/usr/bin/env bash
# One pass of the metrics collector against the view that counts the same pipelines, on a
# temporary cluster: OVRA_BENCH_PIPELINES (default 100) Disabled pipelines (so that no pipeline
# worker runs) of OVRA_BENCH_ROWS (default 10^4) source rows each, owned half by one role and half
# by another, a tenth of them run once (their destinations full). Timed:
# ovra_test.collect_metrics_once() (the listing; per pipeline a subtransaction, the owner's
# identity, get_pipeline_metrics and the conditional upsert; the clean-up) against SELECT * FROM
# ovra.pipeline_metrics (get_pipeline_metrics once per pipeline), median of OVRA_BENCH_ROUNDS
# (default 10) of each in turns, after a warm-up pass that writes the rows, which are checked
# against the view's first. Last line: the ratio view/pass (1.0: the pass costs only the counting).
# $1: the build directory, whose library is installed (the test extension is needed).
set -euo pipefail
ROUNDS=${OVRA_BENCH_ROUNDS:-10}
PIPELINES=${OVRA_BENCH_PIPELINES:-100}
ROWS=${OVRA_BENCH_ROWS:-10000}
. "$(dirname "$0")/lib/temp_cluster.sh"

psql >/dev/null 2>"$tmp/setup.err" <<SQL || { cat "$tmp/setup.err" >&2; exit 1; }
CREATE EXTENSION ovra_test CASCADE;
CREATE ROLE owner_a NOLOGIN IN ROLE ovra_users;
CREATE ROLE owner_b NOLOGIN IN ROLE ovra_users;
CREATE SCHEMA data;
GRANT ALL ON SCHEMA data TO owner_a, owner_b;
SELECT format('SET ROLE %s; CREATE TABLE data.src_%s (id bigint PRIMARY KEY, body text);
  INSERT INTO data.src_%s SELECT g, %L || g FROM generate_series(1, $ROWS) g;
  SELECT ovra.create_pipeline(%L, %L, %L, %L, %L, step_1_options => %L); %s RESET ROLE;',
  CASE WHEN i % 2 = 0 THEN 'owner_a' ELSE 'owner_b' END, i, i, 'document number ', 'p' || i, 'data.src_' || i,
  'KnowledgeBase', 'id', 'body', '{"model": "dummy", "data_format": "Text"}',
  CASE WHEN i % 10 = 0 THEN format('SELECT ovra.run_pipeline(%L);', 'p' || i) ELSE '' END)
  FROM generate_series(1, $PIPELINES) i \gexec
SQL

# The warm-up pass writes every pipeline's row, and they hold what the view shows.
psql -c "SELECT ovra_test.collect_metrics_once()" >/dev/null
differ=$(psql -c "SELECT count(*) FROM (SELECT * FROM ovra.pipeline_metrics) v FULL JOIN ovra.pipeline_metrics_collection c USING (pipeline)
  WHERE c.owner_role IS NULL OR v.\"Status\" IS NULL
     OR (v.\"table: unprocessed rows\", v.\"count(source records)\", v.\"count(destination records)\", v.\"Status\")
        IS DISTINCT FROM (c.\"table: unprocessed rows\", c.\"count(source records)\", c.\"count(destination records)\", c.\"Status\")")
[ "$differ" = 0 ] || { echo "the collector's rows and the view differ in $differ pipelines" >&2; psql -c "SELECT * FROM ovra.pipeline_metrics_collection ORDER BY 1" -c "SELECT * FROM ovra.pipeline_metrics ORDER BY 1" >&2; exit 1; }
sources=$(psql -c "SELECT sum(\"count(source records)\") FROM ovra.pipeline_metrics_collection")
[ "$sources" = $((PIPELINES * ROWS)) ] || { echo "the collector counted $sources source rows" >&2; exit 1; }

times=$(median_pair_ms "PERFORM ovra_test.collect_metrics_once();" "PERFORM * FROM ovra.pipeline_metrics;")
read -r pass_ms view_ms <<<"$times"
python3 - "$PIPELINES" "$ROWS" "$pass_ms" "$view_ms" <<'PY'
import sys
pipelines, rows, ours, view = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
print(f"pipelines: {pipelines} of {rows} source rows")
print(f"collector pass:             {ours:.3f} ms")
print(f"SELECT * FROM pipeline_metrics: {view:.3f} ms")
print(f"ratio view / pass: {view / ours:.2f}")
PY
