#!/usr/bin/env python3
"""Makes text of the corpus's kind from Debian's manual pages of developer tools.

    documentation_text.py PAGES DICTIONARY OUT

PAGES is documentation-pages.txt: patterns of manual pages under
/usr/share/man, each from a package that scripts/packages installs.
DICTIONARY is the extended dictionary. man renders each page as plain
text; the prose is cut into sentences, lower-cased, and stripped of the
punctuation that dictation would not say. A sentence stays only if every
word is a plain word the dictionary holds and it has between three and
thirty of them, so that option names, paths and examples drop out. OUT
gets one sentence a line, each once. The pages are read at build time
and never kept in the repository.
"""
import glob
import os
import re
import subprocess
import sys

MAN = "/usr/share/man"
WORD = re.compile(r"[a-z]+(?:'[a-z]+)?$")
# Punctuation inside a sentence that a speaker leaves out.
UNSAID = re.compile(r"[,;:()\"\u201c\u201d\u2018\u2019`]|'(?![a-z])|(?<![a-z])'")
SENTENCE_END = re.compile(r"(?<=[a-z0-9)\"\u201d])[.!?](?:\s+|$)")


def fail(message):
    sys.exit(f"documentation_text.py: {message}")


def pages(path):
    found = []
    with open(path, encoding="utf-8") as lines:
        for number, line in enumerate(lines, 1):
            pattern = line.split("#", 1)[0].strip()
            if not pattern:
                continue
            matched = sorted(glob.glob(os.path.join(MAN, pattern)))
            if not matched:
                fail(f"{path}:{number}: no manual page matches {pattern}: install its package "
                     "with scripts/setup.sh")
            found += matched
    return found


def rendered(page):
    """The page as plain text, one paragraph a line."""
    env = dict(os.environ, MANWIDTH="100000", MAN_KEEP_FORMATTING="", LC_ALL="C.UTF-8")
    run = subprocess.run(["man", "--no-hyphenation", "--no-justification", "-l", page],
                         env=env, capture_output=True, text=True)
    if run.returncode != 0:
        fail(f"man could not render {page}: {run.stderr.strip()}")
    paragraphs, current = [], []
    for line in run.stdout.splitlines():
        if line.strip():
            current.append(line.strip())
        elif current:
            paragraphs.append(" ".join(current))
            current = []
    if current:
        paragraphs.append(" ".join(current))
    return paragraphs


def sentences(paragraph, known):
    for sentence in SENTENCE_END.split(paragraph):
        words = UNSAID.sub(" ", sentence.lower().replace("\u2019", "'")).split()
        if 3 <= len(words) <= 30 and all(WORD.match(w) and w in known for w in words):
            yield " ".join(words)


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    pages_path, dictionary, out = sys.argv[1:]
    with open(dictionary, encoding="utf-8") as lines:
        known = {re.sub(r"\(\d+\)$", "", line.split()[0]) for line in lines if line.strip()}
    kept = {}
    for page in pages(pages_path):
        for paragraph in rendered(page):
            for sentence in sentences(paragraph, known):
                kept.setdefault(sentence)
    with open(out, "w", encoding="utf-8") as f:
        f.writelines(f"{sentence}\n" for sentence in kept)


if __name__ == "__main__":
    main()
