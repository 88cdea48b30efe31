#!/usr/bin/env python3
"""Chooses the Whisper engine's model size and settings, on the tuning speech only.

    sweep_whisper.py BUILD_DIR [size|stream|padded|code|sentences] [--jobs N]

BUILD_DIR is a build tree (build/) with dictate-decode built. The
recordings are made here from tuning.txt (everyday sentences with pauses
between them), tuning-unbroken.txt (long everyday speech with every pause
cut out), code-tuning.txt (coding dictation) and narrative-tuning.txt
(narrative prose in the manner of the older novels read on audiobooks),
never from the evaluation texts or any recording that a test or the
benchmark scores. Transcripts are scored as the benchmark scores them
(bench/dictate/bench.py's normalised_words: lower case, written forms back
to the words said, punctuation and spoken marks out, numerals as words, a
word of code said as its parts as one word).

Each candidate is a model and a set of WhisperSettings fields (dictate-decode
--set NAME=VALUE); what it does not name stays at the program's defaults.
Its row: word errors on the everyday sets (tuning and tuning-unbroken
together), on the coding set and on the narrative set, with the recordings
given as fast as the engine takes them and catchUpSeconds out of reach (the
engine steps by audio position, so that this gives the results of live
audio that it keeps up with, whatever else loads the machine); the CPU
seconds of those decodings (user + system of the processes, a model load
per PARTS included) and that CPU per second of audio; and close->final,
the median over the tuning.txt clips fed at real time of the time from the
end of a clip's input to the end of its results.

A candidate streams in real time on 2 cores when its CPU per second of
audio is at most CPU_BOUND (half of the two cores: a decode every step
leaves the other half to the host and to a busy machine) and its
close->final median is at most CLOSE_BOUND ms.

"size" runs openai/whisper-tiny.en and openai/whisper-base.en at the
program's default settings. Its rule, fixed before any candidate was
decoded:
  1. the candidate streams in real time on 2 cores (above);
  2. of those, the fewest errors of all groups together; the larger model
     is picked over the smaller only with fewer errors by at least
     SIZE_GAIN of all the words (it costs about twice the CPU, memory and
     download);
  3. when no candidate meets 1, none is picked.
Its pick is the default model.

"stream" runs the picked model (SIZE_PICK) at the default settings and,
one at a time, the neighbours of each setting in STREAM_STEPS: the window
(maxWindowSeconds), the step (stepSeconds), padding the window to 30 s,
the prompt of code words or none, beam 1 or 2, and the no-speech and
average log-probability thresholds. Its rule, fixed before any of its
candidates was decoded:
  1. the candidate streams in real time on 2 cores;
  2. in the everyday and the narrative group, errors at most those of the
     default settings in the same run plus SLACK of the group's words (the
     prompt of code words must not cost general speech);
  3. of those, the fewest errors of all groups together, if that is fewer
     than the default settings' by at least GAIN of all the words; else the
     defaults stay. Equal errors: the least CPU.

"padded" was written after "stream" had printed its figures: on the
unpadded window base.en made 462 errors of 949 everyday words, against 74
with the window padded to 30 s, which was over the CPU bound on base.en.
It runs the settings shipped then (row 0) beside both sizes with the padded
window (padWindow) and both sizes with padWhenDoubtful (the padded window
only for what the unpadded one would drop). Its rule, fixed before any of
its candidates was decoded:
  1. the candidate streams in real time on 2 cores;
  2. of those, the fewest errors of all groups together; a candidate on
     base.en is picked over one on tiny.en only with fewer errors by at
     least SIZE_GAIN of all the words (as in "size"). Equal errors: the
     least CPU.
  3. when no candidate meets 1, the shipping settings stay.
Its pick gives the default model and padWindow / padWhenDoubtful.

"code" chooses the prompt of code words, at the streaming settings shipped
when it was written (base.en, padWhenDoubtful; no other --set). Row 0 is
the shipped prompt; then no prompt, and the words of code that the
vocabulary marks as such (a "said as" hint, or a written form other than
the word: JSON, regex, TypeScript), ranked by their count in the corpus of
coding dictation (model/corpus.txt, which holds no evaluation text): the
first CODE_WORDS of them as a list, the same words in sentences of
dictated code, and the first 2 * CODE_WORDS as a list. Its rule, fixed
before any of its candidates was decoded:
  1. the candidate streams in real time on 2 cores;
  2. in the everyday and the narrative group, errors at most those of the
     shipped prompt in the same run plus SLACK of the group's words (a
     prompt of code must not cost general speech);
  3. of those, the fewest coding errors, if that is fewer than the shipped
     prompt's by at least CODE_GAIN of the coding words; else the shipped
     prompt stays. Equal errors: the least CPU.
Its pick is the default prompt.

"sentences" was written after "code" had printed its figures: the prompt
in sentences made the fewest coding errors (38 of 319 against the shipped
prompt's 57) and as many everyday errors, but 128 narrative errors
against 112, past the rule's bound. It runs the shipped prompt (row 0)
beside two shorter prompts in sentences of dictated code: the shipped
prompt's own words, and the first CODE_WORDS / 2 words of code. Its rule,
fixed before any of its candidates was decoded, is the rule of "code";
its pick is the default prompt.
"""
import concurrent.futures
import os
import re
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../../../../bench/dictate"))
from bench import edits, normalised_words, written_forms  # noqa: E402  scored as the benchmark does

