#!/usr/bin/env bash
# Runs the host example, examples/host.mjs, on the built tree: what the
# desktop host does with each deliverable, one after the other, step by step.
#
#   scripts/demo/30-host-example.sh BUILD_DIR
set -euo pipefail
build=${1:?usage: 30-host-example.sh BUILD_DIR}
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

# Under a prompt child subreaper (tini -s, installed with the addon's
# packages), the grandchild that the rollback kills is collected at once
# rather than whenever the machine's init gets to it.
if command -v tini >/dev/null; then
  exec tini -s -- node "$root/examples/host.mjs" "$build"
fi
exec node "$root/examples/host.mjs" "$build"
