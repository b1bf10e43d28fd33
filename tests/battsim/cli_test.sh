#!/usr/bin/env bash
# The simulator program's command line: every malformed input and bad option gives its
# message and exit code 2, a failed expectation exit code 1 with file:line, outputs that
# cannot be written exit code 3, and Ctrl-C stops the run at once, writes what was
# collected and leaves no temporary root behind.
# Usage: cli_test.sh <README.md> [emulator and its options] <battsim binary>
set -uo pipefail
readme="$1"
shift
battsim=("$@")  # the program, behind its emulator when built for another processor
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
export TMPDIR="$work/tmp"
mkdir -p "$TMPDIR" "$work/folder" "$work/badreg" "$work/emptyreg" "$work/folderreg/default.reg"
printf 'REGEDIT4\n[HKEY_LOCAL_MACHINE\\X]\n"a"=dword:zz\n' > "$work/badreg/default.reg"
: > "$work/emptyreg/default.reg"
head -c 2048 /dev/urandom | tr '\0' x > "$work/garbage.bin"
failures=0

# script <name> <printf text>: writes a script file
script() { printf -- "$2" > "$work/$1"; }
script ok.txt '0 soc 50\n5m expect ACLineStatus == 0\n10m end\n'
script fails.txt '0 soc 50\n1m adapter on\n5m expect ACLineStatus == 0\n10m end\n'
script negative.txt '-1:30 end\n'
script huge.txt '999999999h end\n'
script long.txt '10000h end\n'
script socnan.txt '0 soc nan\n1h end\n'
script tempnan.txt '0 temp nan\n1h end\n'
script twice.txt '1h1h end\n'
script hex.txt '0 load 0x10\n1h end\n'
script exponent.txt '0 soc 1e1\n1h end\n'
script bom.txt '\xef\xbb\xbf0 soc 50\n1h end\n'
script nul.txt '0 soc 50\n0 load\0 busy\n1h end\n'
script noend.txt '0 soc 50\n'

# name | expected code | expected text on stderr or stdout | arguments...
check() {
  local name="$1" code="$2" text="$3"
  shift 3
  local out rc
  out="$("${battsim[@]}" --no-progress "$@" 2>&1)"
  rc=$?
  if [ "$rc" != "$code" ] || ! grep -qF -- "$text" <<<"$out"; then
    echo "FAIL $name: exit $rc (want $code), output:"
    echo "$out" | head -20
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}

