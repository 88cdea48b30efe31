#!/usr/bin/env bash
# Dictates one LibriVox recording from Debian's PocketSphinx test data through
# standard input, at the pace a microphone would deliver it, and prints the
# JSON lines as they arrive.
set -euo pipefail
build=${1:?usage: 20-dictate.sh BUILD_DIR}
clip=/usr/share/pocketsphinx/test/data/librivox/sense_and_sensibility_01_austen_64kb-0880.wav

echo "reference: he was not an ill disposed young man"
# Skip the 44-byte WAVE header, then write 3200 bytes (100 ms) every 100 ms.
tail -c +45 "$clip" | python3 -c '
import sys, time
data = sys.stdin.buffer.read()
out = sys.stdout.buffer
for at in range(0, len(data), 3200):
    out.write(data[at:at + 3200]); out.flush(); time.sleep(0.1)
' | "$build/bin/tavrin-dictate"
