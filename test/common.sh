# Shared by the test runners: run as the cluster user, and fail on any crash in a server log.

# Test clusters are UTF-8 (the extension refuses other databases). The server's test modules drop
# LC_ALL, so the locale comes from LANG.
export LANG=C.UTF-8

# Re-executes the calling runner as `postgres` when started as root (initdb refuses root). The
# runner's inputs are copied to an output directory that user owns, so the checkout's permissions
# do not matter.
as_postgres() {
  if [ "$(id -u)" = 0 ]; then
    mkdir -p "$OUT"
    chown -R postgres: "$OUT"
    exec runuser -u postgres -- "$0" "$@"
  fi
}

# A backend crash is hidden by the server's restart; the log still tells. A test that kills a
# process on purpose lists its pid in the file given with --expected-kills (one a line): lines
# naming exactly those pids do not count.
scan_logs() {
  local kills="" hits pids
  if [ "${1:-}" = --expected-kills ]; then
    kills=$2
    shift 2
  fi
  hits=$(grep -HnE 'terminated by signal|server process .* was terminated|was terminated by exception' "$@" 2>/dev/null || true)
  if [ -n "$hits" ] && [ -s "$kills" ]; then
    pids=$(grep -oE '^[0-9]+$' "$kills" | paste -sd'|')
    [ -z "$pids" ] || hits=$(printf '%s\n' "$hits" | grep -vE "\(PID ($pids)\)" || true)
  fi
  if [ -n "$hits" ]; then
    echo "server crash in the logs:" >&2
    echo "$hits" >&2
    return 1
  fi
}

# Under OVRA_MEMCHECK=1 the server runs under Valgrind's memcheck: PG_BINDIR becomes a copy of the
# server's programs whose `postgres` is a wrapper. The programs are copied, not linked, because the
# server's tools find `postgres` beside their own resolved path. Bootstrap, single-user and version
# runs (initdb's) skip Valgrind: they run no extension code and would only slow the suite down.
memcheck_setup() {
  [ "${OVRA_MEMCHECK:-}" = 1 ] || return 0
  local bin=$OUT/memcheck-bin real=$PG_BINDIR
  MEMCHECK_LOGS=$OUT/memcheck
  rm -rf "$bin" "$MEMCHECK_LOGS"
  mkdir -p "$bin" "$MEMCHECK_LOGS"
  cp -p "$real"/* "$bin"/
  cat >"$bin/postgres" <<WRAP
#!/bin/sh
case " \$* " in
  *" --boot "*|*" --single "*|*" -V "*|*" --version "*|*" -C "*|*" --describe-config "*) exec "$real/postgres" "\$@" ;;
esac
exec valgrind --quiet --tool=memcheck --trace-children=no --error-limit=no --num-callers=30 \\
  --read-var-info=no --leak-check=no --track-origins=no \\
  --log-file="$MEMCHECK_LOGS/valgrind.%p.log" "$real/postgres" "\$@"
WRAP
  chmod +x "$bin/postgres"
  PG_BINDIR=$bin
  export PG_BINDIR
}

# The verdict of a run under memcheck: memory errors that memcheck saw in any server process (reads
# and writes of freed or unallocated memory, bad frees), not the suite's own outcome, which differs
# under Valgrind where a test looks at the process itself (its main thread is Valgrind's, by name).
# Uninitialised-value reports are left out: the server's own code writes padding bytes that a build
# without Valgrind annotations cannot mark.
memcheck_scan() {
  local suite_status=$1 hits
  [ "$suite_status" = 0 ] || echo "memcheck: the suite itself failed under Valgrind (not counted)" >&2
  hits=$(grep -lE 'Invalid (read|write|free)|Mismatched free|Source and destination overlap' "$MEMCHECK_LOGS"/*.log 2>/dev/null || true)
  if [ -n "$hits" ]; then
    echo "memcheck found memory errors:" >&2
    for f in $hits; do echo "== $f" >&2; head -n 80 "$f" >&2; done
    return 1
  fi
  echo "memcheck: no memory errors in $(ls "$MEMCHECK_LOGS" | wc -l) server processes"
}
