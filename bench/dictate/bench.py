"""tavrin-dictate against pocketsphinx_continuous, side by side.

Figures, each with its goal:
  word error rate    against the reference transcription, on Debian's five
                     LibriVox clips and on our own evaluation dictation
                     (apps/tavrin-dictate/tests/speech/evaluation.txt, read
                     by synthetic voices); goal: no worse than the peer,
                     moonshot 0.9 x. The tuning dictation, on which the
                     decoder settings were chosen, is shown for comparison.
  real-time factor   processing time / audio time over all of that audio,
                     written as fast as the pipe takes it (goal: cpu <= 0.5)
  final delay        closing standard input to the "final" line (the peer:
                     to its exit), audio paced at real time: the five clips
                     twice (goal: median <= 150 ms) and five minutes of
                     speech with every pause over 50 ms cut out (goal:
                     <= 300 ms)
  peak memory        the worker's peak resident set over those five minutes
                     (goal: at most the peer's peak + 25 MiB)
  decoding cpu       user + system time of the whole process tree per
                     audio, written as fast as it is taken, against the
                     peer's on the same audio: the five clips one by one,
                     and 120 s of speech with every pause over 50 ms cut
                     out (goal: <= 1.0 x, moonshot 0.7 x)
  close->final       on the paced clips, median against the peer's
                     close->exit in the same run (goal: <= 0.25 x); after
                     five minutes of unbroken speech fed at twice real time
                     (goal: <= 300 ms)
  start-up           empty input to exit, median of seven (goal: <= 0.5 s)

The model of coding dictation (apps/tavrin-dictate/model/), its own goals:
  word error rate    on our coding evaluation dictation
                     (tests/speech/code-evaluation.txt), the peer with the
                     stock model: goal <= 0.5 x the peer's, moonshot 0.35 x;
                     the coding tuning dictation, on which the model's
                     weights were chosen, is shown for comparison
  peak memory        as above (goal: at most the peer's peak + 50 MiB);
                     its decoding cpu and start-up goals are those above
"""
import json
import os
import re
import struct
import resource
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import wave

DATA = "/usr/share/pocketsphinx/test/data/librivox"
SPEECH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../apps/tavrin-dictate/tests/speech")
MODEL = "/usr/share/pocketsphinx/model/en-us"
sys.path.insert(0, SPEECH)
import make_speech_set  # noqa: E402  the speech sets' own pause rule

