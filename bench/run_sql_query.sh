#!/usr/bin/env bash
# ovra.run_sql_query over 100,000 rows against the same rows turned into JSONB by plain SQL, on a
# temporary cluster: run_sql_query checks the query with the raw parser, runs it in a read-only
# subtransaction, copies the rows out and rolls back before it hands them over. The median of
# OVRA_BENCH_ROUNDS (default 10) after one warm-up each; the last line is the ratio plain/ovra in
# milliseconds (1.0: the containment costs nothing). The planner drops the unused row_to_json of
# that peer (count(*) needs no column), so the line before it also gives the ratio against the
# same query counting the JSONB values, which makes the server compute them. $1: the (Release)
# build directory, whose library is installed.
set -euo pipefail
ROUNDS=${OVRA_BENCH_ROUNDS:-10}
. "$(dirname "$0")/lib/temp_cluster.sh"

psql -c "CREATE EXTENSION ovra CASCADE" >/dev/null

query="SELECT g AS id, md5(g::text) AS label, g * 0.5 AS half FROM generate_series(1, 100000) g"
ovra_ms=$(median_ms "SELECT count(*) INTO result FROM ovra.run_sql_query('$query');")
plain_ms=$(median_ms "SELECT count(*) INTO result FROM (SELECT row_to_json(t)::jsonb FROM ($query) t) s;")
computed_ms=$(median_ms "SELECT count(j) INTO result FROM (SELECT row_to_json(t)::jsonb AS j FROM ($query) t) s;")
echo "100000 rows: ovra.run_sql_query $ovra_ms ms, plain row_to_json $plain_ms ms, row_to_json computed $computed_ms ms"
python3 -c "print('ratio computed/run_sql_query ms at 100000 rows: %.2f' % ($computed_ms / $ovra_ms))"
python3 -c "print('ratio plain/run_sql_query ms at 100000 rows: %.2f' % ($plain_ms / $ovra_ms))"
