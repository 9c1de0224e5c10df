#!/usr/bin/env bash
# ovra.get_metadata on a knowledge base of 11,000 rows (1,000 tables of ten columns, a tenth with
# comments; 384-float vectors of the fake service's "words" route, answering at once) against the
# same ranked statement written by hand with the query vector fetched once, in the same session,
# on the same rows (checked equal). Median of OVRA_BENCH_ROUNDS (default 30) calls of each, in
# turns; the ratio hand/ovra is the last line (1.0: embedding the query and the SQL function cost
# nothing beyond the statement). $1: the (Release) build directory, whose library is installed.
set -euo pipefail
BUILD=$1
ROUNDS=${OVRA_BENCH_ROUNDS:-30}
TABLES=${OVRA_BENCH_TABLES:-1000}
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib/temp_cluster.sh"

echo '{"routes": {"/v1/embeddings": {"width": 384, "words": true}}}' >"$tmp/scenario.json"
mkfifo "$tmp/stdin"
"$BUILD/model/ovra_fake_service" "$tmp/scenario.json" /dev/null <"$tmp/stdin" >"$tmp/port" &
fake_pid=$!
exec 3>"$tmp/stdin"  # the service stops when its standard input closes
trap 'cleanup; kill "$fake_pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -s "$tmp/port" ] && break; sleep 0.1; done
url="http://127.0.0.1:$(head -1 "$tmp/port")/v1/embeddings"

psql -c "ALTER SYSTEM SET ovra.egress_allowlist = '127.0.0.1'" -c "SELECT pg_reload_conf()" >/dev/null

psql >/dev/null <<SQL
CREATE EXTENSION ovra CASCADE;
SELECT ovra.create_model('words', 'embeddings', '{"url": "$url", "model": "words"}', validate => false);
CREATE SCHEMA shop;
SELECT format('CREATE TABLE shop.t%s_%s (%s)', i, w[1 + i % 12],
    (SELECT string_agg(format('c%s_%s_%s int', j, w[1 + (i * 7 + j) % 12], w[1 + (i + j * 5) % 12]), ', ')
     FROM generate_series(1, 10) j))
  FROM generate_series(1, $TABLES) i,
       (SELECT ARRAY['price', 'amount', 'customer', 'order', 'product', 'date', 'name', 'email', 'city', 'total',
                     'status', 'discount'] AS w) v \gexec
SELECT format('COMMENT ON TABLE shop.%I IS %L', relname, 'the price of ' || relname)
  FROM pg_class WHERE relnamespace = 'shop'::regnamespace AND relkind = 'r' AND oid::int % 10 = 0 \gexec
SELECT ovra.create_semantic_kb('k', 'words', ARRAY['shop']);
SQL
rows=$(psql -c "SELECT count(*) FROM ovra_internal.schema_metadata_k")
vector=$(psql -c "SELECT '[' || array_to_string(ovra.encode_text_query('words', 'price of a product'), ',') || ']'")
schema=$(psql -c "SELECT n.nspname FROM pg_extension e JOIN pg_namespace n ON n.oid = e.extnamespace WHERE e.extname = 'vector'")
hand="WITH q AS (SELECT '$vector'::\"$schema\".vector AS v), c AS (
  SELECT m.*, 1 - (m.definition_vector OPERATOR(\"$schema\".<=>) q.v) AS s FROM ovra_internal.schema_metadata_k m, q
  UNION ALL
  SELECT m.*, 1 - (m.comment_vector OPERATOR(\"$schema\".<=>) q.v) FROM ovra_internal.schema_metadata_k m, q
  WHERE m.comment_vector IS NOT NULL), r AS (SELECT schema_name, relation_name, column_name, entity_type, definition, comment, definition_vector,
  max(s) AS similarity FROM c
GROUP BY schema_name, relation_name, column_name, entity_type, definition, comment, definition_vector
ORDER BY similarity DESC LIMIT 10)
SELECT schema_name, relation_name, column_name, entity_type::text, definition, comment, definition_vector::text,
  similarity FROM r ORDER BY similarity DESC"
ours="SELECT * FROM ovra.get_metadata('k', 'price of a product')"

# The same similarities in the same order, and each of our rows one of the hand-written
# statement's with that similarity (rows of equal similarity come in no defined order).
unlimited=${hand/ LIMIT 10/}
differ=$(psql -c "SELECT (SELECT count(*) FROM (SELECT * FROM ($ours) a EXCEPT ALL SELECT * FROM ($unlimited) b) d)
  + (SELECT count(*) FROM (SELECT similarity FROM ($ours) a EXCEPT ALL SELECT similarity FROM ($hand) b) e)
  + (SELECT count(*) FROM (SELECT similarity FROM ($hand) b EXCEPT ALL SELECT similarity FROM ($ours) a) f)")
[ "$differ" = 0 ] || { echo "get_metadata and the hand-written statement differ in $differ rows" >&2; exit 1; }

times=$(median_pair_ms "SELECT count(*) INTO result FROM ($ours) x; IF result <> '10' THEN RAISE EXCEPTION 'got % rows', result; END IF;" \
  "SELECT count(*) INTO result FROM ($hand) x; IF result <> '10' THEN RAISE EXCEPTION 'got % rows', result; END IF;")
read -r ours_ms hand_ms <<<"$times"
python3 - "$rows" "$ours_ms" "$hand_ms" <<'PY'
import sys
rows, ours, hand = int(sys.argv[1]), float(sys.argv[2]), float(sys.argv[3])
print(f"rows: {rows}")
print(f"ovra.get_metadata:        {ours:.3f} ms")
print(f"hand-written statement:   {hand:.3f} ms")
print(f"ratio hand / ovra: {hand / ours:.2f}")
PY
