#!/usr/bin/env bash
# Instructions per reading of a simulator run: the whole process's instruction count
# (callgrind, or the hardware counter through perf when the machine has one) over the
# readings of the driver's status the run made. Instruction counts do not depend on the
# machine's load, so two builds compare in one run of this script each.
# Usage: bench/instructions_per_reading.sh [BATTSIM] [battsim options...]
#   BATTSIM defaults to build/default/bin/battsim; the options default to the day.
#   BATT_BENCH_COUNTER=perf|callgrind picks the counter (default: perf when it counts
#   instructions here, else callgrind).
set -euo pipefail
cd "$(dirname "$0")/.."
battsim="${1:-build/default/bin/battsim}"
shift || true
[ $# -gt 0 ] || set -- --quiet
[ -x "$battsim" ] || { echo "no simulator at $battsim (build the default preset first)" >&2; exit 2; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

counter="${BATT_BENCH_COUNTER:-}"
if [ -z "$counter" ]; then
  if perf stat -x, -e instructions:u true 2>&1 | grep -q '^[0-9]'; then counter=perf; else counter=callgrind; fi
fi

case "$counter" in
  perf)
    perf stat -x, -e instructions:u -o "$tmp/perf" "$battsim" --no-progress "$@" >"$tmp/out"
    instructions=$(grep instructions "$tmp/perf" | cut -d, -f1)
    ;;
  callgrind)
    valgrind --tool=callgrind --callgrind-out-file="$tmp/cg" "$battsim" --no-progress "$@" >"$tmp/out" 2>"$tmp/log"
    instructions=$(sed -n 's/^summary: *//p' "$tmp/cg")
    ;;
  *) echo "unknown counter '$counter' (perf or callgrind)" >&2; exit 2 ;;
esac

readings=$(sed -n "s/.* \([0-9][0-9]*\) readings of the driver's status.*/\1/p" "$tmp/out" | tail -1)
[ -n "$readings" ] && [ "$readings" -gt 0 ] || { echo "the run printed no reading count" >&2; exit 1; }
awk -v i="$instructions" -v r="$readings" -v c="$counter" 'BEGIN {
  printf "%s: %.0f instructions, %d readings, %.0f instructions per reading\n", c, i, r, i / r }'
