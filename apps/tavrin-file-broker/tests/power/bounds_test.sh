#!/usr/bin/env bash
# The power-cut test's bounds, with a qemu that never boots: a stand-in on
# the PATH that, as the cases tell it, stays silent or prints one line and
# then nothing. The probe must choose software emulation and say why, a
# silent boot must be reported as hung at its first-line bound, and a run
# whose boots hang after their first line must stop at its budget. Each
# case must end with status 1 and its own message, seconds after its bounds.
#
#   bounds_test.sh --broker FILE --driver FILE --cache DIR
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
broker= driver= cache=
while (($# > 0)); do
  case $1 in
    --broker) broker=$2; shift 2 ;;
    --driver) driver=$2; shift 2 ;;
    --cache) cache=$2; shift 2 ;;
    *) echo "unknown argument $1" >&2; exit 2 ;;
  esac
done
[[ -n $broker && -n $driver && -n $cache ]] || { echo "usage: see $0" >&2; exit 2; }

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tavrin-bounds-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/bin"
# The stand-in: TAVRIN_FAKE_QEMU=silent prints nothing, =one-line prints a
# first console line; both then wait to be killed.
cat >"$scratch/bin/qemu-system-x86_64" <<'EOF'
#!/bin/sh
console=
while [ $# -gt 0 ]; do
  case $1 in
    -serial) [ -z "$console" ] && console=${2#file:}; shift 2 ;;
    *) shift ;;
  esac
done
[ "$TAVRIN_FAKE_QEMU" = one-line ] && echo "init: start" >"$console"
exec sleep 3600
EOF
chmod +x "$scratch/bin/qemu-system-x86_64"

failures=0
# run_case <name> <expected status> <budget> <pattern>... -- <env>...: runs
# the test with the stand-in and checks its status and that each pattern is
# in its output.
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
  env PATH="$scratch/bin:$PATH" "$@" "$here/power_test.sh" --broker "$broker" --driver "$driver" \
    --cache "$cache" --work "$scratch/$name" --cuts 3 --fs ext4 --seed 1 --budget "$budget" >"$out" 2>&1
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
((failures == 0)) && echo "bounds: every case ended as it should"
((failures == 0))