PEER = "pocketsphinx_continuous"
RATE = 16000
CHUNK = 3200  # bytes: 100 ms
PEER_ARGS = ["-hmm", MODEL + "/en-us", "-lm", MODEL + "/en-us.lm.bin",
             "-dict", MODEL + "/cmudict-en-us.dict", "-logfn", "/dev/null"]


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
    breaks back to the words said for them, all in lower case."""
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
    feeder.join()
    _, status, usage = os.wait4(child.pid, 0)
    wall = time.monotonic() - start
    assert os.waitstatus_to_exitcode(status) == 0, "tavrin-dictate failed"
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


def peer_paced(audio):
    """The peer reading raw audio from a pipe paced at real time; returns
    (delay from closing its input to its exit, peak RSS KiB)."""
    child = subprocess.Popen([PEER, "-infile", "/dev/stdin"] + PEER_ARGS, stdin=subprocess.PIPE,
                             stdout=subprocess.DEVNULL)
    due = time.monotonic()
    for at in range(0, len(audio), CHUNK):
        child.stdin.write(audio[at:at + CHUNK])
        child.stdin.flush()
        due += CHUNK / 2 / RATE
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


def score(program, folder, totals):
    """Both programs on every clip of a folder, one after the other, audio
    written as fast as it is taken; returns (our errors, peer's, words)."""
    errors = [0, 0, 0]
    forms = written_forms(program)
    for cid, ref in clips(folder):
        audio = samples(cid, folder)
        text, wall, cpu, _, _, _ = dictate(program, audio)
        ptext, pwall, pcpu, _ = peer(os.path.join(folder, cid + ".wav"))
        errors[0] += edits(ref, spoken_words(text, forms))
        errors[1] += edits(ref, spoken_words(ptext, forms))
        errors[2] += len(ref)
        totals["seconds"] += len(audio) / 2 / RATE
        for key, value in (("wall", wall), ("cpu", cpu), ("pwall", pwall), ("pcpu", pcpu)):
            totals[key] += value
    return errors


def write_wav(path, audio):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(audio)


def cpu_ratio_row(label, program, pieces, tmp):
    """Both programs on each piece of audio in turn, as fast as it is
    taken; the row of their CPU seconds and its ratio."""
    ours = theirs = 0.0
    for at, audio in enumerate(pieces):
        ours += dictate(program, audio)[2]
        path = os.path.join(tmp, f"cpu-{at}.wav")
        write_wav(path, audio)
        theirs += peer(path)[2]
    ratio = ours / theirs
    return [(f"decoding cpu, {label}, s", f"{ours:.1f}", f"{theirs:.1f}", "", ""),
            ("  x peer", f"{ratio:.2f}", "", "<= 1.0", ratio <= 1.0),
            ("  moonshot", "", "", "<= 0.7", ratio <= 0.7)]


def startup_row(program, tmp):
    """Median wall time from start to exit on empty input, seven runs each."""
    ours, theirs = [], []
    empty = os.path.join(tmp, "empty.wav")
    write_wav(empty, b"")
    for _ in range(7):
        start = time.monotonic()
        subprocess.run([program], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       check=True)
        ours.append(time.monotonic() - start)
        start = time.monotonic()
        subprocess.run([PEER, "-infile", empty] + PEER_ARGS, stdout=subprocess.DEVNULL,
                       check=True)
        theirs.append(time.monotonic() - start)
    median = statistics.median(ours)
    return [("start-up, empty input, median s", f"{median:.2f}",
             f"{statistics.median(theirs):.2f}", "<= 0.5", median <= 0.5)]


def speed_rows(program, clip_audio, unbroken, delays, peer_delays, tmp):
    """Decoding cost against the peer, the wait for the last line, start-up."""
    rows = cpu_ratio_row("5 clips", program, clip_audio, tmp)
    rows += cpu_ratio_row("120 s unbroken", program, [(unbroken * 2)[:120 * RATE * 2]], tmp)
    median, peer_median = statistics.median(delays), statistics.median(peer_delays)
    rows.append(("close->final, clips, x peer's exit", f"{median / peer_median:.2f}", "",
                 "<= 0.25", median <= 0.25 * peer_median))
    five = (unbroken * (300 * RATE * 2 // len(unbroken) + 1))[:300 * RATE * 2]
    env = dict(os.environ, TAVRIN_DICTATE_DISCLAIMED="1")
    close = dictate(program, five, pace=2.0, env=env)[3] * 1000
    rows.append(("close->final, 5 min unbroken at 2x, ms", f"{close:.0f}", "", "<= 300",
                 close <= 300))
    return rows + startup_row(program, tmp)


def coding_wer(program, tmp, totals):
    """WER rows of the coding dictation, scored as the other sets are."""
    rows = []
    for name, label in (("code-evaluation", "coding evaluation dictation"),
                        ("code-tuning", "coding tuning dictation (chosen on)")):
        ours, theirs, words = score(program, speech_set(name, tmp), totals)
        peer_wer = theirs / words
        row = (f"WER, {label}", f"{ours / words:.3f} ({ours}/{words})",
               f"{peer_wer:.3f} ({theirs}/{words})", "", "")
        if "evaluation" in name:
            row = row[:3] + (f"<= {0.5 * peer_wer:.3f}", ours <= 0.5 * theirs)
        rows.append(row)
        if "evaluation" in name:
            rows.append(("  moonshot, 0.35 x peer", "", "", f"<= {0.35 * peer_wer:.3f}",
                         ours <= 0.35 * theirs))
    return rows


def model_memory_row(mib_ours, mib_peer):
    """The memory goal of the model of coding dictation."""
    return [("  with the coding model, peer + 50", "", "", f"<= {mib_peer + 50:.1f}",
             mib_ours <= mib_peer + 50)]


def main():
    program = sys.argv[1]
    load = os.getloadavg()
    print(f"tavrin-dictate: {program}")
    print(f"peer: {PEER} (pocketsphinx 5prealpha), same model {MODEL}")
    print(f"load average at start: {load[0]:.2f} {load[1]:.2f} {load[2]:.2f} on "
          f"{os.cpu_count()} cpus\n")

    with tempfile.TemporaryDirectory() as tmp:
        folders = [("five LibriVox clips", DATA),
                   ("evaluation dictation", speech_set("evaluation", tmp)),
                   ("tuning dictation (chosen on)", speech_set("tuning", tmp))]
        totals = dict.fromkeys(("seconds", "wall", "cpu", "pwall", "pcpu"), 0.0)
        wer = [(label, score(program, folder, totals)) for label, folder in folders]
        coding = coding_wer(program, tmp, totals)

        all_clips = clips()
        audio = {cid: samples(cid) for cid, _ in all_clips}
        delays, peer_delays = [], []
        for _ in range(2):
            for cid, _ in all_clips:
                delays.append(dictate(program, audio[cid], pace=1.0)[3] * 1000)
                peer_delays.append(peer_paced(audio[cid])[0] * 1000)

        # Five minutes of speech without a pause: the clips and the
        # evaluation dictation over and over, every pause over 50 ms cut out.
        source = without_pauses(b"".join(
            [audio[cid] for cid, _ in all_clips] +
            [samples(cid, folders[1][1]) for cid, _ in clips(folders[1][1])]))
        five = source * (300 * RATE * 2 // len(source) + 1)
        five = five[:300 * RATE * 2]
        long_run = {}
        # The worker itself, started with the marker so that wait4 sees it.
        env = dict(os.environ, TAVRIN_DICTATE_DISCLAIMED="1")
        runs = [threading.Thread(target=lambda: long_run.__setitem__(
                    "ours", dictate(program, five, pace=1.0, env=env))),
                threading.Thread(target=lambda: long_run.__setitem__("peer", peer_paced(five)))]
        for run in runs:
            run.start()
        for run in runs:
            run.join()
        speed = speed_rows(program, [audio[cid] for cid, _ in all_clips], source, delays,
                           peer_delays, tmp)

    seconds = totals["seconds"]
    long_ours, long_peer = long_run["ours"][3] * 1000, long_run["peer"][0] * 1000
    mib_ours, mib_peer = long_run["ours"][4] / 1024, long_run["peer"][1] / 1024
    median, peer_median = statistics.median(delays), statistics.median(peer_delays)
    rows = [("figure", "tavrin-dictate", PEER, "goal", "met")]
    for label, (ours, theirs, words) in wer:
        goal = theirs / words
        rows.append((f"WER, {label}", f"{ours / words:.3f} ({ours}/{words})",
                     f"{goal:.3f} ({theirs}/{words})",
                     "" if "tuning" in label else f"<= {goal:.3f}",
                     "" if "tuning" in label else ours <= theirs))
        if "evaluation" in label:
            rows.append(("  moonshot, 0.9 x peer", "", "", f"<= {0.9 * goal:.3f}",
                         ours <= 0.9 * theirs))
    rows += [
        ("real-time factor (wall)", f"{totals['wall'] / seconds:.3f}",
         f"{totals['pwall'] / seconds:.3f}", "", ""),
        ("real-time factor (cpu)", f"{totals['cpu'] / seconds:.3f}",
         f"{totals['pcpu'] / seconds:.3f}", "<= 0.5", totals["cpu"] / seconds <= 0.5),
        ("close->final, clips, median ms", f"{median:.0f}", f"{peer_median:.0f}", "<= 150",
         median <= 150),
        ("close->final, clips, max ms", f"{max(delays):.0f}", f"{max(peer_delays):.0f}", "", ""),
        ("close->final, 5 min unbroken, ms", f"{long_ours:.0f}", f"{long_peer:.0f}", "<= 300",
         long_ours <= 300),
        ("peak memory, 5 min, MiB", f"{mib_ours:.1f}", f"{mib_peer:.1f}",
         f"<= {mib_peer + 25:.1f}", mib_ours <= mib_peer + 25),
    ] + model_memory_row(mib_ours, mib_peer)
    rows += speed
    rows += [("model of coding dictation:", "", "", "", "")] + coding
    for name, a, b, goal, met in rows:
        flag = met if isinstance(met, str) else ("yes" if met else "NO")
        print(f"{name:<38} {a:>16} {b:>24} {goal:>10} {flag:>4}")
    print(f"\naudio decoded for the real-time factor: {seconds:.0f} s")
    print("final delays on the clips, ms: " + " ".join(f"{d:.0f}" for d in delays))
    print("the peer's, ms:                " + " ".join(f"{d:.0f}" for d in peer_delays))
    load = os.getloadavg()
    print(f"load average at the end: {load[0]:.2f} {load[1]:.2f} {load[2]:.2f}")


if __name__ == "__main__":
    main()
