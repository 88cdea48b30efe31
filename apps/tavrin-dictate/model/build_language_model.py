#!/usr/bin/env python3
"""Estimates the language model of coding dictation.

    build_language_model.py CORPUS VOCABULARY DICTIONARY OUT_DIR [HELD_OUT...]

CORPUS is corpus.txt, VOCABULARY the engine words of the vocabulary (one a
line, from build_dictionary.py), DICTIONARY the extended dictionary. Every
vocabulary word also stands once as an utterance of its own, so that each
has a probability even where the corpus does not use it. irstlm estimates
a trigram model with Witten-Bell smoothing (robust on a small corpus);
sphinx_lm_convert turns it into the engine's binary form. OUT_DIR gets
code.lm.bin, and code.arpa for reading. HELD_OUT are the texts of the
evaluation recordings (in make_speech_set.py's layout): a corpus that holds
one of their sentences is refused, since the evaluation would then judge
the model on what it was taught.
"""
import os
import re
import subprocess
import sys
import tempfile

IRSTLM = "/usr/lib/irstlm"


def fail(message):
    sys.exit(f"build_language_model.py: {message}")


def utterances(path):
    with open(path, encoding="utf-8") as lines:
        for line in lines:
            line = line.strip()
            if line and not line.startswith("#"):
                yield line.lower().split()


def sentences(path):
    """The sentences of a speech set's text, as words."""
    with open(path, encoding="utf-8") as lines:
        for line in lines:
            line = line.strip()
            if line and not line.startswith(("#", "[")):
                yield re.sub(r"[^a-z' ]", " ", line.lower()).split()


def main():
    if len(sys.argv) < 5:
        sys.exit(__doc__)
    corpus, vocabulary, dictionary, out = sys.argv[1:5]
    with open(dictionary, encoding="utf-8") as lines:
        known = {re.sub(r"\(\d+\)$", "", line.split()[0]) for line in lines if line.strip()}
    text = list(utterances(corpus))
    taught = {" ".join(words) for words in text}
    for held_out in sys.argv[5:]:
        for words in sentences(held_out):
            if " ".join(words) in taught:
                fail(f"the corpus holds a sentence of {held_out}: {' '.join(words)}")
    with open(vocabulary, encoding="utf-8") as lines:
        text += [[word.strip()] for word in lines if word.strip()]
    unknown = sorted({w for words in text for w in words if w not in known})
    if unknown:
        fail(f"words of the corpus missing from the dictionary: {' '.join(unknown)}")
    os.makedirs(out, exist_ok=True)
    env = dict(os.environ, IRSTLM=IRSTLM)
    arpa = os.path.join(out, "code.arpa")
    with tempfile.TemporaryDirectory() as tmp:
        marked = os.path.join(tmp, "corpus.txt")
        with open(marked, "w", encoding="utf-8") as f:
            f.writelines(f"<s> {' '.join(words)} </s>\n" for words in text)
        estimated = os.path.join(tmp, "code.ilm.gz")
        subprocess.run([f"{IRSTLM}/bin/build-lm.sh", "-i", marked, "-n", "3", "-k", "1",
                        "-s", "witten-bell", "-t", os.path.join(tmp, "stat"), "-o", estimated],
                       check=True, env=env, cwd=tmp, stdout=subprocess.DEVNULL)
        subprocess.run([f"{IRSTLM}/bin/compile-lm", "--text=yes", estimated, arpa],
                       check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    subprocess.run(["sphinx_lm_convert", "-i", arpa, "-o", os.path.join(out, "code.lm.bin")],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


if __name__ == "__main__":
    main()
