#!/usr/bin/env bash
# Builds the project and runs every test (format check included).
#
#   scripts/test.sh          default build (build/)
#   scripts/test.sh asan     AddressSanitizer + UndefinedBehaviorSanitizer build (build-asan/)
#
# Exits non-zero on any failure and ends with one summary line.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
preset=${1:-default}
cd "$root"

if ! cmake --preset "$preset" >/dev/null || ! cmake --build --preset "$preset"; then
  echo "$preset: build failed"
  echo "0 passed, 1 failed"
  exit 1
fi

log=$(mktemp)
trap 'rm -f "$log"' EXIT
ctest --preset "$preset" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}

# ctest's own summary: "NN% tests passed, F tests failed out of T".
summary=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1)
if [[ -z $summary ]]; then
  echo "$preset: ctest gave no summary"
  echo "0 passed, 1 failed"
  exit 1
fi
failed=$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$summary")
total=$(sed -E 's/.* failed out of ([0-9]+).*/\1/' <<<"$summary")
skipped=$(grep -cE '\*\*\*Skipped' "$log" || true)
passed=$((total - failed - skipped))
echo "$preset: $passed passed, $failed failed, $skipped skipped"
if ((status != 0 || failed != 0)); then
  exit 1
fi
exit 0
