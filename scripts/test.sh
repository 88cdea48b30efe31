#!/usr/bin/env bash
# Builds the project and runs every test.
#
#   scripts/test.sh          every build below, one after the other
#   scripts/test.sh default  plain build (build/): all tests, valgrind checks included
#   scripts/test.sh asan     AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/)
#   scripts/test.sh fuzz     libFuzzer targets, each for a short bounded time (build-fuzz/)
#
# CTEST_ARGS, if set, is split on blanks and passed to each ctest run, e.g.
#   CTEST_ARGS='-E packaging.debian-packages' scripts/test.sh
#
# Exits non-zero on any failure and ends with the end of each failed test's
# output, then one summary line per build.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

# run_preset <preset>: builds, runs ctest, prints "<preset>: P passed, F failed, S skipped".
run_preset() {
  local preset=$1
  if ! cmake --preset "$preset" >/dev/null || ! cmake --build --preset "$preset"; then
    echo "$preset: build failed"
    return 1
  fi
  local log status summary failed total skipped passed dir
  local -a extra=()
  read -ra extra <<<"${CTEST_ARGS:-}"
  log=$(mktemp)
  ctest --preset "$preset" "${extra[@]}" 2>&1 | tee "$log"
  status=${PIPESTATUS[0]}
  # ctest's own summary: "NN% tests passed, F tests failed out of T".
  summary=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
  skipped=$(grep -cE '\*\*\*Skipped' "$log" || true)
  # Each failed test's name and the end of its output, kept for the report
  # at the very end, where a reader of a truncated log still sees it.
  dir=$(build_dir "$preset")
  sed -n '/^The following tests FAILED:/,/^Errors while running/p' "$log" |
    sed -nE 's/^[[:space:]]*[0-9]+ - ([^ ]+).*/\1/p' |
    while read -r name; do
      echo "=== $preset: $name failed; the end of its output:"
      awk -v name="$name" '
        $0 ~ "^[0-9]+/[0-9]+ Test: " && substr($0, index($0, "Test: ") + 6) == name { on = 1; next }
        on && /^<end of output>/ { on = 0 }
        on { print }' "$dir/Testing/Temporary/LastTest.log" 2>/dev/null | tail -n 25
    done >>"$failures"
  rm -f "$log"
  if [[ -z $summary ]]; then
    echo "$preset: ctest gave no summary"
    return 1
  fi
  failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$summary")
  total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$summary")
  passed=$((total - failed - skipped))
  echo "$preset: $passed passed, $failed failed, $skipped skipped"
  ((status == 0 && failed == 0))
}

# build_dir <preset>: the preset's binary folder.
build_dir() {
  case $1 in
    default) echo "$root/build" ;;
    *) echo "$root/build-$1" ;;
  esac
}

failures=$(mktemp)
trap 'rm -f "$failures"' EXIT

if (($# > 0)); then
  presets=("$@")
else
  presets=(default asan fuzz)
fi

status=0
summaries=()
for preset in "${presets[@]}"; do
  out=$(mktemp)
  run_preset "$preset" | tee "$out"
  ((PIPESTATUS[0] == 0)) || status=1
  summaries+=("$(tail -n 1 "$out")")
  rm -f "$out"
done
if [[ -s $failures ]]; then
  echo "---"
  cat "$failures"
fi
if ((${#presets[@]} > 1)); then
  echo "---"
  printf '%s\n' "${summaries[@]}"
fi
exit $status
