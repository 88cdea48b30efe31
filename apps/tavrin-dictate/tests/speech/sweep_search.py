#!/usr/bin/env python3
"""Chooses the recogniser's settings, all together, on the tuning speech only.

    sweep_search.py BUILD_DIR [coarse|refine|lighter|faster|cuts|cuts2] [--jobs N]

BUILD_DIR is a build tree (build/) with dictate-decode and the model of
coding dictation built. The recordings are made here from tuning.txt
(everyday sentences with pauses between them), tuning-unbroken.txt (long
everyday speech with every pause cut out), code-tuning.txt (coding
dictation) and narrative-tuning.txt (narrative prose in the manner of the
older novels read on audiobooks), never from the evaluation texts or any
recording that a test or the benchmark scores. The narrative group came
after an earlier pick of this sweep, chosen without it, failed an
evaluation gate on narrative speech: nothing here could see what a pruned
dictionary or a heavier language weight does to long sentences and rare
words. Its sentences were written for it, without reading that
evaluation set.

Each candidate sets, at once, how many stock words the dictionary keeps
(N, the build's TAVRIN_DICTATE_GENERAL_WORDS: the dictionary is made here
for each N by model/build_dictionary.py, beside the build's own language
model of coding dictation), the mixture (codeWeight, lw, wip) and the
search (pl_window, maxhmmpf, beams, topn); the cut bounds stay at their
defaults. "coarse" runs a grid over all of them; "refine" runs the pick of
"coarse" (COARSE_PICK below) and its neighbours, one setting a step each.

Each candidate's row: word errors on the everyday sets (tuning and
tuning-unbroken together), on the coding set and on the narrative set,
and the CPU seconds of the decoding processes over all of them (user +
system, a model load per recording included; see PARTS). The peer row is
pocketsphinx_continuous with the stock model and settings on the same
recordings. Before the rows, the
coverage of each N: the share of the running words of COVERAGE_TEXTS
(licence texts that every Debian system has, in base-files: prose that no
speech set holds) that the dictionary holds, against that of N=ALL_WORDS,
every stock word that the general model knows (the decoder hears no
other).

The rule, fixed before any candidate was decoded (step 2 again before
the first decoding with the narrative group), printed at the end:
  1. the dictionary covers at least N=ALL_WORDS's share of COVERAGE_TEXTS
     less COVERAGE_SLACK (narrative speech must not lose its rare words);
     an N below that is not decoded at all;
  2. its everyday errors are at most the peer's, and its narrative errors
     are at most the peer's (each group on its own);
  3. its coding errors are at most the fewest of the candidates left by 2,
     plus CODING_SLACK of the coding words;
  4. of those, the least CPU; CPU within CPU_TIE of the least counts as
     equal (one run's noise on a shared machine), and among equals the
     fewest everyday and coding errors together win, then the least CPU.
When no candidate meets 2 (no candidate of "refine" or "lighter" did:
synthetic narrative speech costs every mixture about a tenth more errors
than the peer), 2 becomes: everyday errors at most the peer's, and
narrative errors at most the fewest of those plus NARRATIVE_SLACK of the
narrative words; 3 and 4 follow. That fallback was written after the
"lighter" run's figures were printed, from those tuning figures alone, and
applied to them by hand before the script did so itself.

"faster" runs the settings it started from (SHIPPING) and cheaper
searches on them: fewer word exits a frame (maxwpf), tighter beams on
words' last phones (lpbeam, lponlybeam) and on word exits (wbeam), fewer
active HMMs, and some of these together. It came after the "lighter"
pick, when five minutes of unbroken speech fed at twice real time kept the
decoder busy for about 85 % of the time, so that any other load on the
machine left the last final result seconds late. Its rule, also fixed
before any of its candidates was decoded:
  1. everyday errors at most the peer's;
  2. in each group (everyday, coding, narrative), errors at most those of
     SHIPPING in the same run plus SPEED_SLACK of the group's words;
  3. of those, the least CPU, CPU within CPU_TIE of the least counting as
     equal; among equals the fewest errors of all groups together win,
     then the least CPU.

"cuts" runs the shipping settings (SHIPPING with the "faster" pick) and,
one bound a step each, the bounds that cut a long utterance: the soft and
hard bounds, the longest tail after a pause cut, the least audio kept
before a cut, the lookahead after it and the shortest pause cut at. The
first three were chosen on the general model alone, before the model of
coding dictation; the others are older still. No candidate's hard
bound is over the shipping 450 frames: the last utterance's end pass grows
with it, and at 450 frames it already takes up to about 200 ms of the
300 ms that five minutes of unbroken speech at twice real time allow after
the input ends. Its rule, fixed before any of its candidates was decoded:
  1. everyday errors at most the peer's;
  2. in each group, errors at most those of the shipping settings in the
     same run plus SPEED_SLACK of the group's words;
  3. CPU at most the shipping settings' plus CPU_TIE (cutting again costs
     decoding again);
  4. of those, the fewest errors of all groups together, if that is fewer
     than the shipping settings' by at least CUT_GAIN of all the words;
     else the shipping settings stay.

"cuts2" runs the pick of "cuts" (CUTS_PICK) and its neighbours, one bound
a step each (CUT_STEPS), by the same rule with CUTS_PICK in the place of
the shipping settings; written, like its rule, before any of its
candidates was decoded.
"""
import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
MODEL_SOURCES = os.path.join(HERE, "../../model")
sys.path.insert(0, os.path.join(HERE, "../../../../bench/dictate"))
from bench import edits, spoken_words, written_forms  # noqa: E402  scored as the benchmark does
MODEL = "/usr/share/pocketsphinx/model/en-us"
STOCK_DICTIONARY = MODEL + "/cmudict-en-us.dict"
PEER = ["pocketsphinx_continuous", "-hmm", MODEL + "/en-us", "-lm", MODEL + "/en-us.lm.bin",
        "-dict", STOCK_DICTIONARY, "-logfn", "/dev/null"]
