"""tavrin-dictate's two engines beside their peers, in one run.

    bench.py BUILD_DIR [--only whisper|pocketsphinx]

Columns, each decoding the same audio in turn, piece by piece:
  ours W       the program with the Whisper engine and its default model
               (TAVRIN_DICTATE_MODEL unset), then with the other size
  fw f32/int8  faster-whisper with the same model, converted by its own
               converter from the same hub weights, compute type float32
               and int8, beam FW_BEAM (our engine's), its other defaults,
               float32 on Intel's MKL (FW_ENV says why)
  w.cpp        pywhispercpp (whisper.cpp) with the same model, where the hub
               serves whisper.cpp's model files (peers.sh says when not)
  ours PS      the program with TAVRIN_DICTATE_ENGINE=pocketsphinx
  ps_cont      pocketsphinx_continuous with the stock model
Our program runs as a user runs it, a process per piece of audio: its CPU
includes its start and its model load. A Whisper peer runs as one process
per model that has loaded its model before the first piece: its CPU is the
decoding alone, and its start-up row is the load.

Figures:
  WER          word error rate on Debian's five LibriVox clips, on the same
               clips as 60 s of unbroken speech (every pause over 50 ms cut
               out, three times over), and on our general and coding
               evaluation dictation (tests/speech/evaluation.txt and
               code-evaluation.txt, read by synthetic voices). Every row is
               scored by normalised_words(), on both sides: lower case,
               written forms back to the words said, punctuation and the
               spoken punctuation words left out, numbers as words, a word
               of code said as the words it is made of ("front end") as
               one word.
  cpu          user + system seconds over the five clips and over 120 s of
               unbroken speech (the clips and the evaluation dictation with
               every pause over 50 ms cut out), decoded as fast as taken
  close->final closing standard input to the final line, audio paced at
               real time: median of the five clips twice (pocketsphinx_
               continuous: to its exit; the batch peers: their decoding
               time of the clip), and after five minutes of unbroken speech
  memory       peak resident set over the 120 s run, and over the five
               minutes (our default engines and pocketsphinx_continuous)
  start-up     empty input to exit, median of seven (the Python peers: of
               three, with the interpreter and the model load)
The goals, below the figures, are the Whisper engine's (on its default
model, against faster-whisper with the same model) and the PocketSphinx
engine's (against pocketsphinx_continuous), each with its bound and
whether it is met.
"""
import json
import os
import re
import resource
import statistics
import struct
import subprocess
import sys
import tempfile
import threading
import time
import wave

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.join(HERE, "../..")
DATA = "/usr/share/pocketsphinx/test/data/librivox"
SPEECH = os.path.join(ROOT, "apps/tavrin-dictate/tests/speech")
HUB_SOURCE = os.path.join(ROOT, "apps/tavrin-dictate/platform/whisper/hub.cpp")
VOCABULARY = os.path.join(ROOT, "apps/tavrin-dictate/model/vocabulary.tsv")
MODEL = "/usr/share/pocketsphinx/model/en-us"
sys.path.insert(0, SPEECH)
import make_speech_set  # noqa: E402  the speech sets' own pause rule

PEER = "pocketsphinx_continuous"
RATE = 16000
CHUNK = 3200  # bytes: 100 ms
PEER_ARGS = ["-hmm", MODEL + "/en-us", "-lm", MODEL + "/en-us.lm.bin",
             "-dict", MODEL + "/cmudict-en-us.dict", "-logfn", "/dev/null"]
SIZES = ("openai/whisper-base.en", "openai/whisper-tiny.en")
# faster-whisper's beam: our engine's, so that the CPU rows compare the
# same search (its own default is 5).
FW_BEAM = 1
# Its backend by compute type (CTranslate2's documented CT2_USE_MKL). On AMD
# processors CTranslate2 picks oneDNN for both; for float32 Intel's MKL took
# a twentieth of the CPU on four tuning recordings (tiny.en, 3.7 s against
# 79 s), while for int8 its own pick was the faster (2.4 s against 18.5 s).
FW_ENV = {"float32": {"CT2_USE_MKL": "1"}, "int8": {}}


def clips(folder=DATA):
    found = []
    with open(os.path.join(folder, "transcription")) as lines:
        for line in lines:
            m = re.match(r"(.*)\((.*)\)\s*$", line)
            words = m.group(1).replace("<s>", " ").replace("</s>", " ").split()
            found.append((m.group(2), words))
    return found


