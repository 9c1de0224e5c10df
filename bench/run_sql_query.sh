#!/usr/bin/env bash
# ovra.run_sql_query over 100,000 rows against the same rows turned into JSONB by plain SQL, on a
# temporary cluster: run_sql_query checks the query with the raw parser, runs it in a read-only
# subtransaction, copies the rows out and rolls back before it hands them over. The medians of
# OVRA_BENCH_ROUNDS (default 10) after one warm-up, the two run in turns; the last line is the ratio
# plain/ovra in milliseconds (1.0: the containment costs nothing).
# The peer keeps its JSONB values in a materialised CTE and counts them: run_sql_query computes every
# value and stores it in its result before count(*) sees a row, and so does the peer. Counting
# `row_to_json(t)::jsonb` straight from the subquery is no peer: count(*) needs no column, so the
# planner drops the unused row_to_json and the server computes no JSONB at all; that query's time is
# shown too, as is count(j), which computes each value but stores none. $1: the (Release) build
# directory, whose library is installed.
set -euo pipefail
ROUNDS=${OVRA_BENCH_ROUNDS:-10}
. "$(dirname "$0")/lib/temp_cluster.sh"

psql -c "CREATE EXTENSION ovra CASCADE" >/dev/null

query="SELECT g AS id, md5(g::text) AS label, g * 0.5 AS half FROM generate_series(1, 100000) g"
read -r ovra_ms plain_ms < <(median_pair_ms "SELECT count(*) INTO result FROM ovra.run_sql_query('$query');" \
  "WITH s AS MATERIALIZED (SELECT row_to_json(t)::jsonb AS j FROM ($query) t) SELECT count(*) INTO result FROM s;")
computed_ms=$(median_ms "SELECT count(j) INTO result FROM (SELECT row_to_json(t)::jsonb AS j FROM ($query) t) s;")
skipped_ms=$(median_ms "SELECT count(*) INTO result FROM (SELECT row_to_json(t)::jsonb FROM ($query) t) s;")
echo "100000 rows: ovra.run_sql_query $ovra_ms ms, plain JSONB kept in a materialised CTE $plain_ms ms" \
  "(counted as computed, none kept: $computed_ms ms; with the unused row_to_json dropped: $skipped_ms ms)"
python3 -c "print('ratio plain/run_sql_query ms at 100000 rows: %.2f' % ($plain_ms / $ovra_ms))"
