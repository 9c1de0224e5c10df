#!/usr/bin/env bash
# The cost of a conversation turn beyond its model's own time. The recording fake service answers
# a completions model without delay, scripted for 10 steps of two sleep(0) calls and then an
# answer; the median of 20 turns of ovra.agent_converse. The peer, in the same run: the 11 request
# bodies of one turn, taken from the fake's log, POSTed by one keep-alive client to the same fake,
# plus 20 SELECT ovra.sleep(0) in one session: the model's time and the tools' own. The last line
# is the ratio peer/turn (1.0: the turn adds nothing to what it waits for). $1: the (Release)
# build directory, whose library is installed.
set -euo pipefail
TURNS=${OVRA_BENCH_TURNS:-20}
HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=${1:?usage: agent_turn.sh BUILD_DIR}
FAKE=$(find "$BUILD" -name ovra_fake_service -type f -perm -u+x | head -n1)
[ -n "$FAKE" ] || { echo "no ovra_fake_service under $BUILD" >&2; exit 1; }
. "$HERE/lib/temp_cluster.sh"
chmod 755 "$tmp"

python3 - "$tmp/scenario.json" "$TURNS" <<'PY'
import json, sys
def reply(content):
    return {"body": {"choices": [{"index": 0, "message": {"role": "assistant", "content": content}}]}}
sleeps = json.dumps({"tool_calls": [{"name": "sleep", "arguments": {"seconds": 0}}] * 2})
steps = [reply(sleeps)] * 10 + [reply("done")]
# The sequence counts the requests of its path since the fake started: a path per turn, and one
# for the peer.
routes = {f"/t{i}/v1/chat/completions": {"sequence": steps} for i in range(int(sys.argv[2]) + 2)}
json.dump({"routes": routes}, open(sys.argv[1], "w"))
PY
fifo=$tmp/fake.in
mkfifo "$fifo"
"$FAKE" "$tmp/scenario.json" "$tmp/requests.jsonl" <"$fifo" >"$tmp/fake.port" &
fake=$!
exec 9>"$fifo"
stop_fake() { exec 9>&-; wait "$fake" 2>/dev/null || true; cleanup; }
trap stop_fake EXIT
for _ in $(seq 200); do [ -s "$tmp/fake.port" ] && break; sleep 0.05; done
port=$(head -n1 "$tmp/fake.port")

psql -c "CREATE EXTENSION ovra CASCADE" >/dev/null
for i in $(seq 0 "$TURNS"); do
  psql -c "SELECT ovra.create_model('bench_$i', 'completions', '{\"model\": \"m\", \"url\": \"http://127.0.0.1:$port/t$i/v1/chat/completions\"}', validate => false)" >/dev/null
  psql -c "SELECT ovra.create_agent('bench_$i', 'Rest, then answer.', 'bench_$i')" >/dev/null
done

# Turn 0 is the warm-up.
turn_ms=$(psql <<SQL
CREATE TEMP TABLE took (ms float8);
DO \$\$
DECLARE
  t0 timestamptz;
  r record;
BEGIN
  FOR i IN 0..$TURNS LOOP
    t0 := clock_timestamp();
    SELECT * INTO r FROM ovra.agent_converse('bench_' || i, 'Go.', NULL, false);
    IF r.message IS DISTINCT FROM 'done' THEN RAISE EXCEPTION 'turn % failed: %', i, r.error; END IF;
    IF i > 0 THEN INSERT INTO took VALUES (extract(epoch FROM clock_timestamp() - t0) * 1000); END IF;
  END LOOP;
END
\$\$;
SELECT round(percentile_disc(0.5) WITHIN GROUP (ORDER BY ms)::numeric, 3) FROM took;
SQL
)

# The peer: turn 1's bodies again, to a path of their own, over one keep-alive connection, then
# the tools' own time in one session.
peer_post_ms=$(python3 - "$tmp/requests.jsonl" "$port" "$((TURNS + 1))" <<'PY'
import http.client, json, sys, time
bodies = [json.loads(l)["body"] for l in open(sys.argv[1]) if json.loads(l)["path"] == "/t1/v1/chat/completions"]
assert len(bodies) == 11, len(bodies)
conn = http.client.HTTPConnection("127.0.0.1", int(sys.argv[2]))
path = f"/t{sys.argv[3]}/v1/chat/completions"
t0 = time.perf_counter()
for b in bodies:
    conn.request("POST", path, body=b.encode(), headers={"Content-Type": "application/json"})
    r = conn.getresponse()
    r.read()
    assert r.status == 200, r.status
print("%.3f" % ((time.perf_counter() - t0) * 1000))
PY
)
sleep_ms=$(psql <<SQL
DO \$\$ BEGIN PERFORM ovra.sleep(0); END \$\$;
CREATE TEMP TABLE t0 AS SELECT clock_timestamp() AS at;
DO \$\$ BEGIN FOR i IN 1..20 LOOP PERFORM ovra.sleep(0); END LOOP; END \$\$;
SELECT round((extract(epoch FROM clock_timestamp() - at) * 1000)::numeric, 3) FROM t0;
SQL
)
echo "turn of 10 steps with 2 sleep(0) calls each, then an answer: median $turn_ms ms over $TURNS turns"
echo "peer: the 11 request bodies over one keep-alive connection $peer_post_ms ms, 20 sleep(0) calls $sleep_ms ms"
python3 -c "print('ratio peer/turn: %.2f' % (($peer_post_ms + $sleep_ms) / $turn_ms))"
