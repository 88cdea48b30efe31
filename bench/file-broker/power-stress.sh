#!/usr/bin/env bash
# Thousands of power cuts: the power-cut test of the broker's writes at a
# length no test run affords, on every file system it knows, and the counts.
# Builds nothing: it uses the normal build.
#
#   bench/file-broker/power-stress.sh BUILD_DIR [CUTS] [SEED]
#
# CUTS per file system (default 1000). Under KVM where a probe boot finds it
# works, else in software emulation (some 8 s a cut on two cores).
# TAVRIN_POWER_JOBS file systems run side by side (default 2). Prints for
# each file system the cuts, the acknowledged requests checked and the
# faults found; exits 1 if any. The run's budget is a minute a round on each
# file system unless TAVRIN_POWER_BUDGET (seconds) says otherwise.
set -uo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "${1:?usage: $0 BUILD_DIR [CUTS] [SEED]}" && pwd -P)
cuts=${2:-1000}
seed=${3:-$(( $(date +%s) % 1000000 ))}
broker=$build/bin/tavrin-file-broker
driver=$build/apps/tavrin-file-broker/tests/power/tavrin-power-driver
for tool in "$broker" "$driver"; do
  [[ -x $tool ]] || { echo "missing $tool (build first)" >&2; exit 1; }
done
export TAVRIN_POWER_JOBS=${TAVRIN_POWER_JOBS:-2}
exec "$root/apps/tavrin-file-broker/tests/power/power_test.sh" --broker "$broker" \
  --driver "$driver" --cache "$build/power-cache" --cuts "$cuts" \
  --fs "ext4 ext4-da xfs btrfs" --seed "$seed" \
  --budget "${TAVRIN_POWER_BUDGET:-$((120 + (cuts + 1) * 4 * 60))}"
