#!/usr/bin/env bash
# SELECT count(*) FROM ovra.encode_text_batch(...) of 1,000 texts on a temporary cluster against the
# adapter's encode_batch called directly on the same texts and service (ovra_fake_service answering
# 384-float vectors after 10 ms per request; max_batch_size 100, max_concurrent_requests 4). One
# warm-up call each, then the median of 20; the ratio direct/SQL is the last line (1.0: the SQL
# layer costs nothing). $1: the (Release) build directory, whose library is installed.
set -euo pipefail
BUILD=$1
TEXTS=${OVRA_BENCH_TEXTS:-1000}
ROUNDS=${OVRA_BENCH_ROUNDS:-20}
BIN=$(pg_config --bindir)
tmp=$(mktemp -d)
chown postgres: "$tmp"
cleanup() {
  runuser -u postgres -- "$BIN/pg_ctl" -D "$tmp/data" -m immediate stop >/dev/null 2>&1 || true
  [ -n "${fake_pid:-}" ] && kill "$fake_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

echo '{"routes": {"/v1/embeddings": {"width": 384, "delay_ms": 10}}}' >"$tmp/scenario.json"
mkfifo "$tmp/stdin"
"$BUILD/model/ovra_fake_service" "$tmp/scenario.json" /dev/null <"$tmp/stdin" >"$tmp/port" &
fake_pid=$!
exec 3>"$tmp/stdin"  # the service stops when its standard input closes
for _ in $(seq 100); do [ -s "$tmp/port" ] && break; sleep 0.1; done
url="http://127.0.0.1:$(head -1 "$tmp/port")/v1/embeddings"

runuser -u postgres -- "$BIN/initdb" -A trust -E UTF8 --locale=C.UTF-8 -D "$tmp/data" >/dev/null
printf "listen_addresses = ''\nunix_socket_directories = '%s'\nshared_preload_libraries = 'ovra'\novra.egress_allowlist = '127.0.0.1'\nclient_min_messages = warning\n" \
  "$tmp" >>"$tmp/data/postgresql.conf"
runuser -u postgres -- "$BIN/pg_ctl" -D "$tmp/data" -l "$tmp/server.log" -w start >/dev/null
psql() { runuser -u postgres -- "$BIN/psql" -X -q -h "$tmp" -d postgres -v ON_ERROR_STOP=1 -tA "$@"; }
psql -c "CREATE EXTENSION ovra CASCADE" \
  -c "SELECT ovra.create_model('bench', 'embeddings', '{\"url\": \"$url\", \"model\": \"bench\", \"max_batch_size\": 100, \"max_concurrent_requests\": 4}', validate => false)" >/dev/null

sql_ms=$(psql <<SQL
CREATE TEMP TABLE t AS SELECT array_agg('text ' || i ORDER BY i) AS texts FROM generate_series(1, $TEXTS) i;
CREATE TEMP TABLE took (ms float8);
DO \$\$
DECLARE
  texts text[] := (SELECT t.texts FROM t);
  n bigint;
  t0 timestamptz;
BEGIN
  FOR r IN 0..$ROUNDS LOOP
    t0 := clock_timestamp();
    SELECT count(*) INTO n FROM ovra.encode_text_batch('bench', texts);
    IF n <> $TEXTS THEN RAISE EXCEPTION 'got % rows', n; END IF;
    IF r > 0 THEN  -- the first call builds the adapter and opens the connections
      INSERT INTO took VALUES (extract(epoch FROM clock_timestamp() - t0) * 1000);
    END IF;
  END LOOP;
END
\$\$;
SELECT round(percentile_disc(0.5) WITHIN GROUP (ORDER BY ms)::numeric, 3) FROM took;
SQL
)
direct_ms=$("$BUILD/model/ovra_sql_encode_batch_direct" "$url" "$TEXTS" "$ROUNDS")

echo "SQL encode_text_batch of $TEXTS texts: median $sql_ms ms"
echo "adapter encode_batch of $TEXTS texts:  median $direct_ms ms"
awk -v d="$direct_ms" -v s="$sql_ms" 'BEGIN { printf "ratio direct/SQL: %.3f\n", d / s }'
