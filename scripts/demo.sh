#!/usr/bin/env bash
# The main job: a short demonstration of each deliverable on the built tree.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
for part in "$root"/scripts/demo/*.sh; do
  [[ -e $part ]] || continue
  echo "== $(basename "$part" .sh)"
  bash "$part" "$root/build"
done
