#!/usr/bin/env python3
"""Chooses the recogniser's engine settings on the tuning recordings only.

    sweep_search.py DICTATE_DECODE [search|refine|cuts|edges] [--jobs N]

DICTATE_DECODE is the built test program dictate-decode (in
build/apps/tavrin-dictate/tests/). The recordings are made here from
tuning.txt (sentences with pauses between them) and tuning-unbroken.txt
(long speech with every pause cut out), never from the evaluation text or
any recording that a test or the benchmark scores.

"search" runs candidate search settings, the cut bounds at their current
values, over both sets as fast as the decoder takes the audio; "refine"
does the same with candidates around the pick of "search". "cuts" runs
candidate cut bounds on top of CHOSEN_SEARCH over both sets, and feeds the
unbroken set again at twice real time to see how long the results go on
after the input ends; "edges" does the same for the keep, lookahead and
pause bounds on top of CHOSEN_CUTS. Each candidate's row gives its word errors and
words, the CPU seconds of the decoding process (user + system, the model
loads included), and for "cuts" the longest close-to-final. The peer row
is pocketsphinx_continuous with the stock settings on the same files.

The rule that picks, printed at the end: the candidate with the least CPU
(for "cuts" and "edges": the shortest longest close-to-final, then the
least CPU) of those whose errors over both sets are at most the peer's.
(A first rule allowed the peer's errors plus 1 % of the words; its pick sat
at the edge of that allowance and then missed the word error gate of the
tests, whose margin is 2 %, so the allowance here is none.)
"""
import concurrent.futures
import os
import re
import resource
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../../../../bench/dictate"))
from bench import edits  # noqa: E402  the benchmark's own word errors
MODEL = "/usr/share/pocketsphinx/model/en-us"
PEER = ["pocketsphinx_continuous", "-hmm", MODEL + "/en-us", "-lm", MODEL + "/en-us.lm.bin",
        "-dict", MODEL + "/cmudict-en-us.dict", "-logfn", "/dev/null"]

# The search that the "refine" stage picked; the "cuts" stage builds on it.
CHOSEN_SEARCH = {"fwdflat": "no", "maxhmmpf": "5000", "pl_window": "10"}

STOCK_BEAMS = {}
PASSES = [("all passes", {}),
          ("no fwdflat", {"fwdflat": "no"}),
          ("tree only", {"fwdflat": "no", "bestpath": "no"})]
BEAMS = [("stock beams", STOCK_BEAMS),
         ("hmm 10000", {"maxhmmpf": "10000"}),
         ("hmm 5000 b40", {"maxhmmpf": "5000", "beam": "1e-40", "pbeam": "1e-40",
                           "wbeam": "1e-24"}),
         ("hmm 3000 b35", {"maxhmmpf": "3000", "beam": "1e-35", "pbeam": "1e-35",
                           "wbeam": "1e-22"})]
SCORING = [("topn 4", {}), ("topn 2", {"topn": "2"})]


def search_candidates():
    found = []
    for pname, passes in PASSES:
        for bname, beams in BEAMS:
            for sname, scoring in SCORING:
                found.append((f"{pname}, {bname}, {sname}", {**passes, **beams, **scoring}))
    found.append(("no fwdflat, hmm 5000 b40, topn 2, pl_window 10",
                  {"fwdflat": "no", "maxhmmpf": "5000", "beam": "1e-40", "pbeam": "1e-40",
                   "wbeam": "1e-24", "topn": "2", "pl_window": "10"}))
    return found


# Around the pick of "search" (the second pass off): beams and scoring
# between the stock ones and the tight ones that cost too many errors.
def refine_candidates():
    base = {"fwdflat": "no"}
    steps = [("stock", {}),
             ("hmm 5000", {"maxhmmpf": "5000"}),
             ("hmm 3000", {"maxhmmpf": "3000"}),
             ("b45", {"beam": "1e-45", "pbeam": "1e-45", "wbeam": "1e-26"}),
             ("b45 hmm 5000", {"beam": "1e-45", "pbeam": "1e-45", "wbeam": "1e-26",
                               "maxhmmpf": "5000"}),
             ("b43", {"beam": "1e-43", "pbeam": "1e-43", "wbeam": "1e-25"}),
             ("topn 3", {"topn": "3"}),
             ("topn 3 hmm 5000", {"topn": "3", "maxhmmpf": "5000"}),
             ("topn 3 b45", {"topn": "3", "beam": "1e-45", "pbeam": "1e-45",
                             "wbeam": "1e-26"}),
             ("ds 2", {"ds": "2"}),
             ("pl_window 10", {"pl_window": "10"}),
             ("pl_window 10 hmm 5000", {"pl_window": "10", "maxhmmpf": "5000"})]
    return [(f"no fwdflat, {name}", {**base, **step}) for name, step in steps]


def cut_candidates():
    found = []
    for soft, hard in ((200, 350), (250, 450), (300, 600)):
        for tail in (40, 80, 1000):
            found.append((f"soft {soft} hard {hard} tail {tail}",
                          {**CHOSEN_SEARCH, "cutSoftFrames": str(soft),
                           "cutHardFrames": str(hard), "cutTailFrames": str(tail)}))
    return found


