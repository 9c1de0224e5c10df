# Sourced by the benchmarks that time SQL: a temporary cluster with ovra preloaded, stopped and
# removed when the script exits, `psql` against it, and `median_ms STATEMENTS`, the median
# milliseconds of PL/pgSQL statements (which may assign the text variable `result`) over $ROUNDS
# runs after one warm-up.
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
