#!/usr/bin/env bash
# The power tests' bounds, with a qemu that never boots: a stand-in on the
# PATH that, as the cases tell it, stays silent or prints one line and then
# nothing, or plays the crash-state test's boots. The probe must choose
# software emulation and say why, a silent boot must be reported as hung at
# its first-line bound, and a run whose boots hang after their first line
# must stop at its budget. A replay that stops adding to its report must be
# killed at its bound and go on in a new boot from the state it stopped in,
# once more, and then from the next, that state reported as not checked.
# Each case must end with its status and its own messages, seconds after its
# bounds.
#
#   bounds_test.sh --broker FILE --driver FILE --states FILE --cache DIR
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
broker= driver= states= cache=
while (($# > 0)); do
  case $1 in
    --broker) broker=$2; shift 2 ;;
    --driver) driver=$2; shift 2 ;;
    --states) states=$2; shift 2 ;;
    --cache) cache=$2; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
[[ -n $broker && -n $driver && -n $states && -n $cache ]] || { echo "usage: see $0" >&2; exit 2; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tavrin-bounds-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/bin"
# The stand-in: TAVRIN_FAKE_QEMU=silent prints nothing, =one-line prints a
# first console line; both then wait to be killed. =states plays the boots
# of the crash-state test, each logging its kernel command line to
# TAVRIN_FAKE_LOG: the first two end with the reports that the test wants
# of them, and each replay reports the states from its tavrin.from to 5 but
# stops, to be killed, at the state that the word of TAVRIN_FAKE_HANGS for
# its turn names ("-": none); with TAVRIN_FAKE_SHIFT=1, a replay that does
# not start at 0 numbers its states one too low. Each replay marks its first
# disk as written, and fails on a disk that a replay before it marked.
cat >"$scratch/bin/qemu-system-x86_64" <<'EOF'
#!/bin/sh
console= report= append= disk=
while [ $# -gt 0 ]; do
  case $1 in
    -serial) if [ -z "$console" ]; then console=${2#file:}; else report=${2#file:}; fi; shift 2 ;;
    -append) append=$2; shift 2 ;;
    -drive) [ -z "$disk" ] && disk=${2#file=} disk=${disk%%,*}; shift 2 ;;
    *) shift ;;
  esac
done
[ "$TAVRIN_FAKE_QEMU" = one-line ] && echo "init: start" >"$console"
[ "$TAVRIN_FAKE_QEMU" = states ] || exec sleep 3600
echo "$append" >>"$TAVRIN_FAKE_LOG"
echo "init: start" >"$console"
from=0
for word in $append; do
  case $word in
    tavrin.mode=*) mode=${word#*=} ;;
    tavrin.from=*) from=${word#*=} ;;
  esac
done
case $mode in
  cut) echo DONE >"$report" ;;
  record)
    printf 'REQ 1 create 0 f0 37 1 1\nREQ 2 replace 0 f0 0 2 2\nREQ 3 delete 0 f0\nDONE\n' >"$report"
    echo "init: recorded" >>"$console" ;;
  states)
    if [ "$(head -c 8 "$disk")" = REPLAYED ]; then
      echo "FAIL the disk is not the one before the workload" >>"$report"
      exit 0
    fi
    printf REPLAYED | dd of="$disk" conv=notrunc status=none
    turn=$(grep -c 'tavrin.mode=states' "$TAVRIN_FAKE_LOG")
    set -- $TAVRIN_FAKE_HANGS
    shift $((turn - 1))
    n=$from
    while [ $n -le 5 ]; do
      at=$n
      [ "$from" != 0 ] && [ "${TAVRIN_FAKE_SHIFT:-0}" = 1 ] && at=$((n + 1))
      echo "STATE $n after entry $at (flush), journal of $at lines" >>"$report"
      [ "$1" = $n ] && exec sleep 3600
      echo "CHECK ok files=1 acked=0 pending=none leftovers=0" >>"$report"
      echo "CHECKED $n prefix passed" >>"$report"
      n=$((n + 1))
    done
    echo "STATES entries=9 marks=3 states=6 from=$from prefixes=$((6 - from)) dropped=0 faulty=0" >>"$report" ;;
esac
EOF
chmod +x "$scratch/bin/qemu-system-x86_64"