# The bounds that the "cuts" stage picked; the "edges" stage builds on them.
CHOSEN_CUTS = {"cutSoftFrames": "250", "cutHardFrames": "450", "cutTailFrames": "1000"}


# The finer cut bounds, one at a time, on top of the picked search and cuts.
def edge_candidates():
    base = {**CHOSEN_SEARCH, **CHOSEN_CUTS}
    found = [("keep 100 lookahead 20 pause 10", base)]
    for name, values in (("cutKeepFrames", (50, 150)), ("cutLookaheadFrames", (10, 40)),
                         ("cutPauseFrames", (5, 20))):
        found += [(f"{name} {value}", {**base, name: str(value)}) for value in values]
    return found


def clips(folder):
    found = []
    with open(os.path.join(folder, "transcription"), encoding="utf-8") as lines:
        for line in lines:
            m = re.match(r"(.*)\((.*)\)\s*$", line)
            words = m.group(1).replace("<s>", " ").replace("</s>", " ").split()
            found.append((os.path.join(folder, m.group(2) + ".wav"), words))
    return found


def decode(program, settings, files, pace=None):
    """{file: (text, close ms)} and the total CPU seconds of one run."""
    command = [program]
    for name, value in settings.items():
        command += ["--set", f"{name}={value}"]
    if pace:
        command += ["--pace", str(pace)]
    out = subprocess.run(command + files, check=True, stdout=subprocess.PIPE,
                         text=True).stdout
    texts, cpu = {}, None
    for line in out.splitlines():
        fields = line.split("\t")
        if fields[0] == "total":
            cpu = float(fields[1].split()[1])
        else:
            texts[fields[0]] = (fields[3] if len(fields) > 3 else "",
                                float(fields[2].split()[1]))
    return texts, cpu


def peer(files):
    texts = {}
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    for path in files:
        out = subprocess.run(PEER + ["-infile", path], check=True, stdout=subprocess.PIPE,
                             text=True).stdout
        texts[path] = (" ".join(out.split()), 0.0)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return texts, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def errors_of(texts, sets):
    """[(errors, words)] per set."""
    return [(sum(edits(ref, texts[path][0].split()) for path, ref in set_clips),
             sum(len(ref) for _, ref in set_clips)) for set_clips in sets]


def measure(program, settings, sets, paced):
    files = [path for set_clips in sets for path, _ in set_clips]
    texts, cpu = decode(program, settings, files)
    close = None
    if paced:
        unbroken = [path for path, _ in sets[1]]
        paced_texts, _ = decode(program, settings, unbroken, pace=2)
        close = max(ms for _, ms in paced_texts.values())
    return errors_of(texts, sets), cpu, close


def main():
    args = sys.argv[1:]
    jobs = 3
    if "--jobs" in args:
        at = args.index("--jobs")
        jobs = int(args[at + 1])
        del args[at:at + 2]
    stages = {"search": search_candidates, "refine": refine_candidates, "cuts": cut_candidates,
              "edges": edge_candidates}
    if not args or len(args) > 2 or (len(args) == 2 and args[1] not in stages):
        sys.exit(__doc__)
    program = os.path.abspath(args[0])
    stage = args[1] if len(args) == 2 else "search"
    candidates = stages[stage]()
    paced = stage in ("cuts", "edges")
    with tempfile.TemporaryDirectory() as tmp:
        sets = []
        for name, flags in (("tuning", []), ("tuning-unbroken", ["--unbroken"])):
            folder = os.path.join(tmp, name)
            subprocess.run([sys.executable, os.path.join(HERE, "make_speech_set.py")] + flags +
                           [os.path.join(HERE, name + ".txt"), folder], check=True)
            sets.append(clips(folder))
        files = [path for set_clips in sets for path, _ in set_clips]
        peer_texts, peer_cpu = peer(files)
        peer_errors = errors_of(peer_texts, sets)
        with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
            runs = list(pool.map(lambda c: measure(program, c[1], sets, paced), candidates))

    words = sum(w for _, w in peer_errors)
    allowed = sum(e for e, _ in peer_errors)
    print(f"stage {stage}; sets: tuning {peer_errors[0][1]} words, tuning-unbroken "
          f"{peer_errors[1][1]} words ({words} in all); allowed errors {allowed}")
    head = f"{'candidate':<48} {'tuning':>9} {'unbroken':>9} {'cpu s':>7} {'x peer':>7}"
    print(head + (f" {'close ms':>9}" if paced else ""))

    def row(name, errors, cpu, close):
        cells = " ".join(f"{e:>4}/{w:<4}" for e, w in errors)
        line = f"{name:<48} {cells} {cpu:>7.1f} {cpu / peer_cpu:>7.2f}"
        return line + (f" {close:>9.0f}" if close is not None else "")

    print(row("pocketsphinx_continuous, stock", peer_errors, peer_cpu, None))
    eligible = []
    for (name, settings), (errors, cpu, close) in zip(candidates, runs):
        print(row(name, errors, cpu, close))
        if sum(e for e, _ in errors) <= allowed:
            eligible.append(((close or 0, cpu) if paced else (cpu,), name, settings))
    if eligible:
        _, name, settings = min(eligible)
        print(f"picked by the rule: {name}: " +
              " ".join(f"{k}={v}" for k, v in settings.items()))
    else:
        print("picked by the rule: none within the allowed errors")


if __name__ == "__main__":
    main()
