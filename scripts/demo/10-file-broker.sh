#!/usr/bin/env bash
# Demonstrates tavrin-file-broker on a throw-away tree: the start-up line, a
# listing, a read, and a write that only happens while the file still holds
# what the client expects.
#
#   scripts/demo/10-file-broker.sh BUILD_DIR
set -euo pipefail

broker=${1:?usage: $0 BUILD_DIR}/bin/tavrin-file-broker
[[ -x $broker ]] || { echo "no broker at $broker (build first)" >&2; exit 1; }

root=$(mktemp -d "${TMPDIR:-/tmp}/tavrin-broker-demo-XXXXXX")
root=$(cd "$root" && pwd -P)  # the broker wants a path without symbolic links
trap 'rm -rf "$root"' EXIT
mkdir "$root/src" "$root/.git"
printf 'hello, world\n' >"$root/notes.txt"
printf 'int main(void) { return 0; }\n' >"$root/src/main.c"
printf '[core]\n' >"$root/.git/config"
printf 'TOKEN=secret\n' >"$root/.env"

echo "A tree with notes.txt, src/main.c, and two protected names: .git/ and .env"
echo "\$ tavrin-file-broker $root"
coproc BROKER { "$broker" "$root"; }
# Bash unsets BROKER_PID once the coprocess has ended, so keep its own copy.
broker_pid=$BROKER_PID
# Copies of the coprocess's pipes, so that commands like head can use them.
exec {to}>&"${BROKER[1]}" {from}<&"${BROKER[0]}"

# Shows a request as the client sends it (TAB shown as →).
request() {
  local shown=${1//$'\t'/ → }
  printf '> %s\n' "${shown%$'\n'}"
  printf '%s' "$1" >&"$to"
}

# Reads one reply; prints its status line and hands the payload to $1.
reply() {
  local line length
  IFS= read -r line <&"$from"
  printf '< %s\n' "$line"
  if [[ $line == "OK "* ]]; then
    length=${line#OK }
    ((length > 0)) && head -c "$length" <&"$from" | "$1"
  fi
  return 0
}

as_listing() { tr '\0' '\n' | sed -e 's/^D/    directory /' -e 's/^F/    file      /'; }
as_text() { sed 's/^/    | /'; }

IFS= read -r ready <&"$from"
echo "< $ready    (the broker is ready for requests)"

echo
echo "List the root, named by the empty path (the protected .git and .env stay invisible):"
request $'L\t\n'
reply as_listing

echo
echo "Read a file:"
request $'R\tnotes.txt\n'
reply as_text
request $'R\t.env\n'
reply as_text
echo "    (a protected name is refused like a missing file)"

old=$'hello, world\n'
new=$'hello, broker\n'
echo
echo "Replace notes.txt, expecting it to hold exactly \"hello, world\":"
request $'W\tnotes.txt\t'"${#old}"$'\t'"${#new}"$'\n'
printf '%s%s' "$old" "$new" >&"$to"
echo "  (followed by the ${#old} expected bytes and the ${#new} new ones)"
reply as_text

echo
echo "The same write again: the file no longer holds what it expects, so nothing changes:"
request $'W\tnotes.txt\t'"${#old}"$'\t'"${#new}"$'\n'
printf '%s%s' "$old" "$new" >&"$to"
reply as_text

echo
echo "Read it back:"
request $'R\tnotes.txt\n'
reply as_text

exec {to}>&- {BROKER[1]}>&-
wait "$broker_pid" && echo "(input closed: the broker exits with status 0)"
