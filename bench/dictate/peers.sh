#!/usr/bin/env bash
# Installs the dictation bench's Whisper peers into a virtual environment of
# their own and makes their models from the hub's weights:
#
#   bench/dictate/peers.sh [BUILD_DIR]     (default: build)
#
# BUILD_DIR/bench-venv gets the pinned packages of requirements.txt
# (faster-whisper, pywhispercpp, and the converter with its CPU-only torch);
# BUILD_DIR/bench-models gets each model converted by faster-whisper's own
# converter, and whisper.cpp's model files where the hub serves them. Both
# are kept and reused. Needs the network (PyPI and the model hub) the first
# time; about two minutes.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
venv=$build/bench-venv
requirements=$root/bench/dictate/requirements.txt

if ! python3 -c 'import ensurepip, venv' 2>/dev/null; then
  echo "peers.sh: python3 cannot make a virtual environment here; install Debian's" >&2
  echo "  python3-venv (apt-get install python3-venv) and run this again" >&2
  exit 1
fi
# The pins are installed again whenever requirements.txt changes.
stamp=$venv/.requirements
if [[ ! -f $stamp ]] || ! cmp -s "$requirements" "$stamp"; then
  echo "peers.sh: installing the peers into $venv"
  python3 -m venv "$venv"
  "$venv/bin/pip" install --quiet --no-input -r "$requirements"
  cp "$requirements" "$stamp"
fi
exec "$venv/bin/python" "$root/bench/dictate/peer_whisper.py" prepare "$build/bench-models"
