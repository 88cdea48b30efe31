#!/usr/bin/env bash
# Benchmarks child-keeper against Node's own child_process and prints the
# figures side by side.
#
#   bench/child-keeper/run.sh [BUILD_DIR]     (default: build)
#
# Uses the addon of an existing build (BUILD_DIR/lib/child-keeper.node) and
# builds nothing. Runs under tini -s, a prompt child subreaper, for the same
# reason as the tests: the killed grandchildren of a rollback are orphans, and
# an init that collects orphans late would stall every rollback.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
addon=$build/lib/child-keeper.node
if [[ ! -f $addon ]]; then
  echo "no addon at $addon: build first (cmake --build --preset default)" >&2
  exit 1
fi
exec tini -s -- node "$here/bench.mjs" "$addon"