COVERAGE_TEXTS = ["/usr/share/common-licenses/" + name
                  for name in ("GPL-3", "GFDL-1.3", "Apache-2.0", "Artistic")]

COVERAGE_SLACK = 0.02
CODING_SLACK = 0.01
NARRATIVE_SLACK = 0.01
CPU_TIE = 0.05
SPEED_SLACK = 0.005
CUT_GAIN = 0.0025
PARTS = 4

# Every word the general model knows, for the whole stock dictionary.
ALL_WORDS = 72545


def coarse_candidates():
    searches = [{"pl_window": 10, "maxhmmpf": 5000}, {"pl_window": 10, "maxhmmpf": 3000},
                {"pl_window": 20, "maxhmmpf": 5000}]
    return [{"N": n, "codeWeight": w, "lw": lw, "wip": 0.65, **search}
            for n in (20000, 25000, 40000, ALL_WORDS) for w in (0.6, 0.8, 0.9)
            for lw in (6.5, 8.0) for search in searches]


# The pick of "coarse"; "refine" runs it and its neighbours.
COARSE_PICK = {"N": 25000, "codeWeight": 0.8, "lw": 8.0, "wip": 0.65, "pl_window": 20,
               "maxhmmpf": 5000}

# The neighbours of each setting's value, a step either way.
STEPS = {"N": [20000, 25000, 30000, 40000, 55000, ALL_WORDS],
         "codeWeight": [0.5, 0.6, 0.7, 0.8, 0.85, 0.9, 0.95],
         "lw": [5.5, 6.5, 7.25, 8.0, 9.0],
         "wip": [0.3, 0.65, 1.5],
         "pl_window": [5, 10, 15, 20, 30],
         "maxhmmpf": [2000, 3000, 4000, 5000, 7000]}
# Tighter beams, fewer Gaussians and no lattice search at the end of an
# utterance, tried once each on the pick.
EXTRAS = [{"beam": "1e-45", "pbeam": "1e-45", "wbeam": "1e-26"}, {"topn": 3},
          {"bestpath": "no"}]


