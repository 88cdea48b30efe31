#!/usr/bin/env python3
"""Builds the dictionary and the written forms of the vocabulary of code.

    build_dictionary.py VOCABULARY CORRECTIONS STOCK_DICT OUT_DIR
                        [--ranking RANKING --general-words N --corpus CORPUS]

VOCABULARY is vocabulary.tsv (its header says the columns), CORRECTIONS
is pronunciations.dict, STOCK_DICT the model's own cmudict-en-us.dict.
RANKING is the stock words, likeliest first, from rank-general-words;
with it, the dictionary keeps of the stock words only the first N of
RANKING, every vocabulary word and every word of CORPUS (corpus.txt), each
with all its stock pronunciations. A word outside the dictionary is never
hypothesised, so N bounds the everyday words the decoder searches, and
with them the time it takes to load. Without RANKING every stock word stays.
OUT_DIR gets:
  dictionary.dict      the stock words kept, in the stock order, and after
                       them every vocabulary pronunciation they lack, as
                       further alternatives (a dictionary cut short loses
                       those first)
  written-forms.tsv    "engine word<TAB>written form", one a line, for the
                       words whose written form is not the engine word,
                       then "#<TAB>" and their number, by which the program
                       tells a whole table from one cut short
  letter-to-sound.dict what festival made of each vocabulary word before
                       the corrections, kept for reviewing them
  vocabulary.txt       the engine words, one a line, for the corpus

Pronunciations come from festival's CMU lexicon with its letter-to-sound
rules for the words it lacks; festival's phones are the model's, but for
its reduced vowel "ax", which the model writes AH. A word in CORRECTIONS
takes its pronunciations from there instead, all of them.
"""
import os
import re
import subprocess
import sys
import tempfile

# The model's phones: every one the stock dictionary uses.
PHONES = set("AA AE AH AO AW AY B CH D DH EH ER EY F G HH IH IY JH K L M N NG OW OY P R S "
             "SH T TH UH UW V W Y Z ZH".split())
FESTIVAL_PHONES = {"ax": "AH"}
# Letter names, for words said letter by letter.
LETTERS = {
    "a": "EY", "b": "B IY", "c": "S IY", "d": "D IY", "e": "IY", "f": "EH F", "g": "JH IY",
    "h": "EY CH", "i": "AY", "j": "JH EY", "k": "K EY", "l": "EH L", "m": "EH M", "n": "EH N",
    "o": "OW", "p": "P IY", "q": "K Y UW", "r": "AA R", "s": "EH S", "t": "T IY", "u": "Y UW",
    "v": "V IY", "w": "D AH B AH L Y UW", "x": "EH K S", "y": "W AY", "z": "Z IY",
}
ENGINE_WORD = re.compile(r"[a-z][a-z0-9']*$")


def fail(message):
    sys.exit(f"build_dictionary.py: {message}")


def read_vocabulary(path):
    """[(engine word, written form, [alternative token lists])] in file order."""
    entries, seen = [], set()
    with open(path, encoding="utf-8") as lines:
        for number, line in enumerate(lines, 1):
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            fields = line.split("\t")
            if len(fields) != 3:
                fail(f"{path}:{number}: three tab-separated columns")
            word, written, said = fields
            if not ENGINE_WORD.match(word):
                fail(f"{path}:{number}: engine word {word!r} is lower case letters and digits")
            if word in seen:
                fail(f"{path}:{number}: {word} twice")
            if not written.strip():
                fail(f"{path}:{number}: no written form")
            seen.add(word)
            alternatives = [a.split() for a in said.split("|")] if said.strip() else [[]]
            if any(not a for a in alternatives) and said.strip():
                fail(f"{path}:{number}: an empty alternative")
            entries.append((word, written, alternatives))
    return entries


def read_dict(path, what):
    """{word: [pronunciations]} of a dictionary in the model's layout."""
    found = {}
    with open(path, encoding="utf-8") as lines:
        for number, line in enumerate(lines, 1):
            parts = line.split()
            if not parts or parts[0].startswith("#"):
                continue
            word = re.sub(r"\(\d+\)$", "", parts[0])
            phones = parts[1:]
            unknown = [p for p in phones if p not in PHONES]
            if not phones or unknown:
                fail(f"{path}:{number}: {what} needs the model's phones, not {unknown or 'none'}")
            found.setdefault(word, []).append(" ".join(phones))
    return found


