#!/usr/bin/env bash
# The crash scan of the test runners: a crash fails the run unless its pid is listed as killed on
# purpose, and only that exact pid is let through.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
. "$HERE/common.sh"
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fails=0
# name, expected outcome (clean|crash), kill list (pids separated by spaces), log lines
check() {
  local name=$1 want=$2 kills=$3 lines=$4 got=clean
  printf '%b\n' "$lines" >"$dir/node.log"
  : >"$dir/expected-kills"
  for pid in $kills; do echo "$pid" >>"$dir/expected-kills"; done
  scan_logs --expected-kills "$dir/expected-kills" "$dir/node.log" 2>/dev/null || got=crash
  if [ "$got" = "$want" ]; then echo "ok - $name"; else echo "not ok - $name: $got"; fails=$((fails + 1)); fi
}
root='LOG:  background worker "ovra root bgworker" (PID 1234) was terminated by signal 9: Killed'
backend='LOG:  server process (PID 77) was terminated by signal 11: Segmentation fault'
check "no crash" clean "" 'LOG:  database system is ready to accept connections'
check "an unlisted kill" crash "" "$root"
check "a listed kill" clean "1234" "$root"
check "listed among others" clean "5 1234 99" "$root"
check "a prefix of the pid is not the pid" crash "123" "$root"
check "a longer pid is not the pid" crash "12345" "$root"
check "one listed, one not" crash "1234" "$root\n$backend"
check "both listed" clean "1234 77" "$root\n$backend"
check "no list at all" crash "" "$backend"
[ "$fails" = 0 ]