def samples(clip_id, folder=DATA):
    with wave.open(os.path.join(folder, clip_id + ".wav"), "rb") as w:
        assert (w.getframerate(), w.getsampwidth(), w.getnchannels()) == (RATE, 2, 1)
        return w.readframes(w.getnframes())


def edits(ref, hyp):
    row = list(range(len(hyp) + 1))
    for i in range(1, len(ref) + 1):
        diagonal, row[0] = row[0], i
        for j in range(1, len(hyp) + 1):
            above = row[j]
            row[j] = min(row[j] + 1, row[j - 1] + 1, diagonal + (ref[i - 1] != hyp[j - 1]))
            diagonal = above
    return row[-1]


# The marks that the program writes for spoken punctuation, said again as
# the words that the reference transcriptions hold.
MARKS = {",": ["comma"], ".": ["period"], "?": ["question", "mark"],
         "!": ["exclamation", "mark"]}


def written_forms(program):
    """Written form -> engine word, from the table beside the program."""
    path = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(program))),
                        "share/tavrin-dictate/written-forms.tsv")
    forms = {}
    if os.path.exists(path):
        with open(path, encoding="utf-8") as lines:
            for line in lines:
                word, written = line.rstrip("\n").split("\t")
                # The closing line "#<TAB>count" is no entry.
                if word != "#" and " " not in written:
                    forms[written] = word
    return forms


def spoken_words(text, forms):
    """A transcript as the engine's words: written forms, marks and line
    breaks back to the words said for them, all in lower case. The
    PocketSphinx sweep's scoring, which its recorded figures used."""
    text = text.replace("\n\n", " new paragraph ").replace("\n", " new line ")
    words = []
    for token in text.split():
        trailing = []
        while token and token not in forms and token[-1] in MARKS:
            trailing = MARKS[token[-1]] + trailing
            token = token[:-1]
        if token:
            words.append(forms.get(token, token.lower()))
        words += trailing
    return words


ONES = ("zero one two three four five six seven eight nine ten eleven twelve thirteen "
        "fourteen fifteen sixteen seventeen eighteen nineteen").split()
TENS = "_ _ twenty thirty forty fifty sixty seventy eighty ninety".split()
ORDINALS = {"one": "first", "two": "second", "three": "third", "five": "fifth",
            "eight": "eighth", "nine": "ninth", "twelve": "twelfth"}
# Titles as the LibriVox references spell them.
ABBREVIATIONS = {"mr": "mister", "mrs": "missus", "dr": "doctor"}
# Said for punctuation and line breaks: a recogniser may write them as
# words or as marks, so no row counts them.
SPOKEN_MARKS = (("question", "mark"), ("exclamation", "mark"), ("new", "paragraph"),
                ("new", "line"), ("comma",), ("period",))


