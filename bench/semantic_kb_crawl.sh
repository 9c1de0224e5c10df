#!/usr/bin/env bash
# refresh_semantic_kb against a crawl written in PL/pgSQL, on a temporary cluster: a schema of
# 10,000 tables of 8 columns, a tenth of them with a table comment and two column comments, the
# dummy model. The PL/pgSQL crawl builds the same rows (same definitions and comments, checked
# equal) with constant vectors, so it measures the catalogue reads, the text building and the
# inserts that the crawler also does; ovra's figure includes its embedding calls. Median of
# OVRA_BENCH_ROUNDS (default 3) runs of each, in turns; prints relations/s of each and last the
# ratio PL/pgSQL time / ovra time. $1: the (Release) build directory, whose library is installed.
set -euo pipefail
ROUNDS=${OVRA_BENCH_ROUNDS:-3}
TABLES=${OVRA_BENCH_TABLES:-10000}
. "$(dirname "$0")/lib/temp_cluster.sh"

psql >/dev/null <<SQL
CREATE EXTENSION ovra_test CASCADE;
CREATE SCHEMA crawl;
SELECT format('CREATE TABLE crawl.t%s (id serial PRIMARY KEY, a int NOT NULL, b text DEFAULT ''x'','
              ' c numeric(10,2), d varchar(40), e timestamptz DEFAULT now(), f int[], g boolean)', i)
  FROM generate_series(1, $TABLES) i \gexec
SELECT format('COMMENT ON TABLE crawl.t%s IS %L', i, 'table ' || i) FROM generate_series(10, $TABLES, 10) i \gexec
SELECT format('COMMENT ON COLUMN crawl.t%s.a IS %L', i, 'column a of ' || i) FROM generate_series(10, $TABLES, 10) i \gexec
SELECT format('COMMENT ON COLUMN crawl.t%s.d IS %L', i, 'column d of ' || i) FROM generate_series(10, $TABLES, 10) i \gexec
SELECT ovra.create_semantic_kb('bench', 'dummy', ARRAY['crawl']);
SELECT ovra_internal.create_schema_metadata_table('hand', (SELECT vector_dims(definition_vector)
  FROM ovra_internal.schema_metadata_bench LIMIT 1));
-- The same rows, built in PL/pgSQL with one constant vector.
CREATE FUNCTION public.hand_crawl(p_schema text) RETURNS void LANGUAGE plpgsql AS \$f\$
DECLARE
  v text := (SELECT definition_vector::text FROM ovra_internal.schema_metadata_bench LIMIT 1);
  rel record;
  col record;
BEGIN
  FOR rel IN
    SELECT c.oid, c.relname::text AS relname, c.relkind, d.description
      FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace
      LEFT JOIN pg_description d ON d.objoid = c.oid AND d.classoid = 'pg_class'::regclass AND d.objsubid = 0
      WHERE n.nspname = p_schema AND c.relkind IN ('r', 'v')
      ORDER BY c.relkind, c.relname
  LOOP
    INSERT INTO ovra_internal.schema_metadata_hand VALUES (p_schema, rel.relname, NULL,
      CASE WHEN rel.relkind = 'r' THEN 'Table' ELSE 'View' END::ovra.EntityType,
      p_schema || '.' || rel.relname || CASE WHEN rel.relkind = 'r' THEN ' table' ELSE ' view' END,
      rel.description, v::vector, CASE WHEN rel.description IS NULL THEN NULL ELSE v::vector END);
    FOR col IN
      SELECT a.attname::text AS attname, format_type(a.atttypid, a.atttypmod) AS typ, a.attnotnull,
             pg_get_expr(ad.adbin, ad.adrelid) AS def, d.description
        FROM pg_attribute a
        LEFT JOIN pg_attrdef ad ON ad.adrelid = a.attrelid AND ad.adnum = a.attnum
        LEFT JOIN pg_description d ON d.objoid = a.attrelid AND d.classoid = 'pg_class'::regclass
          AND d.objsubid = a.attnum
        WHERE a.attrelid = rel.oid AND a.attnum > 0 AND NOT a.attisdropped
        ORDER BY a.attnum
    LOOP
      INSERT INTO ovra_internal.schema_metadata_hand VALUES (p_schema, rel.relname, col.attname, 'Column',
        p_schema || '.' || rel.relname || '.' || col.attname || ' ' || col.attname || ' ' || col.typ
          || CASE WHEN col.attnotnull THEN ' NOT NULL' ELSE '' END
          || CASE WHEN coalesce(col.def, '') <> '' THEN ' DEFAULT ' || col.def ELSE '' END,
        col.description, v::vector, CASE WHEN col.description IS NULL THEN NULL ELSE v::vector END);
    END LOOP;
  END LOOP;
END
\$f\$;
SQL

# Milliseconds of one crawl of each kind.
run_ms() {
  local statement=$1
  psql <<SQL 2>&1 | sed -n 's/.*WARNING:  ms //p'
DO \$\$
DECLARE
  t0 timestamptz := clock_timestamp();
BEGIN
  $statement;
  RAISE WARNING 'ms %', extract(epoch FROM clock_timestamp() - t0) * 1000;
END
\$\$;
SQL
}

ours=() hand=()
for r in $(seq 1 "$ROUNDS"); do
  ours+=("$(run_ms "PERFORM ovra.refresh_semantic_kb('bench')")")
  hand+=("$(run_ms "TRUNCATE ovra_internal.schema_metadata_hand; PERFORM public.hand_crawl('crawl')")")
done

differ=$(psql -c "SELECT count(*) FROM ((SELECT relation_name, column_name, definition, comment
    FROM ovra_internal.schema_metadata_bench EXCEPT ALL SELECT relation_name, column_name, definition, comment
    FROM ovra_internal.schema_metadata_hand) UNION ALL (SELECT relation_name, column_name, definition, comment
    FROM ovra_internal.schema_metadata_hand EXCEPT ALL SELECT relation_name, column_name, definition, comment
    FROM ovra_internal.schema_metadata_bench)) d")
[ "$differ" = 0 ] || { echo "the two crawls differ in $differ rows" >&2; exit 1; }

median() { tr ' ' '\n' | grep -v '^$' | sort -g | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
ours_ms=$(echo "${ours[*]}" | median)
hand_ms=$(echo "${hand[*]}" | median)
python3 - "$TABLES" "$ours_ms" "$hand_ms" <<'PY'
import sys
n, ours, hand = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
print(f"ovra refresh_semantic_kb: {n / (ours / 1000):.0f} relations/s ({ours:.0f} ms)")
print(f"PL/pgSQL crawl:           {n / (hand / 1000):.0f} relations/s ({hand:.0f} ms)")
print(f"ratio PL/pgSQL time / ovra time: {hand / ours:.2f}")
PY
