# Sourced by the benchmarks that time SQL: a temporary cluster with ovra preloaded, stopped and
# removed when the script exits, `psql` against it, `median_ms STATEMENTS`, the median
# milliseconds of PL/pgSQL statements (which may assign the text variable `result`) over $ROUNDS
# runs after one warm-up, and `median_pair_ms A B`, the medians of two such statement lists run in
# turns (A then B, then B then A, ...), so that a change of the machine's load meanwhile falls on
# both alike: "MS_A MS_B".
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

median_pair_ms() {
  psql <<SQL
CREATE TEMP TABLE took (side int, ms float8);
DO \$\$
DECLARE
  t0 timestamptz;
  result text;
BEGIN
  FOR r IN 0..$ROUNDS LOOP
    FOR k IN 0..1 LOOP
      t0 := clock_timestamp();
      IF (r + k) % 2 = 0 THEN
        $1
      ELSE
        $2
      END IF;
      IF r > 0 THEN
        INSERT INTO took VALUES ((r + k) % 2, extract(epoch FROM clock_timestamp() - t0) * 1000);
      END IF;
    END LOOP;
  END LOOP;
END
\$\$;
SELECT string_agg(m::text, ' ' ORDER BY side) FROM (
  SELECT side, round(percentile_disc(0.5) WITHIN GROUP (ORDER BY ms)::numeric, 3) AS m FROM took GROUP BY side) s;
SQL
}