def festival(words):
    """{word: phones} from festival's lexicon and letter-to-sound rules."""
    script = ["(require 'lexicons)", '(load (path-append lexdir "cmu/cmulex.scm"))',
              "(lex.select 'cmu)"]
    for word in words:
        script.append(f'(print (lex.lookup "{word}" nil))')
    with tempfile.NamedTemporaryFile("w", suffix=".scm", encoding="utf-8") as f:
        f.write("\n".join(script) + "\n")
        f.flush()
        run = subprocess.run(["festival", "-b", f.name], check=True, capture_output=True,
                             text=True)
    found = {}
    for line in run.stdout.splitlines():
        m = re.match(r'\("([^"]*)" \S+ (.*)\)$', line.strip())
        if not m:
            continue
        phones = []
        for phone in re.findall(r"[a-z]+", m.group(2)):
            phone = FESTIVAL_PHONES.get(phone, phone.upper())
            if phone not in PHONES:
                fail(f"festival gave {m.group(1)} the phone {phone}, which the model lacks")
            phones.append(phone)
        found[m.group(1)] = " ".join(phones)
    missing = [w for w in words if w not in found]
    if missing:
        fail(f"festival gave nothing for {' '.join(missing)}")
    return found


def spelled(token):
    """Letter names of a token in capitals; a trailing 's makes it plural."""
    plural = token.endswith("'s")
    letters = token[:-2] if plural else token
    if not letters.isalpha():
        fail(f"{token!r} is not a run of letters")
    return " ".join(LETTERS[c] for c in letters.lower()) + (" Z" if plural else "")


def kept_words(ranking_path, count, corpus_path):
    """The stock words to keep: the first `count` of the ranking and every
    word of the corpus."""
    kept = set()
    with open(ranking_path, encoding="utf-8") as lines:
        for line in lines:
            if len(kept) >= count:
                break
            kept.add(line.split("\t")[0])
    if len(kept) < count:
        fail(f"{ranking_path} ranks {len(kept)} words, fewer than {count}")
    with open(corpus_path, encoding="utf-8") as lines:
        for line in lines:
            if line.strip() and not line.startswith("#"):
                kept.update(line.lower().split())
    return kept


def options(args):
    """The positional arguments and the {option: value} after them."""
    names = ("--ranking", "--general-words", "--corpus")
    positional, found = [], {}
    at = 0
    while at < len(args):
        if args[at] in names and at + 1 < len(args):
            found[args[at]] = args[at + 1]
            at += 2
        else:
            positional.append(args[at])
            at += 1
    if len(positional) != 4 or (found and set(found) != set(names)):
        sys.exit(__doc__)
    if found and not found["--general-words"].isdigit():
        fail("--general-words takes a count of words")
    return positional, found


def main():
    (vocabulary_path, corrections_path, stock_path, out), chosen = options(sys.argv[1:])
    entries = read_vocabulary(vocabulary_path)
    corrections = read_dict(corrections_path, "a correction")
    stock = read_dict(stock_path, "the stock dictionary")
    unknown = sorted(set(corrections) - {word for word, _, _ in entries})
    if unknown:
        fail(f"corrections for words outside the vocabulary: {' '.join(unknown)}")

    def tokens_read(alternatives, word):
        return [t for a in alternatives for t in (a or [word]) if not t.isupper()
                and not t.endswith("'s")]

    lookups = sorted({t.lower() for word, _, alts in entries for t in tokens_read(alts, word)})
    sounds = festival(lookups)

    os.makedirs(out, exist_ok=True)
    tool_lines, added, forms = [], [], []
    for word, written, alternatives in entries:
        made = []
        for alternative in alternatives:
            parts = [spelled(t) if t.isupper() or t.endswith("'s") else sounds[t.lower()]
                     for t in (alternative or [word])]
            made.append(" ".join(parts))
        tool_lines += [f"{word} {p}\n" for p in dict.fromkeys(made)]
        # A stock word keeps its own pronunciations and gains only the
        # alternatives said otherwise than the word is spelled.
        if word in corrections:
            wanted = corrections[word]
        elif word in stock:
            wanted = [p for p, a in zip(made, alternatives) if a != [word]] if alternatives != [[]] \
                else []
        else:
            wanted = made
        have = list(stock.get(word, []))
        for phones in dict.fromkeys(wanted):
            if phones in have:
                continue
            have.append(phones)
            name = word if len(have) == 1 else f"{word}({len(have)})"
            added.append(f"{name} {phones}\n")
        if written != word:
            forms.append(f"{word}\t{written}\n")

    forms.append(f"#\t{len(forms)}\n")

    with open(stock_path, encoding="utf-8") as f:
        base = f.read()
    if not base.endswith("\n"):
        base += "\n"
    if chosen:
        kept = kept_words(chosen["--ranking"], int(chosen["--general-words"]), chosen["--corpus"])
        kept.update(word for word, _, _ in entries)
        base = "".join(line for line in base.splitlines(keepends=True)
                       if line.split() and re.sub(r"\(\d+\)$", "", line.split()[0]) in kept)
    outputs = {"dictionary.dict": base + "".join(added), "written-forms.tsv": "".join(forms),
               "letter-to-sound.dict": "".join(tool_lines),
               "vocabulary.txt": "".join(f"{word}\n" for word, _, _ in entries)}
    for name, text in outputs.items():
        with open(os.path.join(out, name), "w", encoding="utf-8") as f:
            f.write(text)


if __name__ == "__main__":
    main()
