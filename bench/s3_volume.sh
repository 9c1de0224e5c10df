#!/usr/bin/env bash
# The S3 store's throughput against moto's server on loopback vs curl against the same server:
# 200 objects of 256 KiB put one after another (ours signed; `curl -T` in a loop, unsigned, which
# moto accepts, the objects public-read so that moto serves them unsigned), then got with 50 in flight (ours through the store; `curl --parallel
# --parallel-max 50`). Prints both rates and their ratios (target: at least 0.9).
# $1: the (Release) build directory.
set -euo pipefail
COUNT=${OVRA_BENCH_S3_COUNT:-200}
SIZE=${OVRA_BENCH_S3_SIZE:-262144}
IN_FLIGHT=${OVRA_BENCH_S3_IN_FLIGHT:-50}
work=$(mktemp -d)
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
python3 -c "from moto.server import ThreadedMotoServer as S; import time; s=S(ip_address='127.0.0.1', port=$port); s.start(); time.sleep(3600)" \
  >/dev/null 2>&1 &
moto=$!
trap 'kill $moto 2>/dev/null; rm -rf "$work"' EXIT
endpoint="http://127.0.0.1:$port"
for _ in $(seq 100); do curl -s -o /dev/null "$endpoint" && break; sleep 0.1; done
curl -s -X PUT "$endpoint/bench" -o /dev/null

ours=$("$1/storage/ovra_s3_volume_bench" "$endpoint" bench "$COUNT" "$SIZE" "$IN_FLIGHT")
head -c "$SIZE" /dev/zero | tr '\0' b > "$work/body"
mib=$(python3 -c "print($COUNT * $SIZE / 1048576)")
start=$(date +%s.%N)
for i in $(seq 0 $((COUNT - 1))); do curl -s -f -H "x-amz-acl: public-read" -T "$work/body" "$endpoint/bench/curl/o$i" -o /dev/null; done
put_s=$(python3 -c "import sys; print($(date +%s.%N) - $start)")
args=()
for i in $(seq 0 $((COUNT - 1))); do args+=("$endpoint/bench/curl/o$i" -o "$work/get$i"); done
start=$(date +%s.%N)
curl -sS -f --parallel --parallel-max "$IN_FLIGHT" "${args[@]}"
get_s=$(python3 -c "print($(date +%s.%N) - $start)")
read -r our_put our_get <<<"$ours"
python3 - "$our_put" "$our_get" "$mib" "$put_s" "$get_s" <<'PY'
import sys
our_put, our_get, mib, put_s, get_s = map(float, sys.argv[1:])
curl_put, curl_get = mib / put_s, mib / get_s
print(f"put, one after another: store {our_put:.1f} MiB/s, curl -T loop {curl_put:.1f} MiB/s")
print(f"get, 50 in flight:      store {our_get:.1f} MiB/s, curl --parallel {curl_get:.1f} MiB/s")
print(f"ratios (store / curl): put {our_put / curl_put:.2f}, get {our_get / curl_get:.2f}")
PY