SIZES = ["openai/whisper-tiny.en", "openai/whisper-base.en"]
CPU_BOUND = 1.0
CLOSE_BOUND = 500
SIZE_GAIN = 0.01
SLACK = 0.005
GAIN = 0.0025
PARTS = 2

# The pick of "size" (run on c18c4f7, jobs 3 on a machine at load 50 to
# 80: tiny.en 530/949, 86/321 and 404/1501 errors at 999 s of CPU, 1.04 a
# second of audio, close->final 101 ms; base.en 462/949, 98/321 and
# 150/1501 at 896 s, 0.93, 56 ms; tiny.en over the CPU bound); "stream" runs
# its neighbours on it.
SIZE_PICK = "openai/whisper-base.en"

# The neighbours of each setting's default (DEFAULTS) that "stream" tries.
# No half-second step: it doubles the decodes of a pick at 0.93 of the
# CPU bound.
STREAM_STEPS = {
    "maxWindowSeconds": [15.0, 30.0],
    "stepSeconds": [1.5],
    "padWindow": ["yes"],
    "prompt": ["none"],
    "beamSize": [2],
    "noSpeechThreshold": [0.4, 0.8],
    "logprobThreshold": [-1.5, -0.7],
}
# "stream" (run on 576ff49 with the build of c18c4f7, jobs 4, load about
# 20) picked stepSeconds=1.5 by its rule: 418/949, 72/321 and 127/1501 errors
# at 0.64 CPU a second of audio and close->final 452 ms, against the
# defaults' 462, 98 and 150 at 0.80 and 180 ms. A step over a second breaks
# the contract of an interim at least each second, which the rule did not
# name, so it is not shipped; among the rest the defaults stay. padWindow=yes
# made the fewest errors by far (74, 50 and 121) at 2.18 CPU a second, over
# the bound; beamSize=2 made exactly the defaults' errors.
# The WhisperSettings defaults when "stream" was written.
DEFAULTS = {"maxWindowSeconds": 20.0, "stepSeconds": 1.0, "padWindow": "no",
            "prompt": "code", "beamSize": 1, "noSpeechThreshold": 0.6,
            "logprobThreshold": -1.0}
# "padded" (run on b646210's sources with the build of 615af30, jobs 6, load
# about 10) printed: shipping settings (base.en) 481/949, 69/321, 124/1501
# at 0.69 CPU a second of audio, close->final 48 ms; tiny.en padWindow
# 114, 60, 222 at 0.67; tiny.en padWhenDoubtful 131, 57, 205 at 0.38;
# base.en padWindow 73, 50, 121 at 1.43 (over the bound); base.en
# padWhenDoubtful 163, 67, 112 at 0.78, 54 ms: the pick by its rule (342
# errors against tiny.en's 393, fewer by more than SIZE_GAIN), shipped.
# "none" is the empty prompt; "code" the program's own prompt of code words
# (no --set).
PROMPTS = {"none": ""}

# "code": how many of the vocabulary's words of code its lists hold, and
# how much fewer coding errors a new prompt must make.
# "code" (run on 182d22b with its build, jobs 3 on cores 8 to 13, the
# machine at load about 20, at the streaming settings shipped then: base.en,
# padWhenDoubtful) printed, errors of 948 everyday, 319 coding and 1500
# narrative words, CPU a second of audio, close->final ms:
#   shipped prompt   163  57  112  1.94  144
#   none              95  51  136  0.86   10
#   list             228  42  126  1.32 2014
#   sentences        161  38  128  1.11   22
#   long list        234  43  127  1.01   89
# and kept the shipped prompt: every other candidate made more narrative
# errors than the shipped one's 112 + SLACK (7.5), whatever their CPU,
# which the load inflated (the "padded" stage measured 0.78 for the
# shipped row). The sentences made the fewest coding errors, 19 fewer.
CODE_WORDS = 30
CODE_GAIN = 0.01
MODEL_DIR = os.path.join(HERE, "../../model")
# The first CODE_WORDS words of code_words(), in sentences as a programmer
# dictates them.
CODE_SENTENCES = (
    "Refactor the config parser in Python and add a regex for the ID. Call the API endpoint "
    "over HTTP with a timeout and retries. Run the linter and npm in CI, rebase on GitHub, and "
    "note it in the README and the changelog. Read the JSON, YAML and CSV files from the CLI "
    "over SSH. Make the TypeScript and JavaScript frontend async, build it in Docker, commit it "
    "to Git and print the URL in a paren.")