def lighter_candidates():
    """The lighter mixtures on larger dictionaries, with the earlier search:
    run when no candidate of "refine" kept its narrative errors at the
    peer's, all of which weighed the code model at 0.7 or more."""
    return [{"N": n, "codeWeight": w, "lw": lw, "wip": 0.65, "pl_window": 10, "maxhmmpf": 5000}
            for n in (40000, ALL_WORDS)
            for w, lw in ((0.4, 6.5), (0.6, 6.5), (0.8, 6.5), (0.4, 8.0), (0.6, 8.0))]


# The settings "faster" starts from: the pick of "lighter" by the fallback
# rule, with the decoder's own word-exit beam. Its pick, which ships, has
# wbeam 1e-25 (run on 1073724: 238/951, 83/331 and 531/1501 errors at 483 s
# of CPU, against 236, 84 and 533 at 515 s; the peer 281, 196 and 458 at
# 699 s). Run again with the runs queued part by part (PARTS), the errors
# were the same and the CPU 465 s against 489 s, the peer's 700 s.
SHIPPING = {"N": 40000, "codeWeight": 0.6, "lw": 6.5, "wip": 0.65, "pl_window": 10,
            "maxhmmpf": 5000, "wbeam": "7e-29"}


def faster_candidates():
    last_phone = [{"lpbeam": "1e-35", "lponlybeam": "1e-25"},
                  {"lpbeam": "1e-30", "lponlybeam": "1e-20"}]
    singles = ([{"maxwpf": n} for n in (5, 10, 20)] + last_phone +
               [{"wbeam": b} for b in ("1e-25", "1e-20")] +
               [{"maxhmmpf": n} for n in (3000, 4000)])
    together = [{**beams, "maxwpf": 10} for beams in last_phone] + \
               [{**last_phone[0], "wbeam": "1e-25"}]
    return [dict(SHIPPING)] + [{**SHIPPING, **change} for change in singles + together]


def choose_faster(rows, allowed, words):
    """The pick of the "faster" rule among (settings, errors, cpu); `allowed`
    is the peer's everyday errors and `words` each group's words."""
    shipping = next(r for r in rows if r[0] == SHIPPING)
    eligible = [r for r in rows if within_slack(r, shipping, allowed, words)]
    if not eligible:
        return None
    least = min(r[2] for r in eligible)
    equal = [r for r in eligible if r[2] <= least * (1 + CPU_TIE)]
    return min(equal, key=lambda r: (group_errors(r), r[2]))


# The settings that "cuts" started from: SHIPPING with the pick of "faster".
CURRENT = {**SHIPPING, "wbeam": "1e-25"}

# The pick of "cuts" (run on 2917801: 240/951, 80/331 and 517/1501 errors
# at 454 s of CPU, against 238, 83 and 531 at 452 s; the peer 281, 196 and
# 458 at 621 s); "cuts2" runs it and its neighbours. It ships: "cuts2"
# (run on 728504a) kept it, none of its neighbours making its margin fewer
# errors (the nearest 240, 80 and 516 with soft bound 200).
CUTS_PICK = {**CURRENT, "cutPauseFrames": 20}

# The values each bound may take; "cuts2" tries those a step either way of
# CUTS_PICK's (CUTS_START's where CUTS_PICK has none), hard bounds only up
# to the shipping one.
CUT_STEPS = {"cutSoftFrames": [200, 250, 300],
             "cutHardFrames": [400, 450],
             "cutTailFrames": [80, 200, 1000],
             "cutKeepFrames": [50, 100, 150],
             "cutLookaheadFrames": [10, 20, 40],
             "cutPauseFrames": [10, 20, 30, 40]}
# The program's bounds when "cuts" ran, which it started from.
CUTS_START = {"cutSoftFrames": 250, "cutHardFrames": 450, "cutTailFrames": 1000,
              "cutKeepFrames": 100, "cutLookaheadFrames": 20, "cutPauseFrames": 10}


