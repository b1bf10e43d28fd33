#!/usr/bin/env bash
# Fleet throughput: days per second of `battsim fleet` at 1, 2 and 4 processes at once
# (more with FLEET_BENCH_JOBS), whole 24-hour days of the default profile, no shrinking.
#   bench/fleet_throughput.sh [BATTSIM] [DAYS]     default build/default/bin/battsim, 48 days
set -euo pipefail
cd "$(dirname "$0")/.."
battsim=${1:-build/default/bin/battsim}
days=${2:-48}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
printf '%-6s %-8s %-10s %s\n' jobs days seconds days/s
for j in ${FLEET_BENCH_JOBS:-1 2 4}; do
  "$battsim" fleet --days "$days" --seed 1 -j "$j" --shrink 0 --quiet --json "$out/f.json" || [ $? -eq 1 ]
  python3 -c "
import json; t=json.load(open('$out/f.json'))['totals']
print('%-6s %-8d %-10.1f %.2f' % ('$j', t['days'], t['wallSeconds'], t['daysPerSecond']))"
done
