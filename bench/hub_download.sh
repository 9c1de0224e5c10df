#!/usr/bin/env bash
# Throughput of a verified model-hub download from a loopback server against the ceiling of any
# download that verifies its digest: the slower of `curl -o` (plus the fsync the download makes)
# into the same file system and one SHA-256 stream over the same bytes in memory. Run on /dev/shm
# and on disk (a directory of /var/tmp), the median of (at least 5) alternating rounds each; a
# `curl | tee | sha256sum` pipeline is printed for information. The last line is the lower of the
# two ratios download/ceiling. $1: the (Release) build directory.
set -euo pipefail
ratios=()
for dir in /dev/shm /var/tmp; do
  [ -d "$dir" ] || continue
  out=$(OVRA_BENCH_HUB_DIR=$dir "$1/model/ovra_hub_bench" "${OVRA_BENCH_HUB_MIB:-256}" "${OVRA_BENCH_HUB_ROUNDS:-7}")
  echo "$out"
  ratios+=("$dir $(echo "$out" | awk '/^ratio hub download\/ceiling:/ { print $NF }')")
done
printf '%s\n' "${ratios[@]}" | sort -k2 -n | head -n1 |
  awk '{ printf "ratio hub download/ceiling (lower of /dev/shm and disk, %s): %s\n", $1, $2 }'