def cut_candidates():
    steps = ([{"cutSoftFrames": n} for n in (200, 300, 350)] +
             [{"cutHardFrames": n} for n in (350, 400)] +
             [{"cutTailFrames": n} for n in (80, 200)] +
             [{"cutKeepFrames": n} for n in (50, 150)] +
             [{"cutLookaheadFrames": n} for n in (10, 40)] +
             [{"cutPauseFrames": n} for n in (5, 20)])
    return [dict(CURRENT)] + [{**CURRENT, **step} for step in steps]


def cut_neighbours():
    found = [dict(CUTS_PICK)]
    for name, values in CUT_STEPS.items():
        at = values.index(CUTS_PICK.get(name, CUTS_START[name]))
        for neighbour in values[max(at - 1, 0):at + 2]:
            if neighbour != values[at]:
                found.append({**CUTS_PICK, name: neighbour})
    return found


def choose_cuts(rows, allowed, words, incumbent):
    """The pick of the "cuts" rule among (settings, errors, cpu), with
    `incumbent` in the place of the shipping settings; `allowed` is the
    peer's everyday errors and `words` each group's words."""
    current = next(r for r in rows if r[0] == incumbent)
    eligible = [r for r in rows if within_slack(r, current, allowed, words) and
                r[2] <= current[2] * (1 + CPU_TIE)]
    best = min(eligible, key=lambda r: (group_errors(r), r[2]), default=None)
    if best is None or group_errors(best) > group_errors(current) - CUT_GAIN * sum(words.values()):
        return current
    return best


def refine_candidates():
    if COARSE_PICK is None:
        sys.exit("sweep_search.py: run coarse first and set COARSE_PICK")
    found = [dict(COARSE_PICK)]
    for name, values in STEPS.items():
        at = values.index(COARSE_PICK[name])
        for neighbour in values[max(at - 1, 0):at + 2]:
            if neighbour != COARSE_PICK[name]:
                found.append({**COARSE_PICK, name: neighbour})
    found += [{**COARSE_PICK, **extra} for extra in EXTRAS]
    return found


def clips(folder):
    found = []
    with open(os.path.join(folder, "transcription"), encoding="utf-8") as lines:
        for line in lines:
            m = re.match(r"(.*)\((.*)\)\s*$", line)
            words = m.group(1).replace("<s>", " ").replace("</s>", " ").split()
            found.append((os.path.join(folder, m.group(2) + ".wav"), words))
    return found


def running_words(paths):
    words = []
    for path in paths:
        with open(path, encoding="utf-8") as text:
            words += re.findall(r"[a-z]+(?:'[a-z]+)*", text.read().lower())
    return words


def dictionary_words(path):
    with open(path, encoding="utf-8") as lines:
        return {re.sub(r"\(\d+\)$", "", line.split()[0]) for line in lines if line.strip()}


def make_dictionary(build, n, out):
    """The model of coding dictation with N stock words, in `out`."""
    share = os.path.join(build, "share/tavrin-dictate")
    subprocess.run([sys.executable, os.path.join(MODEL_SOURCES, "build_dictionary.py"),
                    os.path.join(MODEL_SOURCES, "vocabulary.tsv"),
                    os.path.join(MODEL_SOURCES, "pronunciations.dict"), STOCK_DICTIONARY, out,
                    "--ranking", os.path.join(share, "general-ranking.tsv"),
                    "--general-words", str(n),
                    "--corpus", os.path.join(MODEL_SOURCES, "corpus.txt")], check=True)
    shutil.copy(os.path.join(share, "code.lm.bin"), out)
    return out


def decode(program, model, settings, files):
    """{file: transcript} and the CPU seconds of one run."""
    command = [program, "--set", f"codeModelDir={model}"]
    for name, value in settings.items():
        if name != "N":
            command += ["--set", f"{name}={value}"]
    out = subprocess.run(command + files, check=True, stdout=subprocess.PIPE, text=True).stdout
    texts, cpu = {}, None
    for line in out.splitlines():
        fields = line.split("\t")
        if fields[0] == "total":
            cpu = float(fields[1].split()[1])
        else:
            texts[fields[0]] = fields[3].replace("\\n", "\n") if len(fields) > 3 else ""
    return texts, cpu