failures=0
# run_case <name> <expected status> <budget> <pattern>... -- <env>...: runs
# the test (power_test.sh, or states_test.sh with states=1) with the
# stand-in and checks its status and that each pattern is in its output.
states_case=0
run_case() {
  local name=$1 want=$2 budget=$3 patterns=() out status pattern
  shift 3
  while [[ $1 != -- ]]; do
    patterns+=("$1")
    shift
  done
  shift
  out=$scratch/$name.log
  local started=$EPOCHSECONDS
  if ((states_case)); then
    env PATH="$scratch/bin:$PATH" TAVRIN_FAKE_LOG="$scratch/$name.boots" "$@" "$here/states_test.sh" \
      --broker "$broker" --driver "$driver" --states "$states" --cache "$cache" \
      --work "$scratch/$name" --fs ext4 --seed 1 --budget "$budget" >"$out" 2>&1
  else
    env PATH="$scratch/bin:$PATH" "$@" "$here/power_test.sh" --broker "$broker" --driver "$driver" \
      --cache "$cache" --work "$scratch/$name" --cuts 3 --fs ext4 --seed 1 --budget "$budget" >"$out" 2>&1
  fi
  status=$?
  # A budget is kept to the second, but for the boot being killed; the
  # slack is for a busy machine, well short of any bound that could hide.
  if ((EPOCHSECONDS - started > budget + 20)); then
    echo "bounds $name: ran $((EPOCHSECONDS - started)) s, past its budget of $budget s"
    failures=$((failures + 1))
  fi
  if ((status != want)); then
    echo "bounds $name: status $status, not $want"
    failures=$((failures + 1))
  fi
  for pattern in "${patterns[@]}"; do
    if ! grep -qE "$pattern" "$out"; then
      echo "bounds $name: no line matching: $pattern"
      failures=$((failures + 1))
    fi
  done
  sed "s/^/  $name: /" "$out"
}

if [[ -c /dev/kvm && -r /dev/kvm && -w /dev/kvm ]]; then
  probe='power: accelerator tcg \(probe boot with kvm silent after 2 s\)'
else
  probe='power: accelerator tcg \(no (access to )?/dev/kvm\)'
fi
run_case silent 1 60 "$probe" 'boot 1 hung: no line on the console after 2 s' \
  'boot 2 hung: no line on the console after 2 s' 'two boots in a row hung' -- \
  TAVRIN_FAKE_QEMU=silent TAVRIN_POWER_PROBE_FIRST_LINE=2 TAVRIN_POWER_FIRST_LINE=2 \
  TAVRIN_POWER_BOOT_TIMEOUT=20
run_case forced-kvm 1 30 'TAVRIN_POWER_ACCEL=kvm, but' -- \
  TAVRIN_FAKE_QEMU=silent TAVRIN_POWER_PROBE_FIRST_LINE=2 TAVRIN_POWER_ACCEL=kvm
run_case budget 1 8 "the run's budget of 8 s ran out in boot 1, after 0 of 3 cuts" -- \
  TAVRIN_FAKE_QEMU=one-line TAVRIN_POWER_ACCEL=tcg TAVRIN_POWER_BOOT_TIMEOUT=120

# The replays: the first start index each boot was given, and what the run
# said of the states that hung. A state that hangs once is checked on its
# second try; one that hangs twice is reported, and the run goes on past it.
# states_boots <name> <start indexes>: checks the replays' start indexes.
states_boots() {
  local got
  got=$(grep 'tavrin.mode=states' "$scratch/$1.boots" | sed -E 's/.*tavrin\.from=([0-9]+).*/\1/' | xargs)
  if [[ $got != "$2" ]]; then
    echo "bounds $1: the replays started at states \"$got\", not \"$2\""
    failures=$((failures + 1))
  fi
}
states_case=1
run_case states-retried 0 60 \
  'the states boot from state 0 added nothing to its report for 3 s' \
  'hung on state after entry 3 \(flush\), journal of 3 lines; a new boot checks it again' \
  'states ext4: 6 crash states checked \(6 at flushes, FUA writes and marks, 0 with writes dropped\), 0 faulty, in 2 boots, of 9 logged entries' -- \
  TAVRIN_FAKE_QEMU=states TAVRIN_FAKE_HANGS="3 -" TAVRIN_POWER_ACCEL=tcg TAVRIN_POWER_STATE_SILENCE=3
states_boots states-retried "0 3"
run_case states-hung-twice 1 60 \
  'hung on state after entry 2 \(flush\), journal of 2 lines; a new boot checks it again' \
  'the states boot from state 2 added nothing to its report for 3 s' \
  'the guest kernel hung twice on state after entry 2 \(flush\), journal of 2 lines; not checked' \
  'hung on state after entry 4 \(flush\), journal of 4 lines; a new boot checks it again' \
  'states ext4: 5 crash states checked \(5 at flushes, FUA writes and marks, 0 with writes dropped\), 0 faulty, in 4 boots, 1 not checked \(the guest kernel hung\), of 9 logged entries' -- \
  TAVRIN_FAKE_QEMU=states TAVRIN_FAKE_HANGS="2 2 4 -" TAVRIN_POWER_ACCEL=tcg TAVRIN_POWER_STATE_SILENCE=3
states_boots states-hung-twice "0 2 3 4"
run_case states-renumbered 1 60 \
  'the boot from state 2 began with "STATE 2 after entry 3 \(flush\), journal of 3 lines", not with the state that hung, "STATE 2 after entry 2 \(flush\), journal of 2 lines"' \
  'states ext4: the replay did not finish' -- \
  TAVRIN_FAKE_QEMU=states TAVRIN_FAKE_HANGS="2 -" TAVRIN_FAKE_SHIFT=1 TAVRIN_POWER_ACCEL=tcg \
  TAVRIN_POWER_STATE_SILENCE=3
((failures == 0)) && echo "bounds: every case ended as it should"
((failures == 0))
