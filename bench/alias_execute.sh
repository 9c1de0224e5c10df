#!/usr/bin/env bash
# ovra.execute_semantic_alias over a 100,000-row table of six columns against the same query turned
# into JSONB by plain SQL, in one session of a temporary cluster: the alias is looked up, its query
# checked with the raw parser, run in a read-only subtransaction whose rows are read into memory as
# JSON values before the first is returned. The medians of OVRA_BENCH_ROUNDS (default 10) after one
# warm-up, the two run in turns; the last line is the ratio plain/alias in milliseconds (1.0: the
# alias costs nothing over the plain query).
# The peer keeps its JSONB values in a materialised CTE and counts them, since the alias computes
# and stores every value before count(*) sees a row. The form that counts straight from the
# subquery is shown too: there the planner drops the unused row_to_json and no JSONB is made at all.
# $1: the (Release) build directory, whose library is installed.
set -euo pipefail
ROUNDS=${OVRA_BENCH_ROUNDS:-10}
. "$(dirname "$0")/lib/temp_cluster.sh"

psql -c "CREATE EXTENSION ovra CASCADE" >/dev/null
psql <<'SQL' >/dev/null
CREATE TABLE bench_orders (id int PRIMARY KEY, customer_id int, status text, total numeric(12,2), placed date, note text);
INSERT INTO bench_orders
  SELECT g, g % 1000, CASE WHEN g % 3 = 0 THEN 'open' ELSE 'closed' END, (g % 10000) / 7.0,
         DATE '2024-01-01' + g % 365, md5(g::text)
  FROM generate_series(1, 100000) g;
ANALYZE bench_orders;
SELECT ovra.create_semantic_alias('a', 'every order', 'SELECT * FROM bench_orders');
SQL

query="SELECT * FROM bench_orders"
read -r alias_ms plain_ms < <(median_pair_ms "SELECT count(*) INTO result FROM ovra.execute_semantic_alias('a');" \
  "WITH s AS MATERIALIZED (SELECT row_to_json(t)::jsonb AS j FROM ($query) t) SELECT count(*) INTO result FROM s;")
skipped_ms=$(median_ms "SELECT count(*) INTO result FROM (SELECT row_to_json(t)::jsonb FROM ($query) t) s;")
echo "100000 rows of six columns: ovra.execute_semantic_alias $alias_ms ms, plain JSONB kept in a materialised CTE" \
  "$plain_ms ms (counted straight from the subquery, the unused row_to_json dropped: $skipped_ms ms)"
python3 -c "print('ratio plain/alias ms at 100000 rows: %.2f' % ($plain_ms / $alias_ms))"