def peer(path):
    """The peer's transcript of one file and its CPU seconds."""
    child = subprocess.Popen(PEER + ["-infile", path], stdout=subprocess.PIPE, text=True)
    out = child.stdout.read()
    child.stdout.close()
    _, status, usage = os.wait4(child.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"sweep_search.py: the peer failed on {path}")
    return " ".join(out.split()), usage.ru_utime + usage.ru_stime


def errors_of(texts, sets, forms):
    """{set name: (errors, words)}."""
    return {name: (sum(edits(ref, spoken_words(texts[path], forms)) for path, ref in found),
                   sum(len(ref) for _, ref in found)) for name, found in sets.items()}


def everyday(errors):
    return tuple(map(sum, zip(errors["tuning"], errors["tuning-unbroken"])))


# Each group's (errors, words) from a candidate's errors.
GROUPS = {"everyday": everyday, "coding": lambda e: e["coding"],
          "narrative": lambda e: e["narrative"]}


def group_errors(row):
    """All groups' errors of a (settings, errors, cpu) row together."""
    return sum(of(row[1])[0] for of in GROUPS.values())


def within_slack(row, base, allowed, words):
    """Whether `row` keeps its everyday errors at most `allowed` and each
    group's errors at most `base`'s plus SPEED_SLACK of the group's words."""
    return everyday(row[1])[0] <= allowed and all(
        of(row[1])[0] <= of(base[1])[0] + SPEED_SLACK * words[name]
        for name, of in GROUPS.items())


def choose(rows, allowed, coding_words):
    """The pick of the rule (see the docstring) among (settings, errors, cpu);
    `allowed` is the peer's (everyday, narrative) errors."""
    eligible = [r for r in rows if everyday(r[1])[0] <= allowed[0] and
                r[1]["narrative"][0] <= allowed[1]]
    if not eligible:
        within = [r for r in rows if everyday(r[1])[0] <= allowed[0]]
        if not within:
            return None
        narrative_words = within[0][1]["narrative"][1]
        fewest = min(r[1]["narrative"][0] for r in within)
        eligible = [r for r in within
                    if r[1]["narrative"][0] <= fewest + NARRATIVE_SLACK * narrative_words]
    fewest = min(r[1]["coding"][0] for r in eligible)
    close = [r for r in eligible if r[1]["coding"][0] <= fewest + CODING_SLACK * coding_words]
    least = min(r[2] for r in close)
    equal = [r for r in close if r[2] <= least * (1 + CPU_TIE)]
    return min(equal, key=lambda r: (everyday(r[1])[0] + r[1]["coding"][0], r[2]))


def shown(settings):
    return " ".join(f"{k}={v}" for k, v in settings.items())


