#!/usr/bin/env python3
"""Turns a text file of dictation into recordings read by synthetic voices.

    make_speech_set.py [--unbroken] TEXT_FILE OUT_DIR

TEXT_FILE holds clips: a line "[espeak-ng ARGS...]" or "[flite ARGS...]"
starts a clip read by that synthesiser and voice, and each sentence line
below it is one sentence of that clip ("#" lines are comments). OUT_DIR gets
one 16 kHz 16-bit mono NAME-NN.wav per clip (NAME is TEXT_FILE's name
without its extension) and a "transcription" file with one
"<s> words </s> (NAME-NN)" line per clip, lower-case and without
punctuation, in the layout of the engine's own test recordings.

With --unbroken, a clip's sentences follow one another without a gap and
every pause over 50 ms inside the clip is cut out: long speech that never
lets the speech detection end an utterance.

The same text and the same Debian packages (espeak-ng, flite, sox) give the
same bytes: the synthesisers are deterministic, sox runs in its repeatable
mode without dither, and the faint background noise comes from a fixed
seed.
"""
import os
import re
import shlex
import struct
import subprocess
import sys
import tempfile
import wave

RATE = 16000
LEAD = RATE // 2  # samples of quiet before the first and after the last sentence
GAP = RATE * 8 // 10  # between sentences: long enough to end an utterance
NOISE = 4  # peak of the background noise, in sample units
SYNTHESISERS = {"espeak-ng", "flite"}


def clips_of(path):
    clips = []
    with open(path, encoding="utf-8") as lines:
        for number, line in enumerate(lines, 1):
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            if line.startswith("["):
                if not line.endswith("]"):
                    sys.exit(f"{path}:{number}: a voice line ends with ]")
                voice = shlex.split(line[1:-1])
                if not voice or voice[0] not in SYNTHESISERS:
                    sys.exit(f"{path}:{number}: voice is espeak-ng or flite with its arguments")
                clips.append((voice, []))
            elif not clips:
                sys.exit(f"{path}:{number}: a sentence before any voice line")
            else:
                clips[-1][1].append(line)
    return clips


def words_of(sentence):
    return re.sub(r"[^a-z' ]", " ", sentence.lower()).split()


def synthesise(voice, sentence, tmp):
    """The sentence read by the voice, as 16 kHz 16-bit samples."""
    spoken = os.path.join(tmp, "spoken.wav")
    if voice[0] == "espeak-ng":
        command = voice + ["-w", spoken, "--", sentence]
    else:
        command = voice + ["-t", sentence, "-o", spoken]
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)
    converted = subprocess.run(
        ["sox", "-R", "-D", spoken, "-t", "raw", "-e", "signed-integer", "-b", "16",
         "-L", "-c", "1", "-r", str(RATE), "-", "norm", "-3"],
        check=True, stdout=subprocess.PIPE).stdout
    return list(struct.unpack(f"<{len(converted) // 2}h", converted))


def without_pauses(samples):
    """The samples with every pause over 50 ms cut out: a pause is a run of
    10 ms frames whose peak is below a thirtieth of the loudest frame's."""
    frame = RATE // 100
    frames = [samples[at:at + frame] for at in range(0, len(samples), frame)]
    peaks = [max(abs(s) for s in f) for f in frames]
    quiet = max(peaks) / 30
    kept, run = [], []
    for f, peak in zip(frames, peaks):
        if peak < quiet:
            run.append(f)
            continue
        if len(run) <= 5:
            kept += run
        run = []
        kept.append(f)
    return [s for f in kept for s in f]


class Noise:
    """Faint deterministic noise, so that the quiet is not digital zero."""

    def __init__(self):
        self.state = 12345

    def __call__(self):
        self.state = (self.state * 1103515245 + 12345) & 0x7FFFFFFF
        return (self.state >> 16) % (2 * NOISE + 1) - NOISE


def main():
    args = sys.argv[1:]
    unbroken = bool(args) and args[0] == "--unbroken"
    if unbroken:
        args = args[1:]
    if len(args) != 2:
        sys.exit(__doc__)
    text, out = args
    name = os.path.splitext(os.path.basename(text))[0]
    os.makedirs(out, exist_ok=True)
    noise = Noise()
    lines = []
    with tempfile.TemporaryDirectory() as tmp:
        for index, (voice, sentences) in enumerate(clips_of(text), 1):
            clip = f"{name}-{index:02d}"
            speech = []
            for at, sentence in enumerate(sentences):
                if at and not unbroken:
                    speech += [0] * GAP
                speech += synthesise(voice, sentence, tmp)
            if unbroken:
                speech = without_pauses(speech)
            samples = [0] * LEAD + speech + [0] * LEAD
            samples = [max(-32768, min(32767, s + noise())) for s in samples]
            with wave.open(os.path.join(out, clip + ".wav"), "wb") as w:
                w.setnchannels(1)
                w.setsampwidth(2)
                w.setframerate(RATE)
                w.writeframes(struct.pack(f"<{len(samples)}h", *samples))
            words = [w for sentence in sentences for w in words_of(sentence)]
            lines.append(f"<s> {' '.join(words)} </s> ({clip})\n")
    with open(os.path.join(out, "transcription"), "w", encoding="utf-8") as t:
        t.writelines(lines)


if __name__ == "__main__":
    main()
