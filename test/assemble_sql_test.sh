#!/usr/bin/env bash
# The install-script assembler checks the order of blocks instead of trusting it.
set -euo pipefail
ASSEMBLE=$1
BLOCKS=$(cd "$(dirname "$ASSEMBLE")/../static-sql" && pwd)
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
fails=0
# name, expected outcome (ok|fail), expected text, then files as name=content; an argument @DIR
# first copies the blocks of DIR.
check() {
  local name=$1 want=$2 text=$3; shift 3
  rm -rf "$dir/in" "$dir/out.sql" && mkdir -p "$dir/in"
  for f in "$@"; do
    case $f in
      @*) cp "${f#@}"/*.sql "$dir/in/" ;;
      *) printf '%b\n' "${f#*=}" >"$dir/in/${f%%=*}" ;;
    esac
  done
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

# A block names the blocks it must precede, so they need no edit to place it.
check "before, in order" ok "SELECT 2;" \
  "10_a.sql=-- block: a\n-- before: b, c\nSELECT 1;" "20_b.sql=-- block: b\nSELECT 2;" "30_c.sql=-- block: c\nSELECT 3;"
check "before, out of order" fail "block 'a' must come before 'b', which is placed before it" \
  "10_b.sql=-- block: b\nSELECT 1;" "20_a.sql=-- block: a\n-- before: b\nSELECT 2;"
check "before an unknown block" fail "block 'a' must come before unknown block 'nope'" \
  "10_a.sql=-- block: a\n-- before: nope\nSELECT 1;"

# Fixed placements: only what the first block requires (directly or not) may precede it; nothing
# may follow the last.
check "first after its requirements" ok "SELECT 3;" \
  "00_h.sql=-- block: h" "05_g.sql=-- block: g\n-- requires: h" \
  "10_c.sql=-- block: c\n-- place: first\n-- requires: g\nSELECT 1;" \
  "20_x.sql=-- block: x\nSELECT 2;" "90_z.sql=-- block: z\n-- place: last\nSELECT 3;"
check "a block before the first" fail "block 'x' stands before 'c', which is placed first" \
  "05_x.sql=-- block: x\nSELECT 1;" "10_c.sql=-- block: c\n-- place: first\nSELECT 2;"
check "a block after the last" fail "block 'x' stands after 'z', which is placed last" \
  "10_z.sql=-- block: z\n-- place: last\nSELECT 1;" "20_x.sql=-- block: x\n-- requires: z\nSELECT 2;"
check "two blocks placed last" fail "blocks 'y', 'z' are all placed last" \
  "10_y.sql=-- block: y\n-- place: last" "20_z.sql=-- block: z\n-- place: last"
check "unknown placement" fail "'-- place: middle' is neither 'first' nor 'last'" \
  "10_a.sql=-- block: a\n-- place: middle"

# The extension's own blocks: the encoding check stays first and the finalize block last, whatever
# file name a new block takes.
check "install script as it is" ok "-- block ovra_finalize" "@$BLOCKS"
check "install script, a block before the encoding check" fail \
  "block 'early' stands before 'UTF_8_check', which is placed first" \
  "@$BLOCKS" "005_early.sql=-- block: early\nSELECT 1;"
check "install script, a block after finalize" fail \
  "block 'late' stands after 'ovra_finalize', which is placed last" \
  "@$BLOCKS" "950_late.sql=-- block: late\n-- requires: schema_sql\nSELECT 1;"
[ $fails = 0 ]
