#!/usr/bin/env bash
# Benchmarks tavrin-dictate's two engines beside their peers, all pinned to
# cores 0 and 1: the Whisper engine against faster-whisper (and whisper.cpp
# where the hub serves its model files) with the same models, the
# PocketSphinx engine against pocketsphinx_continuous with the same model;
# on Debian's five LibriVox test recordings and on our own dictation, read
# by synthetic voices (espeak-ng, flite and sox make it). Builds nothing;
# installs the Whisper peers first (peers.sh). Takes about half an hour,
# twenty minutes of it audio paced at real time.
#
#   bench/dictate/run.sh [BUILD_DIR] [--only whisper|pocketsphinx]
#                                         (default: build)
#
# TAVRIN_BENCH_CPUS names two other cores ("10,11") for a machine whose
# cores 0 and 1 are kept busy by others (the bench prints how busy its
# cores were before it started).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
shift || true
if [[ ${1:-} != "--only" || ${2:-} != pocketsphinx ]]; then
  "$root/bench/dictate/peers.sh" "$build"
fi
exec taskset -c "${TAVRIN_BENCH_CPUS:-0,1}" python3 "$root/bench/dictate/bench.py" "$build" "$@"