check unknown-option    2 "The following argument was not expected: --bogus" --bogus
check unknown-scenario  2 "--scenario: nope not in" --scenario nope
check both-sources      2 "excludes" --scenario day --script "$work/ok.txt"
check folder-script     2 "folder: is a folder, not a file" --script "$work/folder"
check missing-script    2 "missing.txt: cannot be read" --script "$work/missing.txt"
check negative-time     2 "negative.txt:1: '-1:30' is not a time: times count from boot" --script "$work/negative.txt"
check huge-time         2 "huge.txt:1: '999999999h' is not a time (longer than the longest run, 8784h" --script "$work/huge.txt"
check over-max          2 "long.txt:1: '10000h' is not a time (longer than the longest run" --script "$work/long.txt"
check soc-nan           2 "socnan.txt:1: 'soc' takes a state of charge in percent (0-100), not 'nan'" --script "$work/socnan.txt"
check temp-nan          2 "tempnan.txt:1: 'temp' takes a pack temperature" --script "$work/tempnan.txt"
check unit-twice        2 "twice.txt:1: '1h1h' is not a time (each unit once" --script "$work/twice.txt"
check hex-number        2 "hex.txt:1: 'load' takes idle, busy or a current in mA" --script "$work/hex.txt"
check exponent-number   2 "exponent.txt:1: 'soc' takes a state of charge" --script "$work/exponent.txt"
check byte-order-mark   2 "bom.txt:1: the file starts with a UTF-8 byte-order mark" --script "$work/bom.txt"
check nul-byte          2 "nul.txt:2: the line holds a NUL byte" --script "$work/nul.txt"
check no-end            2 "noend.txt: the script has no 'end' line" --script "$work/noend.txt"
check bad-zones         2 "--zones takes a number such as 0x7 or 7, not 'seven'" --zones seven
check svg-unwritable    3 "--svg $work/none/x.svg: cannot be written" --svg "$work/none/x.svg" --script "$work/ok.txt"
check json-unwritable   3 "--json $work/none/x.json: cannot be written" --json "$work/none/x.json" --script "$work/ok.txt"
check junit-unwritable  3 "--junit $work/none/x.xml: cannot be written" --junit "$work/none/x.xml" --script "$work/ok.txt"
check csv-folder        3 "--csv $work/folder: cannot be written" --csv "$work/folder" --script "$work/ok.txt"
check csv-all-alone     2 "--csv-all requires --csv" --csv-all --script "$work/ok.txt"
check history-missing   2 "history $work/missing: cannot be read" history "$work/missing"
check history-folder    2 "folder: is a folder, not a file" history "$work/folder"
check history-script    2 "history $work/ok.txt: not a battery history file (it does not start with a header" history "$work/ok.txt"
check history-garbage   2 "history $work/garbage.bin: not a battery history file (it does not start with a header" history "$work/garbage.bin"
check failed-expectation 1 "fails.txt:3: expectation failed: expect ACLineStatus == 0: saw 1" --quiet --script "$work/fails.txt"
check held-expectation  0 "Expectations: 1 of 1 held" --quiet --script "$work/ok.txt"
check version           0 "battsim " --version
check help-grammar      0 "EXPECTATIONS" --help
check help-exit-codes   0 "EXIT CODES" --help
check help-percent      0 "so 35 % in the pack shows as 31 %" --help
check help-boot-time    0 "The simulated clock boots at Monday 2026-01-05 09:00:00 local time" --help
check help-row-rule     0 "BatteryVoltage moves 50 mV" --help
check log-full          3 "--log /dev/full: writing failed" --script "$work/ok.txt" --log /dev/full --zones 0x3
check csv-full          3 "--csv /dev/full: writing failed" --script "$work/ok.txt" --csv /dev/full

# Inputs are regular files of bounded size: a device, a FIFO or a huge file is refused
# at once with exit code 2, wherever it is named.
mkfifo "$work/pipe"
mkdir -p "$work/fiforeg" "$work/zeroreg"
mkfifo "$work/fiforeg/default.reg"
ln -s /dev/zero "$work/zeroreg/default.reg"
script incl-zero.txt 'include "/dev/zero"\n1h end\n'
script incl-fifo.txt "include \"$work/pipe\"\n1h end\n"
head -c 17000000 /dev/zero > "$work/big.txt"
check script-device     2 "/dev/zero: is a device, not a regular file" --script /dev/zero
check script-fifo       2 "pipe: is a FIFO, not a regular file" --script "$work/pipe"
check script-too-large  2 "big.txt: larger than 16 MB, the most the simulator reads" --script "$work/big.txt"
check include-device    2 "incl-zero.txt:1: include /dev/zero: is a device, not a regular file" --script "$work/incl-zero.txt"
check include-fifo      2 "incl-fifo.txt:1: include $work/pipe: is a FIFO" --script "$work/incl-fifo.txt"
check history-device    2 "history /dev/zero: is a device, not a regular file" history /dev/zero
check history-fifo      2 "pipe: is a FIFO, not a regular file" history "$work/pipe"
BATTSIM_CONFIG_DIR="$work/fiforeg" check registry-fifo 2 "default.reg: is a FIFO, not a regular file" --script "$work/ok.txt"
BATTSIM_CONFIG_DIR="$work/zeroreg" check registry-device 2 "default.reg: is a device, not a regular file" --script "$work/ok.txt"

