#!/usr/bin/env bash
# One shard of a battsim fleet as a task of a Slurm job array: task I of N runs shard I/N
# and writes OUT/shard-I.json (and its shrunk findings below OUT/findings-I). Merge the
# shards when the array is done:
#   sbatch --array=1-N [--cpus-per-task=C] scripts/fleet-slurm.sbatch BATTSIM DAYS SEED OUT [fleet options...]
#   battsim fleet merge OUT/shard-*.json --json OUT/fleet.json --report OUT/fleet.html
# Every node must see BATTSIM (and its config folder) and OUT at the same paths.
#SBATCH --job-name=battsim-fleet
#SBATCH --cpus-per-task=1
set -euo pipefail
battsim=$1 days=$2 seed=$3 out=$4
shift 4
index=${SLURM_ARRAY_TASK_ID:?run this through sbatch --array}
count=${SLURM_ARRAY_TASK_COUNT:-$((SLURM_ARRAY_TASK_MAX - SLURM_ARRAY_TASK_MIN + 1))}
mkdir -p "$out"
rc=0
"$battsim" fleet --days "$days" --seed "$seed" --shard "$index/$count" -j "${SLURM_CPUS_PER_TASK:-1}" --quiet \
  --json "$out/shard-$index.json" --findings "$out/findings-$index" "$@" || rc=$?
# Days that broke an invariant (1) are the fleet's result, not the task's failure.
[ "$rc" -le 1 ] || exit "$rc"
