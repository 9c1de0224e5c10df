#!/usr/bin/env bash
# Rows per second of ovra.summarize_text_aggregate over the built-in dummy model against string_agg
# over the same rows (one group of 1,000 and of 10,000 rows of 100 characters), on a temporary
# cluster. Every transition decodes and re-encodes the whole state, so a group costs time in its
# rows times its text; string_agg appends in place. One warm-up run each, then the median of
# OVRA_BENCH_ROUNDS (default 5); the last line is the ratio string_agg/aggregate in rows per second
# at 10,000 rows (1.0: the state costs nothing). $1: the (Release) build directory, whose library is
# installed.
set -euo pipefail
ROUNDS=${OVRA_BENCH_ROUNDS:-5}
BIN=$(pg_config --bindir)
tmp=$(mktemp -d)
chown postgres: "$tmp"
cleanup() {
  runuser -u postgres -- "$BIN/pg_ctl" -D "$tmp/data" -m immediate stop >/dev/null 2>&1 || true
  rm -rf "$tmp"
}
trap cleanup EXIT

runuser -u postgres -- "$BIN/initdb" -A trust -E UTF8 --locale=C.UTF-8 -D "$tmp/data" >/dev/null
printf "listen_addresses = ''\nunix_socket_directories = '%s'\nshared_preload_libraries = 'ovra'\nclient_min_messages = warning\n" \
  "$tmp" >>"$tmp/data/postgresql.conf"
runuser -u postgres -- "$BIN/pg_ctl" -D "$tmp/data" -l "$tmp/server.log" -w start >/dev/null
psql() { runuser -u postgres -- "$BIN/psql" -X -q -h "$tmp" -d postgres -v ON_ERROR_STOP=1 -tA "$@"; }
psql -c "CREATE EXTENSION ovra CASCADE" >/dev/null

# The median milliseconds of `query` over $ROUNDS runs after one warm-up.
median_ms() {
  psql <<SQL
CREATE TEMP TABLE took (ms float8);
DO \$\$
DECLARE
  t0 timestamptz;
  result text;
BEGIN
  FOR r IN 0..$ROUNDS LOOP
    t0 := clock_timestamp();
    $1
    IF r > 0 THEN
      INSERT INTO took VALUES (extract(epoch FROM clock_timestamp() - t0) * 1000);
    END IF;
  END LOOP;
END
\$\$;
SELECT round(percentile_disc(0.5) WITHIN GROUP (ORDER BY ms)::numeric, 3) FROM took;
SQL
}

psql -c "CREATE TABLE rows_in AS SELECT i, repeat(chr(97 + i % 26), 100) AS t FROM generate_series(1, 10000) i"
for n in 1000 10000; do
  agg_ms=$(median_ms "SELECT ovra.summarize_text_aggregate(t, '{\"model\": \"dummy\"}') INTO result FROM rows_in WHERE i <= $n;")
  str_ms=$(median_ms "SELECT string_agg(t, chr(10)) INTO result FROM rows_in WHERE i <= $n;")
  agg_rps=$(python3 -c "print(round($n / ($agg_ms / 1000)))")
  str_rps=$(python3 -c "print(round($n / ($str_ms / 1000)))")
  echo "$n rows: summarize_text_aggregate $agg_ms ms ($agg_rps rows/s), string_agg $str_ms ms ($str_rps rows/s)"
done
python3 -c "print('ratio string_agg/summarize_text_aggregate rows/s at 10000 rows: %.1f' % ($str_rps / $agg_rps))"
