#!/usr/bin/env bash
# 500 sequential MCP tool calls over the relay of the everything server (test/peers/mcp_host.mjs):
# ovra_test.invoke_tool_batch with one "echo" call each, from a PL/pgSQL loop (so the statement is
# prepared once), against the SDK's own Client over its streamable HTTP transport calling the same
# tool on the same host. After a warm-up of 50 calls each, the median time of one call; the last
# line is the ratio SDK/ovra (1.0: a call through ovra costs what the SDK's does). $1: the (Release)
# build directory, whose library is installed.
set -euo pipefail
CALLS=${OVRA_BENCH_CALLS:-500}
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/lib/temp_cluster.sh"
NPM=/opt/ovra-npm/node_modules
EVERYTHING=$NPM/@modelcontextprotocol/server-everything/dist/index.js

# The relay runs while its standard input stays open.
fifo=$tmp/relay.in
mkfifo "$fifo"
node "$HERE/../test/peers/mcp_host.mjs" - relay -- node "$EVERYTHING" stdio <"$fifo" >"$tmp/relay.port" 2>"$tmp/relay.err" &
relay=$!
exec 9>"$fifo"
stop_relay() { exec 9>&-; wait "$relay" 2>/dev/null || true; cleanup; }
trap stop_relay EXIT
for _ in $(seq 200); do [ -s "$tmp/relay.port" ] && break; sleep 0.05; done
url="http://127.0.0.1:$(head -1 "$tmp/relay.port")/mcp"

psql -c "CREATE EXTENSION ovra_test CASCADE" >/dev/null
psql -c "SELECT ovra.import_mcp_tools('everything', '$url')" >/dev/null
ovra_us=$(psql <<SQL
CREATE TEMP TABLE took (us float8);
DO \$\$
DECLARE
  t0 timestamptz;
  result jsonb;
BEGIN
  FOR i IN 1..(50 + $CALLS) LOOP
    t0 := clock_timestamp();
    result := ovra_test.invoke_tool_batch('[{"name": "echo", "arguments": {"message": "hello"}}]', '{"echo": "mcp_tool"}', NULL);
    IF result->0 ? 'error' THEN RAISE EXCEPTION 'call failed: %', result; END IF;
    IF i > 50 THEN INSERT INTO took VALUES (extract(epoch FROM clock_timestamp() - t0) * 1e6); END IF;
  END LOOP;
END
\$\$;
SELECT round(percentile_disc(0.5) WITHIN GROUP (ORDER BY us)::numeric, 1) FROM took;
SQL
)
sdk_us=$(node "$HERE/../test/peers/mcp_host.mjs" - sdk "$url" bench echo '{"message":"hello"}' "$CALLS")
echo "$CALLS echo calls, median per call: ovra $ovra_us us, SDK client $sdk_us us"
python3 -c "print('ratio SDK/ovra per call: %.2f' % ($sdk_us / $ovra_us))"