# Messages stay short: a 10 MB line is quoted cut; an error in an included file quotes
# none of that file's text; an output never overwrites the script.
stdin_check() {  # name | expected code | expected text | stdin file | arguments...
  local name="$1" code="$2" text="$3" input="$4"
  shift 4
  local out rc
  out="$("${battsim[@]}" --no-progress "$@" <"$input" 2>&1)"
  rc=$?
  if [ "$rc" != "$code" ] || ! grep -qF -- "$text" <<<"$out" || [ "${#out}" -gt 4000 ]; then
    echo "FAIL $name: exit $rc (want $code), ${#out} characters of output:"; echo "${out:0:600}"
    failures=$((failures + 1))
  else
    echo "ok   $name"
  fi
}
{ printf '0 adapter '; head -c 10000000 /dev/zero | tr '\0' x; printf '\n1h end\n'; } > "$work/longline.txt"
stdin_check long-line 2 "stdin:1: 'adapter' takes on or off, not 'xxxx" "$work/longline.txt" --script -
head -c 20000000 /dev/zero > "$work/hugeinput"
stdin_check stdin-too-large 2 "standard input: larger than 16 MB" "$work/hugeinput" --script -
stdin_check stdin-script 0 "Expectations: 1 of 1 held" "$work/ok.txt" --quiet --script -
printf 'topsecretvalue adapter on\n' > "$work/secret.txt"
script incl-secret.txt 'include "secret.txt"\n1h end\n'
out="$("${battsim[@]}" --no-progress --script "$work/incl-secret.txt" 2>&1)"
if [ $? = 2 ] && grep -qF "secret.txt:1: '...' is not a time" <<<"$out" && ! grep -q topsecret <<<"$out"; then
  echo "ok   include-error-quotes-nothing"; else echo "FAIL include-error-quotes-nothing: $out"; failures=$((failures + 1)); fi
cp "$work/ok.txt" "$work/keep.txt"
check output-is-script  2 "--json $work/keep.txt: is the script itself" --script "$work/keep.txt" --json "$work/keep.txt"
if cmp -s "$work/ok.txt" "$work/keep.txt"; then echo "ok   script-kept"; else echo "FAIL script-kept"; failures=$((failures + 1)); fi

# The built-in scenarios are the scenario files: --print shows one to copy, and the
# command line's debug zones win over a script's.
"${battsim[@]}" --print day > "$work/day.txt"
if cmp -s "$work/day.txt" "$(dirname "$readme")/scenarios/day.txt" && grep -q "expect" "$work/day.txt"; then
  echo "ok   print-day"; else echo "FAIL print-day"; failures=$((failures + 1)); fi
check list-day          0 "day          A day in the handheld's life" --list
check print-unknown     2 "--print: nope not in" --print nope
script zones.txt '0 zones 0x5\n0 soc 50\n1m expect log contains "[BATT] BatteryLifePercent:"\n2m end\n'
check script-zones      0 "Expectations: 1 of 1 held" --quiet --script "$work/zones.txt"
check zones-option-wins 1 "saw no line with it (debug zones 0x1 are on" --quiet --script "$work/zones.txt" --zones 0x1
BATTSIM_SCENARIO_DIR="$work/folder" check no-scenarios 2 "the built-in scenario day could not be read (set BATTSIM_SCENARIO_DIR" --quiet
check help-repeat       0 "<time> repeat <n> every <duration> {" --help
check help-whenever     0 "<time> whenever <subject> <op> <value> expect" --help
check help-bus-faults   0 "bus <bus> fail <n>% [seed <s>] | fail <n> | dead [<duration>] | ok" --help
check help-history      0 "history contains|lacks" --help

# The README's example script is well formed.
awk '/^    0      soc      35/,/^    24h    end/' "$readme" | sed 's/^    //' > "$work/readme.txt"
check readme-example    0 "well formed: 31 action(s), 9 expectation(s)" --check --script "$work/readme.txt"

BATTSIM_CONFIG_DIR="$work/badreg" check bad-registry-file 2 "the board could not be set up from" --script "$work/ok.txt"
BATTSIM_CONFIG_DIR="$work/emptyreg" check empty-registry-file 2 "default.reg: the registry file is empty" --script "$work/ok.txt"
BATTSIM_CONFIG_DIR="$work/folderreg" check folder-registry-file 2 "default.reg: is a folder, not a file" --script "$work/ok.txt"

# Standard output a pipe whose reader has gone: the writes fail, the program is not
# ended by the signal, and it exits with 3.
mkfifo "$work/outpipe"
exec 7<>"$work/outpipe" 8<"$work/outpipe" 9>"$work/outpipe"
exec 7>&- 8<&-
out="$("${battsim[@]}" --no-progress --script "$work/ok.txt" 2>&1 >&9)"
rc=$?
exec 9>&-
if [ "$rc" != 3 ] || ! grep -qF "standard output could not be written" <<<"$out"; then
  echo "FAIL stdout-to-closed-pipe: exit $rc, $out"; failures=$((failures + 1))
