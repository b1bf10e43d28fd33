#!/usr/bin/env bash
# Wall time of the simulator's default day, as the median of several runs in a row
# (after one warm-up run), with the speed against real time that gives.
# Usage: bench/day_time.sh [RUNS] [BATTSIM]   (RUNS default 7)
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-7}"
battsim="${2:-build/default/bin/battsim}"
[ -x "$battsim" ] || { echo "no simulator at $battsim (build the default preset first)" >&2; exit 2; }
"$battsim" --quiet --no-progress >/dev/null
times=()
for _ in $(seq "$runs"); do
  start=$(date +%s.%N)
  "$battsim" --quiet --no-progress >/dev/null
  end=$(date +%s.%N)
  times+=("$(awk -v a="$start" -v b="$end" 'BEGIN { printf "%.4f", b - a }')")
done
printf '%s\n' "${times[@]}" | sort -n | awk -v n="$runs" '
  { t[NR] = $1 }
  END {
    m = (n % 2) ? t[(n + 1) / 2] : (t[n / 2] + t[n / 2 + 1]) / 2
    printf "the day: median %.3f s of wall time over %d runs (%.3f to %.3f), %.0f x real time\n", m, n, t[1], t[n], 86400 / m
  }'
