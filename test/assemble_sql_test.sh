#!/usr/bin/env bash
# The install-script assembler checks the order of blocks instead of trusting it.
set -euo pipefail
ASSEMBLE=$1
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fails=0
check() {  # name, expected outcome (ok|fail), expected text, then files as name=content
  local name=$1 want=$2 text=$3; shift 3
  rm -rf "$dir/in" && mkdir -p "$dir/in"
  for f in "$@"; do printf '%b\n' "${f#*=}" >"$dir/in/${f%%=*}"; done
  local out status=0
  out=$(python3 "$ASSEMBLE" "$dir/in" "$dir/out.sql" 2>&1) || status=$?
  if { [ "$want" = ok ] && [ $status -ne 0 ]; } || { [ "$want" = fail ] && [ $status -eq 0 ]; } ||
     ! grep -qF -- "$text" <<<"$out$(cat "$dir/out.sql" 2>/dev/null)"; then
    echo "not ok - $name: status $status, output: $out"; fails=$((fails + 1))
  else
    echo "ok - $name"
  fi
}
check "in order" ok "SELECT 2;" \
  "10_a.sql=-- block: a\nSELECT 1;" "20_b.sql=-- block: b\n-- requires: a\nSELECT 2;"
check "required block placed after" fail "block 'a' requires 'b', which is placed after it" \
  "10_a.sql=-- block: a\n-- requires: b\nSELECT 1;" "20_b.sql=-- block: b\nSELECT 2;"
check "unknown block" fail "requires unknown block 'nope'" \
  "10_a.sql=-- block: a\n-- requires: nope\nSELECT 1;"
check "duplicate name" fail "block 'a' is also defined by" \
  "10_a.sql=-- block: a\nSELECT 1;" "20_a.sql=-- block: a\nSELECT 2;"
check "missing header" fail "missing '-- block: NAME' header" "10_a.sql=SELECT 1;"
[ $fails = 0 ]
