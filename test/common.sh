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

# A backend crash is hidden by the server's restart; the log still tells.
scan_logs() {
  local hits
  hits=$(grep -HnE 'terminated by signal|server process .* was terminated|was terminated by exception' "$@" 2>/dev/null || true)
  if [ -n "$hits" ]; then
    echo "server crash in the logs:" >&2
    echo "$hits" >&2
    return 1
  fi
}
