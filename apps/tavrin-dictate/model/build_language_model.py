#!/usr/bin/env python3
"""Estimates the language model of coding dictation.

    build_language_model.py [--documentation TEXT --documentation-every N]
                            CORPUS VOCABULARY DICTIONARY OUT_DIR [HELD_OUT...]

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

TEXT (from documentation_text.py) is a second input, kept apart so that it
can be weighed: one of every N of its sentences joins the corpus (counting
the corpus over instead would only starve Witten-Bell's unseen mass). Its
sentences that are evaluation sentences are left out, since that text is
not ours to mend. weigh_documentation.py chooses N.
"""
import argparse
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


def taught_text(corpus, vocabulary, held_out, documentation=None, every=1):
    """The utterances the model is estimated from, as lists of words."""
    text = list(utterances(corpus))
    taught = {" ".join(words) for words in text}
    judged = set()
    for held in held_out:
        for words in sentences(held):
            line = " ".join(words)
            judged.add(line)
            if line in taught:
                fail(f"the corpus holds a sentence of {held}: {line}")
    if documentation:
        text += [words for i, words in enumerate(utterances(documentation))
                 if i % every == 0 and " ".join(words) not in judged]
    with open(vocabulary, encoding="utf-8") as lines:
        text += [[word.strip()] for word in lines if word.strip()]
    return text


def known_words(dictionary):
    with open(dictionary, encoding="utf-8") as lines:
        return {re.sub(r"\(\d+\)$", "", line.split()[0]) for line in lines if line.strip()}


def estimate(text, known, arpa):
    """A trigram model of TEXT in ARPA form."""
    unknown = sorted({w for words in text for w in words if w not in known})
    if unknown:
        fail(f"words of the corpus missing from the dictionary: {' '.join(unknown)}")
    env = dict(os.environ, IRSTLM=IRSTLM)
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


def main():
    parser = argparse.ArgumentParser(usage=__doc__)
    parser.add_argument("--documentation")
    parser.add_argument("--documentation-every", type=int, default=1)
    parser.add_argument("corpus")
    parser.add_argument("vocabulary")
    parser.add_argument("dictionary")
    parser.add_argument("out")
    parser.add_argument("held_out", nargs="*")
    args = parser.parse_args()
    if args.documentation_every < 1:
        fail("--documentation-every needs a count of at least one")
    text = taught_text(args.corpus, args.vocabulary, args.held_out, args.documentation,
                       args.documentation_every)
    os.makedirs(args.out, exist_ok=True)
    arpa = os.path.join(args.out, "code.arpa")
    estimate(text, known_words(args.dictionary), arpa)
    subprocess.run(["sphinx_lm_convert", "-i", arpa, "-o", os.path.join(args.out, "code.lm.bin")],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


if __name__ == "__main__":
    main()