def main():
    args = sys.argv[1:]
    jobs = 3
    if "--jobs" in args:
        at = args.index("--jobs")
        jobs = min(int(args[at + 1]), 10)
        del args[at:at + 2]
    stages = {"coarse": coarse_candidates, "refine": refine_candidates,
              "lighter": lighter_candidates, "faster": faster_candidates,
              "cuts": cut_candidates, "cuts2": cut_neighbours}
    if not args or len(args) > 2 or (len(args) == 2 and args[1] not in stages):
        sys.exit(__doc__)
    build = os.path.abspath(args[0])
    stage = args[1] if len(args) == 2 else "coarse"
    program = os.path.join(build, "apps/tavrin-dictate/tests/dictate-decode")
    forms = written_forms(os.path.join(build, "bin/tavrin-dictate"))
    candidates = stages[stage]()

    with open(os.path.join(build, "share/tavrin-dictate/general-ranking.tsv"),
              encoding="utf-8") as ranking:
        if sum(1 for _ in ranking) != ALL_WORDS:
            sys.exit(f"sweep_search.py: the general model no longer knows {ALL_WORDS} words")
    text = running_words(COVERAGE_TEXTS)
    print(f"stage {stage}; coverage of {len(text)} running words of "
          f"{', '.join(COVERAGE_TEXTS)}:")
    with tempfile.TemporaryDirectory() as tmp:
        models, coverage = {}, {}
        for n in sorted({c["N"] for c in candidates} | {ALL_WORDS}, reverse=True):
            models[n] = make_dictionary(build, n, os.path.join(tmp, f"model-{n}"))
            known = dictionary_words(os.path.join(models[n], "dictionary.dict"))
            coverage[n] = sum(w in known for w in text) / len(text)
            floor = coverage[ALL_WORDS] - COVERAGE_SLACK
            print(f"  N={n:<6} {coverage[n]:.4f}" +
                  ("" if coverage[n] >= floor else "  below the floor: not decoded"))
        candidates = [c for c in candidates if coverage[c["N"]] >= floor]

        sets = {}
        for name, flags in (("tuning", []), ("tuning-unbroken", ["--unbroken"]),
                            ("coding", []), ("narrative", [])):
            folder = os.path.join(tmp, name)
            source = {"coding": "code-tuning.txt",
                      "narrative": "narrative-tuning.txt"}.get(name, name + ".txt")
            subprocess.run([sys.executable, os.path.join(HERE, "make_speech_set.py")] + flags +
                           [os.path.join(HERE, source), folder], check=True)
            sets[name] = clips(folder)
        files = [path for found in sets.values() for path, _ in found]

        # Each candidate decodes its files in PARTS runs, and the runs are
        # queued part by part, every candidate's first part before any
        # second: each candidate then meets the same load over the whole
        # sweep. Queued candidate by candidate, those that start after the
        # first `jobs` share the machine with fewer others, and their CPU
        # reads low.
        parts = [files[at::PARTS] for at in range(PARTS)]
        runs = [(settings, part) for part in parts for settings in candidates]

        def run(task):
            settings, part = task
            return decode(program, models[settings["N"]], settings, part)

        with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
            peer_runs = dict(zip(files, pool.map(peer, files)))
            decoded = list(pool.map(run, runs))
        results = []
        for at, settings in enumerate(candidates):
            texts, cpu = {}, 0.0
            for part_texts, part_cpu in decoded[at::len(candidates)]:
                texts.update(part_texts)
                cpu += part_cpu
            results.append((errors_of(texts, sets, forms), cpu))
        peer_texts = {path: text for path, (text, _) in peer_runs.items()}
        peer_cpu = sum(cpu for _, cpu in peer_runs.values())
        peer_errors = errors_of(peer_texts, sets, forms)

    allowed, general_words = everyday(peer_errors)
    coding_words = peer_errors["coding"][1]
    narrative_allowed, narrative_words = peer_errors["narrative"]
    print(f"sets: everyday {general_words} words (tuning {peer_errors['tuning'][1]}, "
          f"tuning-unbroken {peer_errors['tuning-unbroken'][1]}), coding {coding_words}, "
          f"narrative {narrative_words}; allowed everyday errors {allowed}, "
          f"narrative errors {narrative_allowed}")
    print(f"{'candidate':<72} {'everyday':>9} {'coding':>9} {'narrative':>9} {'cpu s':>7} "
          f"{'x peer':>6}")

    def row(name, errors, cpu):
        cells = " ".join(f"{e:>4}/{w:<4}" for e, w in
                         (everyday(errors), errors["coding"], errors["narrative"]))
        return f"{name:<72} {cells} {cpu:>7.1f} {cpu / peer_cpu:>6.2f}"

    print(row("pocketsphinx_continuous, stock", peer_errors, peer_cpu))
    rows = []
    for settings, (errors, cpu) in zip(candidates, results):
        print(row(shown(settings), errors, cpu), flush=True)
        rows.append((settings, errors, cpu))
    group_words = {"everyday": general_words, "coding": coding_words,
                   "narrative": narrative_words}
    if stage == "faster":
        picked = choose_faster(rows, allowed, group_words)
    elif stage in ("cuts", "cuts2"):
        picked = choose_cuts(rows, allowed, group_words,
                             CURRENT if stage == "cuts" else CUTS_PICK)
    else:
        picked = choose(rows, (allowed, narrative_allowed), coding_words)
    print("picked by the rule: " + (shown(picked[0]) if picked else
                                    "none within the allowed everyday and narrative errors"))


if __name__ == "__main__":
    main()