def number_words(n):
    """A whole number below a million as the references write it."""
    if n < 20:
        return [ONES[n]]
    if n < 100:
        return [TENS[n // 10]] + (number_words(n % 10) if n % 10 else [])
    if n < 1000:
        return [ONES[n // 100], "hundred"] + (number_words(n % 100) if n % 100 else [])
    return number_words(n // 1000) + ["thousand"] + (number_words(n % 1000) if n % 1000 else [])


def ordinal(words):
    last = words[-1]
    if last in ORDINALS:
        return words[:-1] + [ORDINALS[last]]
    return words[:-1] + [last[:-1] + "ieth" if last.endswith("y") else last + "th"]


def numeral_words(token):
    """Digits as words: 42, 1,000, 3.5, 10:30, 1st; None for no numeral."""
    m = re.fullmatch(r"(\d{1,3}(?:,\d{3})+|\d{1,6})(st|nd|rd|th)?", token)
    if m:
        words = number_words(int(m.group(1).replace(",", "")))
        return ordinal(words) if m.group(2) else words
    m = re.fullmatch(r"(\d{1,6})\.(\d+)", token)
    if m:
        return number_words(int(m.group(1))) + ["point"] + [ONES[int(d)] for d in m.group(2)]
    m = re.fullmatch(r"(\d{1,2}):(\d\d)", token)
    if m:
        minutes = int(m.group(2))
        rest = [] if minutes == 0 else (["oh"] if minutes < 10 else []) + number_words(minutes)
        return number_words(int(m.group(1))) + rest
    return None


def compound_words(path=VOCABULARY):
    """The words of code said as the ordinary words they are made of, by
    those words: ("front", "end") -> "frontend", ("docker", "file") ->
    "dockerfile", from the "said as" column of the vocabulary of code. Either
    spelling is right for what was said, and a recogniser or a reference
    may write either."""
    found = {}
    with open(path, encoding="utf-8") as lines:
        for line in lines:
            if line.startswith("#") or not line.strip():
                continue
            fields = line.rstrip("\n").split("\t")
            word, said = fields[0], fields[2] if len(fields) > 2 else ""
            for alternative in said.split("|"):
                parts = tuple(alternative.split())
                # Upper case is said letter by letter ("S T D in"): no word.
                # Parts all of two letters ("in it") are everyday words more
                # often than they are the word of code.
                if (len(parts) > 1 and "".join(parts) == word and alternative.islower()
                        and max(map(len, parts)) > 2):
                    found[parts] = word
    return found


COMPOUNDS = compound_words()
COMPOUND_LONGEST = max(map(len, COMPOUNDS), default=1)


def normalised_words(text, forms):
    """The words of a transcript or a reference, for every row alike: written
    forms back to the engine's words, lower case, punctuation out (a hyphen
    or slash between words splits them), "%" as "percent", numerals as
    words, the titles of ABBREVIATIONS spelt out, no spoken marks, and a
    word of code said as the words it is made of (COMPOUNDS) as one
    word, whichever way it was written."""
    words = []
    for token in text.split():
        bare = token.strip(".,?!;:\"()[]")
        if token in forms or bare in forms:
            words.append(forms.get(token, forms.get(bare)))
            continue
        token = token.lower().replace("%", " percent ")
        for piece in re.split(r"[\s\-/\u2013\u2014]+", token):
            piece = piece.strip(".,?!;:\"'()[]{}\u2018\u2019\u201c\u201d")
            spelt = numeral_words(piece)
            if spelt is not None:
                words += spelt
                continue
            piece = piece.replace("\u2019", "'")
            found = re.findall(r"[a-z0-9]+(?:'[a-z0-9]+)*", piece)
            words += [ABBREVIATIONS.get(w, w) for w in found]
    kept, at = [], 0
    while at < len(words):
        mark = next((m for m in SPOKEN_MARKS if tuple(words[at:at + len(m)]) == m), None)
        if mark:
            at += len(mark)
        else:
            kept.append(words[at])
            at += 1
    joined, at = [], 0
    while at < len(kept):
        length = next((n for n in range(COMPOUND_LONGEST, 1, -1)
                       if tuple(kept[at:at + n]) in COMPOUNDS), 1)
        joined.append(COMPOUNDS.get(tuple(kept[at:at + length]), kept[at]))
        at += length
    return joined


def busy_share(cpus, seconds=2.0):
    """How busy `cpus` were over the next `seconds`, from /proc/stat, as a
    share of their time: what else the machine runs on the bench's cores."""
    def ticks():
        found = {}
        with open("/proc/stat", encoding="ascii") as stat:
            for line in stat:
                name, *values = line.split()
                if name[3:].isdigit() and int(name[3:]) in cpus:
                    numbers = list(map(int, values))
                    found[name] = (sum(numbers) - numbers[3] - numbers[4], sum(numbers))
        return found
    before = ticks()
    time.sleep(seconds)
    after = ticks()
    busy = sum(after[c][0] - before[c][0] for c in after)
    total = sum(after[c][1] - before[c][1] for c in after)
    return busy / total if total else 0.0


def machine_load(when):
    load = os.getloadavg()
    cpus = sorted(os.sched_getaffinity(0))
    print(f"load average {when}: {load[0]:.2f} {load[1]:.2f} {load[2]:.2f} on "
          f"{os.cpu_count()} cpus; cpus {cpus} busy {100 * busy_share(set(cpus)):.0f} % "
          f"with the bench idle")


def cpu_of_children():
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def dictate(program, audio, pace=0.0, env=None):
    """Runs the program on audio; returns (final text, wall s, cpu s,
    delay from closing input to the final line, peak RSS KiB, lines)."""
    cpu = cpu_of_children()
    start = time.monotonic()
    child = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             env=env)
    closed = [None]

    def feed():
        due = time.monotonic()
        for at in range(0, len(audio), CHUNK):
            child.stdin.write(audio[at:at + CHUNK])
            child.stdin.flush()
            if pace:
                due += CHUNK / 2 / RATE / pace
                delay = due - time.monotonic()
                if delay > 0:
                    time.sleep(delay)
        closed[0] = time.monotonic()
        child.stdin.close()

    feeder = threading.Thread(target=feed)
    feeder.start()
    final, final_at, lines = None, None, 0
    for line in child.stdout:
        lines += 1
        event = json.loads(line)
        if event.get("type") == "final":
            final, final_at = event["text"], time.monotonic()
        elif event.get("type") == "error":
            sys.exit(f"bench.py: tavrin-dictate failed: {line.strip()}")
    feeder.join()
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.monotonic() - start
    assert os.waitstatus_to_exitcode(status) == 0, "tavrin-dictate failed"
    assert final is not None, "tavrin-dictate gave no final line"
    return final, wall, cpu_of_children() - cpu, final_at - closed[0], usage.ru_maxrss, lines


def peer(wav_path):
    cpu = cpu_of_children()
    start = time.monotonic()
    child = subprocess.Popen([PEER, "-infile", wav_path] + PEER_ARGS, stdout=subprocess.PIPE,
                             text=True)
    text = child.stdout.read()
    _, status, usage = os.wait4(child.pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0, "pocketsphinx_continuous failed"
    return " ".join(text.split()), time.monotonic() - start, cpu_of_children() - cpu, usage.ru_maxrss


def peer_paced(audio, pace=1.0):
    """The peer reading raw audio from a pipe paced at `pace` times real
    time; returns (delay from closing its input to its exit, peak RSS KiB)."""
    child = subprocess.Popen([PEER, "-infile", "/dev/stdin"] + PEER_ARGS, stdin=subprocess.PIPE,
                             stdout=subprocess.DEVNULL)
    due = time.monotonic()
    for at in range(0, len(audio), CHUNK):
        child.stdin.write(audio[at:at + CHUNK])
        child.stdin.flush()
        due += CHUNK / 2 / RATE / pace
        delay = due - time.monotonic()
        if delay > 0:
            time.sleep(delay)
    closed = time.monotonic()
    child.stdin.close()
    _, status, usage = os.wait4(child.pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0, "pocketsphinx_continuous failed"
    return time.monotonic() - closed, usage.ru_maxrss


def without_pauses(audio):
    """Audio with every pause over 50 ms cut out, by the rule that makes the
    unbroken tuning speech."""
    values = struct.unpack(f"<{len(audio) // 2}h", audio[:len(audio) // 2 * 2])
    kept = make_speech_set.without_pauses(list(values))
    return struct.pack(f"<{len(kept)}h", *kept)


def speech_set(name, out):
    """Our own dictation, read by synthetic voices from its committed text."""
    folder = os.path.join(out, name)
    subprocess.run([sys.executable, os.path.join(SPEECH, "make_speech_set.py"),
                    os.path.join(SPEECH, name + ".txt"), folder], check=True)
    return folder


def write_wav(path, audio):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(audio)


def short_name(repo):
    return repo.split("/")[1].removeprefix("whisper-")


def default_model():
    """The hub model the program loads when TAVRIN_DICTATE_MODEL is unset."""
    with open(HUB_SOURCE, encoding="utf-8") as source:
        m = re.search(r'kDefaultModel\s*=\s*"([^"]+)"', source.read())
    if not m or m.group(1) not in SIZES:
        sys.exit(f"bench.py: no default model of {SIZES} in {HUB_SOURCE}")
    return m.group(1)


def weights_mib(repo):
    """The size of the model's weight file in the hub cache."""
    cache = os.environ.get("HF_HUB_CACHE") or os.path.join(
        os.environ.get("HF_HOME") or os.path.expanduser("~/.cache/huggingface"), "hub")
    folder = os.path.join(cache, "models--" + repo.replace("/", "--"))
    with open(os.path.join(folder, "refs/main"), encoding="utf-8") as ref:
        snapshot = os.path.join(folder, "snapshots", ref.read().strip())
    return os.path.getsize(os.path.join(snapshot, "model.safetensors")) / 2 ** 20


class Ours:
    """The program with one engine and model, a process per piece."""
    streams = True

    def __init__(self, label, program, env):
        self.label, self.program = label, program
        self.env = dict(os.environ, **env)
        self.env.pop("TAVRIN_DICTATE_DISCLAIMED", None)
        if "TAVRIN_DICTATE_MODEL" not in env:
            self.env.pop("TAVRIN_DICTATE_MODEL", None)
        self.worker_env = dict(self.env, TAVRIN_DICTATE_DISCLAIMED="1")

    def decode(self, path, audio, worker=False):
        """(text, cpu s, wall s, peak RSS KiB); `worker` starts the worker
        itself, with the marker, so that wait4 sees its memory."""
        text, wall, cpu, _, rss, _ = dictate(self.program, audio,
                                             env=self.worker_env if worker else self.env)
        return text, cpu, wall, rss

    def paced(self, audio, pace=1.0):
        """(close->final s, peak RSS KiB) at `pace` times real time."""
        result = dictate(self.program, audio, pace=pace, env=self.worker_env)
        return result[3], result[4]

    def startup(self):
        start = time.monotonic()
        subprocess.run([self.program], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       check=True, env=self.env)
        return time.monotonic() - start


class Continuous:
    """pocketsphinx_continuous, a process per file."""
    streams = True

    def __init__(self, tmp):
        self.label = "ps_cont"
        self.empty = os.path.join(tmp, "empty.wav")
        write_wav(self.empty, b"")

    def decode(self, path, audio, worker=False):
        text, wall, cpu, rss = peer(path)
        return text, cpu, wall, rss

    def paced(self, audio, pace=1.0):
        return peer_paced(audio, pace)

    def startup(self):
        start = time.monotonic()
        subprocess.run([PEER, "-infile", self.empty] + PEER_ARGS, stdout=subprocess.DEVNULL,
                       check=True)
        return time.monotonic() - start


class PythonPeer:
    """A Whisper peer of peer_whisper.py, one process with its model loaded."""
    streams = False

    def __init__(self, label, venv, args, log, env=None):
        self.label = label
        self.env = dict(os.environ, **(env or {}))
        self.command = [os.path.join(venv, "bin/python"), os.path.join(HERE, "peer_whisper.py")]
        self.command += args
        self.log = log
        self.child = None

    def start(self):
        self.child = subprocess.Popen(self.command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                      stderr=self.log, text=True, env=self.env)

    def ask(self, path):
        if self.child is None:
            self.start()
        self.child.stdin.write(path + "\n")
        self.child.stdin.flush()
        line = self.child.stdout.readline()
        if not line:
            sys.exit(f"bench.py: {self.label} ended early; see {self.log.name}")
        answer = json.loads(line)
        return answer["text"], answer["cpu"], answer["wall"]

    def stop(self):
        """Ends the process; its peak RSS KiB."""
        self.child.stdin.close()
        _, status, usage = os.wait4(self.child.pid, 0)
        self.child = None
        if os.waitstatus_to_exitcode(status) != 0:
            sys.exit(f"bench.py: {self.label} failed; see {self.log.name}")
        return usage.ru_maxrss

    def decode(self, path, audio, worker=False):
        """As the others; `worker` runs a fresh process for this piece alone,
        for its peak memory."""
        if not worker:
            return self.ask(path) + (None,)
        if self.child is not None:
            self.stop()
        text, cpu, wall = self.ask(path)
        return text, cpu, wall, self.stop()

    def startup(self):
        start = time.monotonic()
        subprocess.run(self.command, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=self.log, check=True, env=self.env)
        return time.monotonic() - start


def engines(build, tmp, log, only):
    """The columns, in order; notes on columns left out; the default model."""
    program = os.path.join(build, "bin/tavrin-dictate")
    venv = os.path.join(build, "bench-venv")
    models = os.path.join(build, "bench-models")
    found, notes, default = [], [], None
    if only in (None, "whisper"):
        if not os.path.exists(os.path.join(venv, "bin/python")):
            sys.exit(f"bench.py: no peers in {venv}; run bench/dictate/peers.sh first")
        default = default_model()
    for repo in [default] + [s for s in SIZES if s != default] if default else []:
        name = short_name(repo)
        env = {"TAVRIN_DICTATE_ENGINE": "whisper"}
        if repo != default:
            env["TAVRIN_DICTATE_MODEL"] = repo
        found.append(Ours(f"W {name}", program, env))
        converted = os.path.join(models, f"faster-whisper-{name}")
        for compute in ("float32", "int8"):
            short = {"float32": "f32", "int8": "i8"}[compute]
            found.append(PythonPeer(f"fw {short} {name}", venv,
                                    ["faster-whisper", converted, compute, str(FW_BEAM)], log,
                                    FW_ENV[compute]))
        ggml = os.path.join(models, f"ggml-{name}.bin")
        if os.path.exists(ggml):
            found.append(PythonPeer(f"w.cpp {name}", venv, ["whisper.cpp", ggml], log))
        else:
            with open(os.path.join(models, f"ggml-{name}.unavailable"), encoding="utf-8") as why:
                notes.append(f"whisper.cpp with {name}: left out, {why.read().strip()}")
    if only in (None, "pocketsphinx"):
        found.append(Ours("PS", program, {"TAVRIN_DICTATE_ENGINE": "pocketsphinx"}))
        found.append(Continuous(tmp))
    return found, notes, default


def main():
    args = sys.argv[1:]
    only = None
    if len(args) == 3 and args[1] == "--only" and args[2] in ("whisper", "pocketsphinx"):
        only = args.pop()
        args.pop()
    if len(args) != 1:
        sys.exit(__doc__)
    build = os.path.abspath(args[0])
    program = os.path.join(build, "bin/tavrin-dictate")
    forms = written_forms(program)
    print(f"tavrin-dictate: {program}")
    machine_load("at start")

    with tempfile.TemporaryDirectory() as tmp, \
            open(os.path.join(build, "bench-peers.log"), "w") as log:
        columns, notes, default = engines(build, tmp, log, only)
        ours_w = columns[0] if default else None
        ours_ps = next((c for c in columns if c.label == "PS"), None)
        cont = columns[-1] if ours_ps else None
        figures = {c.label: {} for c in columns}
        words = {}

        def put(row, column, value):
            figures[column.label][row] = value

        # WER and CPU: every column on each piece in turn.
        librivox = [(os.path.join(DATA, cid + ".wav"), samples(cid), words)
                    for cid, words in clips()]
        unbroken = without_pauses(b"".join(audio for _, audio, _ in librivox)) * 3
        unbroken_path = os.path.join(tmp, "librivox-unbroken.wav")
        write_wav(unbroken_path, unbroken)
        sets = [("WER, LibriVox clips", librivox),
                ("WER, LibriVox 60 s unbroken",
                 [(unbroken_path, unbroken, [w for _ in range(3) for *_, ws in librivox
                                             for w in ws])])]
        for name, label in (("evaluation", "WER, general evaluation"),
                            ("code-evaluation", "WER, coding evaluation")):
            folder = speech_set(name, tmp)
            sets.append((label, [(os.path.join(folder, cid + ".wav"), samples(cid, folder),
                                  words) for cid, words in clips(folder)]))
        batch_walls = {c.label: [] for c in columns}
        audio_seconds = 0.0
        cpu_all = dict.fromkeys(figures, 0.0)
        for label, pieces in sets:
            errors, count = dict.fromkeys(figures, 0), 0
            cpu = dict.fromkeys(figures, 0.0)
            for path, audio, ref in pieces:
                ref_words = normalised_words(" ".join(ref), forms)
                count += len(ref_words)
                audio_seconds += len(audio) / 2 / RATE
                for column in columns:
                    text, seconds, wall, _ = column.decode(path, audio)
                    errors[column.label] += edits(ref_words, normalised_words(text, forms))
                    cpu[column.label] += seconds
                    cpu_all[column.label] += seconds
                    if pieces is librivox:
                        batch_walls[column.label].append(wall)
            for column in columns:
                put(label, column, errors[column.label] / count)
                if pieces is librivox:
                    put("cpu, 5 clips, s", column, cpu[column.label])
            words[label] = count

        # 120 s of unbroken speech, each column on its own, for CPU and memory.
        evaluation = next(p for label, p in sets if "general" in label)
        source = without_pauses(b"".join([a for _, a, _ in librivox] +
                                         [a for _, a, _ in evaluation]))
        long_piece = (source * (120 * RATE * 2 // len(source) + 1))[:120 * RATE * 2]
        long_path = os.path.join(tmp, "unbroken-120.wav")
        write_wav(long_path, long_piece)
        for column in columns:
            _, seconds, _, rss = column.decode(long_path, long_piece, worker=True)
            put("cpu, 120 s unbroken, s", column, seconds)
            put("peak memory, 120 s, MiB", column, rss / 1024)
        for column in columns:
            put("real-time factor (cpu)", column, (cpu_all[column.label] + 0.0) / audio_seconds)

        # The paced clips, twice, the streaming columns in turn.
        for column in columns:
            if not column.streams:
                put("close->final, clips, median ms", column,
                    statistics.median(batch_walls[column.label]) * 1000)
        delays = {c.label: [] for c in columns if c.streams}
        for _ in range(2):
            for _, audio, _ in librivox:
                for column in columns:
                    if column.streams:
                        delays[column.label].append(column.paced(audio)[0] * 1000)
        for label, found in delays.items():
            figures[label]["close->final, clips, median ms"] = statistics.median(found)
            figures[label]["close->final, clips, max ms"] = max(found)

        # Five minutes of unbroken speech at real time: the Whisper engine
        # alone, then the PocketSphinx engine beside its peer (neither
        # keeps a core busy); then the PocketSphinx engine at twice real
        # time, as before.
        five = (source * (300 * RATE * 2 // len(source) + 1))[:300 * RATE * 2]
        if ours_w:
            delay, rss = ours_w.paced(five)
            put("close->final, 5 min, ms", ours_w, delay * 1000)
            put("peak memory, 5 min, MiB", ours_w, rss / 1024)
        long_run = {}
        runs = [threading.Thread(target=lambda: long_run.__setitem__("ps", ours_ps.paced(five))),
                threading.Thread(target=lambda: long_run.__setitem__("cont", cont.paced(five)))]
        for run in runs if ours_ps else []:
            run.start()
        for run in runs if ours_ps else []:
            run.join()
        for column, key in ((ours_ps, "ps"), (cont, "cont")) if ours_ps else []:
            put("close->final, 5 min, ms", column, long_run[key][0] * 1000)
            put("peak memory, 5 min, MiB", column, long_run[key][1] / 1024)
        if ours_ps:
            put("close->final, 5 min at 2x, ms", ours_ps,
                ours_ps.paced(five, pace=2.0)[0] * 1000)

        # Start-up, the columns interleaved.
        runs = {c.label: [] for c in columns}
        for at in range(7):
            for column in columns:
                if column.streams or at < 3:
                    runs[column.label].append(column.startup())
        for column in columns:
            put("start-up, empty input, s", column, statistics.median(runs[column.label]))

    # Kept beside the build, so that the figures of a long run outlive a
    # fault in printing them.
    with open(os.path.join(build, "bench-figures.json"), "w", encoding="utf-8") as out:
        json.dump({"figures": figures, "words": words, "notes": notes, "default": default,
                   "columns": [c.label for c in columns]}, out, indent=1)
    print_figures([c.label for c in columns], figures, words, notes)
    print_goals(figures, default, ours_ps is not None)
    print()
    machine_load("at the end")


ROWS = ["WER, LibriVox clips", "WER, LibriVox 60 s unbroken", "WER, general evaluation",
        "WER, coding evaluation", "cpu, 5 clips, s", "cpu, 120 s unbroken, s",
        "real-time factor (cpu)", "close->final, clips, median ms", "close->final, clips, max ms",
        "close->final, 5 min, ms", "close->final, 5 min at 2x, ms", "peak memory, 120 s, MiB",
        "peak memory, 5 min, MiB", "start-up, empty input, s"]


def cell(row, value):
    if value is None:
        return ""
    if row.startswith("WER") or row.startswith("real-time"):
        return f"{value:.3f}"
    if row.endswith(" ms") or "memory" in row:
        return f"{value:.0f}"
    return f"{value:.2f}"


def print_figures(columns, figures, words, notes):
    print("\ncolumns: W = ours, Whisper engine; fw = faster-whisper (f32 float32, i8 int8); "
          "w.cpp = pywhispercpp; PS = ours, PocketSphinx engine; ps_cont = "
          "pocketsphinx_continuous")
    for note in notes:
        print(note)
    print(f"\n{'figure':<40}" + "".join(f"{c:>15}" for c in columns))
    for row in ROWS:
        label = f"{row} ({words[row]} words)" if row in words else row
        print(f"{label:<40}" + "".join(f"{cell(row, figures[c].get(row)):>15}"
                                        for c in columns))
    print("batch peers: close->final is their decoding time of the whole clip")


def print_goals(figures, default, pocketsphinx):
    goals = []

    def goal(text, value, bound):
        goals.append((text, value, bound, value <= bound))

    if default:
        whisper_goals(figures, default, goal)
    if pocketsphinx:
        pocketsphinx_goals(figures, goal)
    print(f"\n{'goal':<52} {'value':>9} {'bound':>9}  met")
    for text, value, bound, met in goals:
        print(f"{text:<52} {value:>9.3f} {bound:>9.3f}  {'yes' if met else 'NO'}")
    if default:
        print(f"(the weights of {default}: {weights_mib(default):.1f} MiB)")


def whisper_goals(figures, default, goal):
    """The Whisper engine's goals, on its default model."""
    name = short_name(default)
    w, f32, i8 = (figures[f"W {name}"], figures[f"fw f32 {name}"], figures[f"fw i8 {name}"])
    wer_rows = ROWS[:4]
    goal(f"W {name}: WER, LibriVox clips", w[wer_rows[0]], 0.10)
    goal(f"W {name}: WER, general evaluation", w[wer_rows[2]], 0.08)
    goal(f"W {name}: WER, coding evaluation", w[wer_rows[3]], 0.08)
    for row in wer_rows:
        goal(f"W {name}: {row}, fw f32 + 0.01", w[row], f32[row] + 0.01)
    goal(f"W {name}: moonshot, coding WER, 0.7 x fw f32", w[wer_rows[3]],
         0.7 * f32[wer_rows[3]])
    goal(f"W {name}: WER, 60 s unbroken - clips", w[wer_rows[1]] - w[wer_rows[0]], 0.03)
    for row in ("cpu, 5 clips, s", "cpu, 120 s unbroken, s"):
        goal(f"W {name}: {row[5:-3]} cpu, x fw f32", w[row] / f32[row], 1.0)
        goal(f"W {name}: moonshot, {row[5:-3]} cpu, x fw i8", w[row] / i8[row], 1.0)
    goal(f"W {name}: close->final, clips, median ms", w["close->final, clips, median ms"], 500)
    goal(f"W {name}: close->final, 5 min, ms", w["close->final, 5 min, ms"], 500)
    goal(f"W {name}: peak memory, 5 min, MiB", w["peak memory, 5 min, MiB"],
         weights_mib(default) + 150)
    goal(f"W {name}: start-up, s", w["start-up, empty input, s"], 0.5)


def pocketsphinx_goals(figures, goal):
    """The PocketSphinx engine's goals, against its peer as before."""
    ps, cont = figures["PS"], figures["ps_cont"]
    wer_rows = ROWS[:4]
    goal("PS: WER, 60 s unbroken - clips", ps[wer_rows[1]] - ps[wer_rows[0]], 0.03)
    for row, moon in ((wer_rows[0], None), (wer_rows[2], 0.9)):
        goal(f"PS: {row}, x ps_cont", ps[row], cont[row])
        if moon:
            goal(f"PS: moonshot, {row[5:]}, {moon} x ps_cont", ps[row], moon * cont[row])
    goal(f"PS: {wer_rows[3]}, 0.5 x ps_cont", ps[wer_rows[3]], 0.5 * cont[wer_rows[3]])
    goal(f"PS: moonshot, {wer_rows[3][5:]}, 0.35 x ps_cont", ps[wer_rows[3]],
         0.35 * cont[wer_rows[3]])
    goal("PS: real-time factor (cpu)", ps["real-time factor (cpu)"], 0.5)
    for row in ("cpu, 5 clips, s", "cpu, 120 s unbroken, s"):
        goal(f"PS: {row[5:-3]} cpu, x ps_cont", ps[row] / cont[row], 1.0)
        goal(f"PS: moonshot, {row[5:-3]} cpu, x ps_cont", ps[row] / cont[row], 0.7)
    goal("PS: close->final, clips, median ms", ps["close->final, clips, median ms"], 150)
    goal("PS: close->final, clips, x ps_cont's exit",
         ps["close->final, clips, median ms"] / cont["close->final, clips, median ms"], 0.25)
    goal("PS: close->final, 5 min, ms", ps["close->final, 5 min, ms"], 300)
    goal("PS: close->final, 5 min at 2x, ms", ps["close->final, 5 min at 2x, ms"], 300)
    goal("PS: peak memory, 5 min, MiB, ps_cont + 25", ps["peak memory, 5 min, MiB"],
         cont["peak memory, 5 min, MiB"] + 25)
    goal("PS: start-up, s", ps["start-up, empty input, s"], 0.5)


if __name__ == "__main__":
    main()
