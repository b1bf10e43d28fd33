#!/usr/bin/env bash
# The fleet command end to end: a fleet of a few short days (JSON, HTML, shrunk
# findings), the same fleet in two shards merged to the same verdicts, bad input refused
# with exit code 2 and nothing written, and the kept findings still breaking their
# invariant on the driver as it is.
#   fleet_test.sh BATTSIM FINDINGS_FOLDER
set -uo pipefail
battsim=$1
kept=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
check() { # what, command...
  local what=$1; shift
  if "$@"; then echo "ok      $what"; else echo "FAILED  $what"; fail=1; fi
}
# A short day keeps the test cheap: two simulated hours, events every 12 minutes.
printf '{"lengthHours": 2, "meanGapMinutes": 12}\n' > "$work/short.json"
fleet=("$battsim" fleet --days 4 --seed 7 -j 4 --profile "$work/short.json" --shrink-runs 8 --quiet)

"${fleet[@]}" --json "$work/all.json" --report "$work/all.html" --findings "$work/found"
rc=$?
check "a fleet ends with 0 or 1 (days failed), not $rc" test $rc -le 1
check "the JSON lists every day" python3 -c "
import json,sys; j=json.load(open('$work/all.json'))
assert [d['index'] for d in j['days']]==list(range(4)), j['days']
assert all(set(d)>={'index','seed','passed','broken'} for d in j['days'])
assert j['totals']['days']==4 and j['totals']['failed']==sum(not d['passed'] for d in j['days'])
assert j['fleet']['profile']['lengthHours']==2
for f in j['findings']:
    assert f['shrunkLines']<=f['originalLines'] and 'expect always '+f['invariant'] in f['script']
"
check "the HTML page stands alone" bash -c "grep -q '<h2>Invariants by failures</h2>' '$work/all.html' && ! grep -q '<script src\|<link ' '$work/all.html'"
for f in "$work"/found/*.txt; do
  [ -e "$f" ] || continue
  inv=$(sed -n 's/^0:00:00 expect always //p' "$f")
  "$battsim" --quiet --no-progress --script "$f" > "$work/replay.txt"
  check "the shrunk $(basename "$f") breaks $inv again" grep -q "invariant broken: $inv" "$work/replay.txt"
done

# Two shards, merged: the same days and verdicts as the one run.
"${fleet[@]}" --shard 1/2 --json "$work/s1.json" --findings "$work/f1"
"${fleet[@]}" --shard 2/2 --json "$work/s2.json" --findings "$work/f2"
"$battsim" fleet merge "$work/s2.json" "$work/s1.json" --json "$work/merged.json" --report "$work/merged.html" --quiet
check "merged shards give the one run's verdicts" python3 -c "
import json
a=json.load(open('$work/all.json')); b=json.load(open('$work/merged.json'))
v=lambda j:[(d['index'],d['seed'],d['passed'],[(x['invariant'],x['atMs']) for x in d['broken']]) for d in j['days']]
assert v(a)==v(b), (v(a),v(b))
assert [(f['invariant'],f['index'],f['script']) for f in a['findings']]==[(f['invariant'],f['index'],f['script']) for f in b['findings']]
"

# A day past its time limit is a finding of its own; Ctrl-C writes what was collected.
"$battsim" fleet --days 2 --day-limit 0.01 --shrink 0 --quiet --json "$work/hang.json"
check "days past their time limit fail the fleet" test $? -eq 1
check "a day past its time limit is a hang" python3 -c "
import json; j=json.load(open('$work/hang.json'))
assert [[b['invariant'] for b in d['broken']] for d in j['days']]==[['hang'],['hang']], j['days']"
# The interrupt comes once the fleet says a hundredth of its days is done (its plain
# progress line, standard error not being a terminal).
mkfifo "$work/progress"
"$battsim" fleet --days 500 -j 2 --shrink 0 --json "$work/stopped.json" > /dev/null 2> "$work/progress" &
pid=$!
exec 5<"$work/progress"
while read -r line <&5; do case "$line" in "fleet: "*" done"*) break ;; esac; done
kill -INT $pid
wait $pid
rc=$?
cat <&5 > /dev/null
exec 5<&-
check "Ctrl-C: exit 130" test $rc -eq 130
check "Ctrl-C: what was collected is written" python3 -c "
import json; j=json.load(open('$work/stopped.json'))
assert j['fleet']['complete'] is False and len(j['days'])<500, len(j['days'])"

# Bad input: exit code 2, a message, and nothing written.
bad() { # what, expected message part, args...
  local what=$1 part=$2; shift 2
  rm -f "$work/out.json"
  "$battsim" fleet "$@" --json "$work/out.json" --quiet > /dev/null 2> "$work/err.txt"
  local rc=$?
  check "$what: exit 2 (got $rc)" test $rc -eq 2
  check "$what: says '$part'" grep -q -- "$part" "$work/err.txt"
  check "$what: nothing written" test ! -e "$work/out.json"
}
printf '{"weights": {"adapter": -1}}' > "$work/neg.json"
printf '{"lengthHours": 4, "unknown": 1}' > "$work/unknown.json"
printf 'not json' > "$work/text.json"
bad "a negative weight" "weights.adapter" --days 2 --profile "$work/neg.json"
bad "an unknown profile key" "no profile key 'unknown'" --days 2 --profile "$work/unknown.json"
bad "a profile that is no JSON" "not JSON" --days 2 --profile "$work/text.json"
bad "a missing profile" "cannot be read" --days 2 --profile "$work/none.json"
bad "no days" "--days" --days 0
bad "shard 3/2" "--shard" --days 2 --shard 3/2
bad "shard 0/2" "--shard" --days 2 --shard 0/2
touch "$work/plain-file"
bad "a findings folder that cannot be made" "--findings" --days 2 --findings "$work/plain-file/sub"
"$battsim" fleet --days 4 --seed 8 --profile "$work/short.json" --shard 1/2 --quiet --shrink 0 --json "$work/other.json"
rm -f "$work/out.json"
"$battsim" fleet merge "$work/s1.json" "$work/other.json" --json "$work/out.json" --quiet 2> "$work/err.txt"
rc=$?
check "merging shards of different fleets: exit 2 (got $rc)" test $rc -eq 2
check "merging shards of different fleets: says so" grep -q "another fleet" "$work/err.txt"
check "merging shards of different fleets: nothing written" test ! -e "$work/out.json"
"$battsim" fleet merge "$work/s1.json" "$work/s1.json" --json "$work/out.json" --quiet 2> "$work/err.txt"
check "a shard given twice: exit 2" test $? -eq 2

# Findings kept while the driver does not hold them yet: each still breaks its invariant
# (once the driver holds one, it moves to scenarios/ as a regression scenario).
for f in "$kept"/*.txt; do
  [ -e "$f" ] || continue
  inv=$(sed -n 's/^0:00:00 expect always //p' "$f")
  "$battsim" --quiet --no-progress --script "$f" > "$work/replay.txt"
  check "kept finding $(basename "$f") breaks $inv" grep -q "invariant broken: $inv" "$work/replay.txt"
done
exit $fail