else
  echo "ok   stdout-to-closed-pipe"
fi

# Writes to a full standard output.
out="$("${battsim[@]}" --no-progress --script "$work/ok.txt" 2>&1 >/dev/full)"
rc=$?
if [ "$rc" != 3 ] || ! grep -qF "standard output could not be written" <<<"$out"; then
  echo "FAIL stdout-to-full-device: exit $rc, $out"; failures=$((failures + 1))
else
  echo "ok   stdout-to-full-device"
fi

# The JSON of a run with a failed expectation: its verdicts and the exit code.
"${battsim[@]}" --no-progress --quiet --script "$work/fails.txt" --json "$work/run.json" >/dev/null 2>&1
if grep -q '"exitCode": 1' "$work/run.json" && grep -q '"result": "failed"' "$work/run.json" &&
   ! grep -q '"result": "held"' "$work/run.json" && grep -q '"readings": [1-9]' "$work/run.json"; then
  echo "ok   json"; else echo "FAIL json"; cat "$work/run.json"; failures=$((failures + 1)); fi

# The JUnit report of the same run: one test case per expectation and the failure's place.
"${battsim[@]}" --no-progress --quiet --script "$work/fails.txt" --junit "$work/run.xml" >/dev/null 2>&1
if grep -q '<testcase classname="battsim.fails.txt" name="[^"]*fails.txt:3: expect ACLineStatus == 0" file="[^"]*fails.txt" line="3"' "$work/run.xml" &&
   grep -q 'message="expectation failed: expect ACLineStatus == 0: saw 1 at 00:05:00.5"' "$work/run.xml"; then
  echo "ok   junit"; else echo "FAIL junit"; cat "$work/run.xml"; failures=$((failures + 1)); fi

# The CSV: the documented columns, the handheld's local time, one row per script line.
"${battsim[@]}" --no-progress --quiet --script "$work/fails.txt" --csv "$work/run.csv" >/dev/null 2>&1
if head -1 "$work/run.csv" | grep -q '^time_s,local_time,kind,event,' &&
   grep -q '^60.5,2026-01-05 09:01:00.5,action,wall adapter plugged in,' "$work/run.csv" &&
   tail -1 "$work/run.csv" | grep -q '^600.0,2026-01-05 09:10:00.0,end,,'; then
  echo "ok   csv"; else echo "FAIL csv"; head -5 "$work/run.csv"; tail -2 "$work/run.csv"; failures=$((failures + 1)); fi

# The history file of a run, printed back as a table.
"${battsim[@]}" --no-progress --quiet --script "$work/ok.txt" --history "$work/history.txt" >/dev/null 2>&1
if "${battsim[@]}" history "$work/history.txt" | grep -q "AC REMOVAL"; then echo "ok   history-table"; else
  echo "FAIL history-table"; failures=$((failures + 1)); fi

# Ctrl-C: the header is printed once the handler is in place; the interrupt ends the
# run (a year long) at the next step, the JSON says so and the temporary root is gone.
script year.txt '0 soc 50\n8000h end\n'
mkfifo "$work/fifo"
"${battsim[@]}" --no-progress --script "$work/year.txt" --json "$work/int.json" >"$work/fifo" 2>"$work/int.err" &
pid=$!
exec 3<"$work/fifo"
read -r first <&3
kill -INT "$pid"
cat <&3 >"$work/int.out"
exec 3<&-
wait "$pid"
rc=$?
if [ "$rc" != 130 ] || ! grep -q '"interrupted": true' "$work/int.json" || ! grep -q "INTERRUPTED at" "$work/int.out" ||
   ls "$TMPDIR" | grep -q battsim-root; then
  echo "FAIL interrupt: exit $rc, first line: $first"; cat "$work/int.err"; ls "$TMPDIR"; failures=$((failures + 1))
else
  echo "ok   interrupt"
fi

[ "$failures" -eq 0 ]
