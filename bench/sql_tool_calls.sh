#!/usr/bin/env bash
# One batch of 1,000 calls of a one-row SQL tool against a PL/pgSQL loop that runs the same wrapped
# statement 1,000 times, each in a BEGIN ... EXCEPTION block (one subtransaction each), on a
# temporary cluster. The batch reads the tool's row from the registry and checks and plans its
# statement once, then rewrites its placeholders, binds the values and switches identity for every
# call; the loop's EXECUTE parses and plans its statement every time. The medians of
# OVRA_BENCH_ROUNDS (default 10) after one warm-up, the two run in turns; the last line is the ratio
# loop/batch in milliseconds (1.0: the batch costs what the loop does). $1: the (Release) build
# directory, whose library is installed.
set -euo pipefail
ROUNDS=${OVRA_BENCH_ROUNDS:-10}
. "$(dirname "$0")/lib/temp_cluster.sh"

psql -c "CREATE EXTENSION ovra_test CASCADE" >/dev/null
psql -c "CREATE TABLE items AS SELECT g AS id, 'item ' || g AS label FROM generate_series(1, 1000) g; ALTER TABLE items ADD PRIMARY KEY (id)"
psql -c "SELECT ovra.create_sql_tool('item', 'One item.', 'SELECT id, label FROM items WHERE id = \${id}::int', '[]')" >/dev/null
psql -c "CREATE TABLE calls AS SELECT jsonb_agg(jsonb_build_object('name', 'item', 'arguments', jsonb_build_object('id', g))) AS c
         FROM generate_series(1, 1000) g"

read -r batch_ms loop_ms < <(median_pair_ms "SELECT jsonb_array_length(ovra_test.invoke_tool_batch(c, '{}', NULL))::text INTO result FROM calls;" "
    FOR i IN 1..1000 LOOP
      BEGIN
        EXECUTE 'WITH t AS (SELECT id, label FROM items WHERE id = \$1::int) SELECT coalesce(jsonb_agg(row_to_json(t)), ''[]''::jsonb) FROM t'
          INTO result USING i::text;
      EXCEPTION WHEN OTHERS THEN
        result := SQLERRM;
      END;
    END LOOP;")
echo "1000 calls: one ovra batch $batch_ms ms, PL/pgSQL loop $loop_ms ms"
python3 -c "print('ratio loop/batch ms at 1000 calls: %.2f' % ($loop_ms / $batch_ms))"
