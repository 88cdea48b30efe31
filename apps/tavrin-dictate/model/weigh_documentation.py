#!/usr/bin/env python3
"""Weighs the manual pages' text against our corpus, on our corpus alone.

    weigh_documentation.py [BUILD_DIR]     (default: build)

The tuning text is every tenth utterance of corpus.txt, held out of the
model: those whose words the rest of the corpus and the vocabulary all
hold, so that each candidate is judged on the same words and none wins by
knowing a word the others lack. For each candidate (no documentation, then
one of every N sentences of the documentation with the corpus) the model
is estimated from the other nine tenths as the build does it, and its
perplexity on the tuning text is printed; the lowest wins. No speech set
is read here.
"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.dont_write_bytecode = True  # no cache beside the sources
import build_language_model as lm  # noqa: E402  the model exactly as the build makes it

EVERY = [1, 2, 4, 8, 16, 32]


def perplexity(arpa, text):
    run = subprocess.run([f"{lm.IRSTLM}/bin/compile-lm", arpa, f"--eval={text}"],
                         check=True, capture_output=True, text=True)
    for line in (run.stdout + run.stderr).splitlines():
        if line.startswith("%%"):
            fields = dict(f.split("=", 1) for f in line.split()[1:] if "=" in f)
            return float(fields["PP"]), int(fields["Noov"])
    lm.fail("compile-lm printed no perplexity")


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "../../..", "build")
    model = os.path.join(build, "share/tavrin-dictate")
    dictionary = os.path.join(model, "dictionary.dict")
    vocabulary = os.path.join(model, "vocabulary.txt")
    known = lm.known_words(dictionary)
    corpus = list(lm.utterances(os.path.join(HERE, "corpus.txt")))
    with tempfile.TemporaryDirectory() as tmp:
        documentation = os.path.join(tmp, "documentation.txt")
        subprocess.run([sys.executable, os.path.join(HERE, "documentation_text.py"),
                        os.path.join(HERE, "documentation-pages.txt"), dictionary,
                        documentation], check=True)
        rest = os.path.join(tmp, "rest.txt")
        with open(rest, "w", encoding="utf-8") as f:
            f.writelines(" ".join(w) + "\n" for i, w in enumerate(corpus) if i % 10 != 9)
        base = lm.taught_text(rest, vocabulary, [])
        seen = {w for words in base for w in words}
        tuning = [w for i, w in enumerate(corpus) if i % 10 == 9 and seen.issuperset(w)]
        text = os.path.join(tmp, "tuning.txt")
        with open(text, "w", encoding="utf-8") as f:
            f.writelines(f"<s> {' '.join(w)} </s>\n" for w in tuning)
        print(f"tuning text: {len(tuning)} held-out utterances, "
              f"{sum(len(w) for w in tuning)} words")
        candidates = [("no documentation", None, 1)]
        candidates += [(f"one documentation sentence in {n}", documentation, n) for n in EVERY]
        results = []
        for name, doc, every in candidates:
            arpa = os.path.join(tmp, "candidate.arpa")
            lm.estimate(lm.taught_text(rest, vocabulary, [], doc, every), known, arpa)
            pp, oov = perplexity(arpa, text)
            results.append((pp, name))
            print(f"{name:<32} perplexity {pp:8.2f}  out of vocabulary {oov}", flush=True)
        print(f"chosen: {min(results)[1]}")


if __name__ == "__main__":
    main()
