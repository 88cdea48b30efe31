#!/usr/bin/env bash
# Benchmarks tavrin-dictate against pocketsphinx_continuous with the same
# model on Debian's five LibriVox test recordings and on our own dictation,
# read by synthetic voices (espeak-ng, flite and sox make it). Builds
# nothing; takes about ten minutes, five of them one run of five minutes'
# speech at real time.
#
#   bench/dictate/run.sh [BUILD_DIR]     (default: build)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=${1:-$root/build}
exec python3 "$root/bench/dictate/bench.py" "$build/bin/tavrin-dictate"