def code_words():
    """The vocabulary's words of code, in their written forms, likeliest
    first by their count in the corpus of coding dictation (ties in the
    order of the engine words): those with a "said as" hint or a written
    form other than the engine word, which ordinary English lacks."""
    forms = {}
    with open(os.path.join(MODEL_DIR, "vocabulary.tsv"), encoding="utf-8") as lines:
        for line in lines:
            if line.startswith("#") or not line.strip():
                continue
            word, written, *said = line.rstrip("\n").split("\t")
            if any(said) or written != word:
                forms[word] = written
    counts = {}
    with open(os.path.join(MODEL_DIR, "corpus.txt"), encoding="utf-8") as lines:
        for line in lines:
            if not line.startswith("#"):
                for word in line.split():
                    if word in forms:
                        counts[word] = counts.get(word, 0) + 1
    return [forms[w] for w, _ in sorted(counts.items(), key=lambda item: (-item[1], item[0]))]


def code_candidates():
    words = code_words()
    listed = words[:CODE_WORDS]
    missing = [w for w in listed
               if not re.search(r"\b" + re.escape(w) + r"\b", CODE_SENTENCES, re.IGNORECASE)]
    if missing:
        sys.exit("sweep_whisper.py: CODE_SENTENCES lacks " + ", ".join(missing))
    PROMPTS.update({"list": ", ".join(listed) + ".", "sentences": CODE_SENTENCES,
                    "long list": ", ".join(words[:2 * CODE_WORDS]) + "."})
    return [{"model": SIZE_PICK, "prompt": name}
            for name in ("code", "none", "list", "sentences", "long list")]


# The shipped prompt's words, and the first CODE_WORDS / 2 words of code, in
# sentences.
# "sentences" (run on bcf6286 with its build, jobs 3 on cores 8 to 13, the
# machine at load about 12) printed, as "code" did:
#   shipped prompt   163  57  112  0.76    5
#   shipped words    223  38  121  0.80    6
#   short sentences  130  59  117  0.71    6
# and kept the shipped prompt: its own words in a sentence made 38 coding
# errors but 223 everyday ones, past 163 + SLACK; the short sentences made
# more coding errors than the shipped prompt.
SHIPPED_SENTENCE = (
    "Open the README, fix the async API in TypeScript, JavaScript and Python, read the JSON "
    "and YAML, run npm on localhost, make it const and push it to GitHub.")
SHORT_SENTENCES = (
    "Refactor the config in Python and call the API endpoint with a timeout. Read the JSON by "
    "ID, update the README, run npm in CI and Docker, rebase on Git, and make it async.")


