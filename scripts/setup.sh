#!/usr/bin/env bash
# Sets up this project on a Debian 12 machine: installs the Debian packages it
# needs and the npm packages' devDependencies, configures and builds it (the
# programs, the addon, their npm and Debian packages in build/packages/),
# then runs the demonstration.
#
#   scripts/setup.sh               install, build, demonstrate
#   scripts/setup.sh --no-demo     install and build only
#   scripts/setup.sh --install-only
#
# Safe to run again: installed packages are skipped and the build is incremental.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
mode=${1:-all}
case "$mode" in
  all | --no-demo | --install-only) ;;
  *) echo "usage: $0 [--no-demo | --install-only]" >&2; exit 2 ;;
esac

lists=$root/scripts/packages

# read_lists <file>...: the packages the lists name. One package per line,
# '#' comments.
read_lists() { sed -e 's/#.*//' -e '/^[[:space:]]*$/d' "$@"; }

# node_api_headers: whether the node on the PATH has its Node-API headers
# where the addon's build looks for them, <prefix>/include/node.
node_api_headers() {
  local node_path
  node_path=$(node -p process.execPath 2>/dev/null) || return 1
  [[ -e $(dirname "$(dirname "$node_path")")/include/node/node_api.h ]]
}

# One list per deliverable, always wanted; the lists in if-missing/ only when
# what they provide is not already here. Debian's nodejs comes without npm and
# without headers, a Node.js from another packaging with both, and there
# Debian's npm or libnode-dev would conflict with it. With no node yet,
# Debian's is the one about to be installed.
mapfile -t wanted < <(read_lists "$lists"/*.txt)
command -v npm >/dev/null || mapfile -t -O ${#wanted[@]} wanted < <(read_lists "$lists/if-missing/npm.txt")
node_api_headers || mapfile -t -O ${#wanted[@]} wanted < <(read_lists "$lists/if-missing/node-headers.txt")
mapfile -t wanted < <(printf '%s\n' "${wanted[@]}" | sort -u)

missing=()
for package in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$package")
  fi
done

if ((${#missing[@]} > 0)); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "Some Debian packages are missing. Install them with:"
    echo "  sudo apt-get update && sudo apt-get install -y --no-install-recommends ${missing[*]}"
    echo "then run $0 again."
    exit 1
  fi
  echo "setup: installing ${missing[*]}"
  apt-get update -qq
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
node_api_headers || {
  echo "setup: the node on the PATH ($(command -v node || echo none)) has no Node-API headers in <prefix>/include/node" >&2
  exit 1
}

# The npm packages of the checkout (child-keeper's, and each program's client)
# install their pinned devDependencies with npm ci, each only when its lock
# file changed since its last install. The pinned Node.js lines are the
# build's to fetch (cmake/node-lines/), into build/node-lines/.
shopt -s nullglob
for lock in "$root"/native/*/package-lock.json "$root"/apps/*/client/package-lock.json; do
  dir=$(dirname "$lock")
  if [[ ! -e $dir/node_modules/.package-lock.json || $lock -nt $dir/node_modules/.package-lock.json ]]; then
    command -v npm >/dev/null || { echo "setup: npm is needed to install ${dir#"$root"/}'s devDependencies" >&2; exit 1; }
    echo "setup: npm ci in ${dir#"$root"/}"
    (cd "$dir" && npm ci --no-audit --no-fund)
  fi
done
shopt -u nullglob

[[ $mode == --install-only ]] && exit 0

cd "$root"
cmake --preset default >/dev/null
# The default build also makes the packages (the target packages) and
# fetches the pinned Node.js lines that the tests run on.
cmake --build --preset default
echo "setup: packages in build/packages/:" && ls build/packages

# The neural engine's speech model, installed as a session installs a
# missing one: the program, run once on no audio, downloads it into the
# model hub's cache (see "The speech model" in README.md). A failure ends
# setup with the program's own "speech setup failed: ..." message.
if [[ ${TAVRIN_DICTATE_ENGINE:-} == pocketsphinx ]]; then
  echo "setup: TAVRIN_DICTATE_ENGINE=pocketsphinx needs no speech model"
else
  echo "setup: installing the speech model $(build/apps/tavrin-dictate/tests/dictate-install-model --name)"
  if ! answer=$(build/bin/tavrin-dictate </dev/null); then
    printf '%s\n' "$answer" | python3 -c '
import json, sys
for line in sys.stdin:
    event = json.loads(line)
    if event.get("type") == "error":
        print(event["message"], file=sys.stderr)'
    exit 1
  fi
fi

[[ $mode == --no-demo ]] && exit 0
exec "$root/scripts/demo.sh"