def sentences_candidates():
    for text, words in ((SHIPPED_SENTENCE, ["TypeScript", "JavaScript", "Python", "JSON",
                                            "YAML", "npm", "README", "GitHub", "API", "async",
                                            "const", "localhost"]),
                        (SHORT_SENTENCES, code_words()[:CODE_WORDS // 2])):
        missing = [w for w in words
                   if not re.search(r"\b" + re.escape(w) + r"\b", text, re.IGNORECASE)]
        if missing:
            sys.exit("sweep_whisper.py: a prompt lacks " + ", ".join(missing))
    PROMPTS.update({"shipped words": SHIPPED_SENTENCE, "short sentences": SHORT_SENTENCES})
    return [{"model": SIZE_PICK, "prompt": name}
            for name in ("code", "shipped words", "short sentences")]


def choose_code(rows, seconds, words):
    """The pick of the "code" rule; rows[0] holds the shipped prompt."""
    shipped = rows[0]
    eligible = [r for r in rows if streams(r, seconds) and all(
        GROUPS[g](r["errors"])[0] <= GROUPS[g](shipped["errors"])[0] + SLACK * words[g]
        for g in ("everyday", "narrative"))]
    coding = GROUPS["coding"]
    best = min(eligible, key=lambda r: (coding(r["errors"])[0], r["cpu"]), default=None)
    if best is None or coding(best["errors"])[0] > (coding(shipped["errors"])[0] -
                                                    CODE_GAIN * words["coding"]):
        return shipped
    return best


def padded_candidates():
    # Row 0: the settings shipped before this stage (padWhenDoubtful off).
    found = [{"model": SIZE_PICK, "padWhenDoubtful": "no"}]
    for model in SIZES:
        found += [{"model": model, "padWindow": "yes"}, {"model": model, "padWhenDoubtful": "yes"}]
    return found


def choose_padded(rows, seconds, words):
    """The pick of the "padded" rule; rows[0] holds the shipping settings."""
    eligible = sorted((r for r in rows if streams(r, seconds)),
                      key=lambda r: (all_errors(r), r["cpu"]))
    if not eligible:
        return rows[0]
    best = eligible[0]
    if "base" in best["settings"]["model"]:
        tiny = [r for r in eligible if "tiny" in r["settings"]["model"]]
        if tiny and all_errors(best) > all_errors(tiny[0]) - SIZE_GAIN * words:
            best = tiny[0]
    return best


def size_candidates():
    return [{"model": model} for model in SIZES]


def stream_candidates():
    if SIZE_PICK is None:
        sys.exit("sweep_whisper.py: run size first and set SIZE_PICK")
    found = [{"model": SIZE_PICK}]
    for name, values in STREAM_STEPS.items():
        found += [{"model": SIZE_PICK, name: value} for value in values
                  if value != DEFAULTS[name]]
    return found


def clips(folder):
    found = []
    with open(os.path.join(folder, "transcription"), encoding="utf-8") as lines:
        for line in lines:
            m = re.match(r"(.*)\((.*)\)\s*$", line)
            words = m.group(1).replace("<s>", " ").replace("</s>", " ").split()
            found.append((os.path.join(folder, m.group(2) + ".wav"), words))
    return found


def decode(build, settings, files, cores, pace=None):
    """{file: (transcript, close ms)} and the CPU seconds of one run, on
    `cores`; fed as fast as taken without `pace`, never skipping a step."""
    program = os.path.join(build, "apps/tavrin-dictate/tests/dictate-decode")
    command = ["taskset", "-c", ",".join(map(str, cores)), program, "--engine", "whisper",
               "--model", settings["model"],
               "--set", f"codeModelDir={os.path.join(build, 'share/tavrin-dictate')}"]
    for name, value in settings.items():
        if name == "prompt" and value == "code":
            continue
        if name != "model":
            command += ["--set", f"{name}={PROMPTS.get(value, value) if name == 'prompt' else value}"]
    command += ["--pace", str(pace)] if pace else ["--set", "catchUpSeconds=1e9"]
    out = subprocess.run(command + files, check=True, stdout=subprocess.PIPE, text=True).stdout
    texts, cpu = {}, None
    for line in out.splitlines():
        fields = line.split("\t")
        if fields[0] == "total":
            cpu = float(fields[1].split()[1])
        else:
            text = fields[3].replace("\\n", "\n") if len(fields) > 3 else ""
            texts[fields[0]] = (text, float(fields[2].split()[1]))
    return texts, cpu


def errors_of(texts, sets, forms):
    """{set name: (errors, words)}."""
    found = {}
    for name, pieces in sets.items():
        refs = [(path, normalised_words(" ".join(ref), forms)) for path, ref in pieces]
        found[name] = (sum(edits(ref, normalised_words(texts[path], forms)) for path, ref in refs),
                       sum(len(ref) for _, ref in refs))
    return found


def everyday(errors):
    return tuple(map(sum, zip(errors["tuning"], errors["tuning-unbroken"])))


GROUPS = {"everyday": everyday, "coding": lambda e: e["coding"],
          "narrative": lambda e: e["narrative"]}


def all_errors(row):
    return sum(of(row["errors"])[0] for of in GROUPS.values())


def streams(row, seconds):
    return row["cpu"] / seconds <= CPU_BOUND and row["close"] <= CLOSE_BOUND


def choose_size(rows, seconds, words):
    """The pick of the "size" rule; rows in SIZES order, smallest first."""
    eligible = [r for r in rows if streams(r, seconds)]
    if not eligible:
        return None
    best = eligible[0]
    for row in eligible[1:]:
        if all_errors(row) <= all_errors(best) - SIZE_GAIN * words:
            best = row
    return best


def choose_stream(rows, seconds, words):
    """The pick of the "stream" rule; rows[0] holds the default settings."""
    default = rows[0]
    eligible = [r for r in rows if streams(r, seconds) and all(
        GROUPS[g](r["errors"])[0] <= GROUPS[g](default["errors"])[0] + SLACK * words[g]
        for g in ("everyday", "narrative"))]
    best = min(eligible, key=lambda r: (all_errors(r), r["cpu"]), default=None)
    if best is None or all_errors(best) > all_errors(default) - GAIN * sum(words.values()):
        return default
    return best


def shown(settings):
    return " ".join(f"{k}={v}" for k, v in settings.items())


def main():
    args = sys.argv[1:]
    jobs = 3
    if "--jobs" in args:
        at = args.index("--jobs")
        jobs = int(args[at + 1])
        del args[at:at + 2]
    stages = {"size": size_candidates, "stream": stream_candidates, "padded": padded_candidates,
              "code": code_candidates, "sentences": sentences_candidates}
    if not args or len(args) > 2 or (len(args) == 2 and args[1] not in stages):
        sys.exit(__doc__)
    build = os.path.abspath(args[0])
    stage = args[1] if len(args) == 2 else "size"
    forms = written_forms(os.path.join(build, "bin/tavrin-dictate"))
    candidates = stages[stage]()
    # Two cores for each job, none of them 0 or 1 (where benchmarks run).
    cpus = sorted(os.sched_getaffinity(0) - {0, 1})
    jobs = max(1, min(jobs, len(cpus) // 2))
    slots = [cpus[2 * at:2 * at + 2] for at in range(jobs)]

    with tempfile.TemporaryDirectory() as tmp:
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
        seconds = sum((os.path.getsize(path) - 44) / 32000 for path in files)
        paced = [path for path, _ in sets["tuning"]]

        # Every candidate's files in PARTS runs given as fast as taken, and
        # one run of the tuning clips at real time; queued part by part, so
        # that each candidate meets the same load over the sweep. A job
        # holds its two cores for one run at a time.
        parts = [files[at::PARTS] for at in range(PARTS)]
        runs = [(at, part, None) for part in parts for at in range(len(candidates))]
        runs += [(at, paced, 1.0) for at in range(len(candidates))]
        free = list(slots)

        def run(task):
            at, part, pace = task
            cores = free.pop()
            try:
                return task, decode(build, candidates[at], part, cores, pace)
            finally:
                free.append(cores)

        with concurrent.futures.ThreadPoolExecutor(len(slots)) as pool:
            decoded = list(pool.map(run, runs))
        rows = [{"settings": c, "texts": {}, "cpu": 0.0, "closes": []} for c in candidates]
        for (at, _, pace), (texts, cpu) in decoded:
            if pace:
                rows[at]["closes"] += [close for _, close in texts.values()]
            else:
                rows[at]["texts"].update({path: text for path, (text, _) in texts.items()})
                rows[at]["cpu"] += cpu
        for row in rows:
            row["errors"] = errors_of(row["texts"], sets, forms)
            row["close"] = statistics.median(row["closes"])

    errors = rows[0]["errors"]
    words = {name: of(errors)[1] for name, of in GROUPS.items()}
    print(f"stage {stage}; sets: everyday {words['everyday']} words (tuning "
          f"{errors['tuning'][1]}, tuning-unbroken {errors['tuning-unbroken'][1]}), coding "
          f"{words['coding']}, narrative {words['narrative']}; {seconds:.0f} s of audio; "
          f"jobs on cores {slots}")
    for name, text in PROMPTS.items() if stage in ("code", "sentences") else ():
        print(f"prompt {name}: {text!r}")
    print(f"{'candidate':<60} {'everyday':>9} {'coding':>9} {'narrative':>9} {'cpu s':>7} "
          f"{'cpu/s':>5} {'close':>6}")
    for row in rows:
        cells = " ".join(f"{e:>4}/{w:<4}" for e, w in (of(row["errors"]) for of in GROUPS.values()))
        print(f"{shown(row['settings']):<60} {cells} {row['cpu']:>7.1f} "
              f"{row['cpu'] / seconds:>5.2f} {row['close']:>6.0f}", flush=True)
    if stage == "size":
        picked = choose_size(rows, seconds, sum(words.values()))
    elif stage == "padded":
        picked = choose_padded(rows, seconds, sum(words.values()))
    elif stage in ("code", "sentences"):
        picked = choose_code(rows, seconds, words)
    else:
        picked = choose_stream(rows, seconds, words)
    print("picked by the rule: " + (shown(picked["settings"]) if picked else
                                    "none streams in real time on 2 cores"))


if __name__ == "__main__":
    main()
