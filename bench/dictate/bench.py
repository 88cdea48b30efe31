"""tavrin-dictate against pocketsphinx_continuous, side by side.

Figures, each with its goal:
  real-time factor   processing time / audio time, audio written as fast as
                     the pipe takes it (goal: at most 1.1 x the peer's)
  word error rate    against the reference transcription (goal: no worse)
  final delay        closing standard input to the "final" line, audio paced
                     at real time (goal: median at most 150 ms)
  peak memory        the worker's peak resident set on ten minutes of audio
                     written at four times real time (goal: at most the
                     peer's peak + 25 MiB)
"""
import json
import os
import re
import resource
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import wave

DATA = "/usr/share/pocketsphinx/test/data/librivox"
MODEL = "/usr/share/pocketsphinx/model/en-us"
PEER = "pocketsphinx_continuous"
RATE = 16000
CHUNK = 3200  # bytes: 100 ms
PEER_ARGS = ["-hmm", MODEL + "/en-us", "-lm", MODEL + "/en-us.lm.bin",
             "-dict", MODEL + "/cmudict-en-us.dict", "-logfn", "/dev/null"]


def clips():
    found = []
    with open(os.path.join(DATA, "transcription")) as lines:
        for line in lines:
            m = re.match(r"(.*)\((.*)\)\s*$", line)
            words = m.group(1).replace("<s>", " ").replace("</s>", " ").split()
            found.append((m.group(2), words))
    return found


def samples(clip_id):
    with wave.open(os.path.join(DATA, clip_id + ".wav"), "rb") as w:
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


def write_wav(path, audio):
    with wave.open(path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(audio)


def main():
    program = sys.argv[1]
    all_clips = clips()
    audio = {cid: samples(cid) for cid, _ in all_clips}
    seconds = sum(len(a) for a in audio.values()) / 2 / RATE
    words = sum(len(ref) for _, ref in all_clips)
    print(f"tavrin-dictate: {program}")
    print(f"peer: {PEER} (pocketsphinx 5prealpha), same model {MODEL}")
    print(f"{len(all_clips)} LibriVox clips, {seconds:.1f} s of audio, {words} reference words\n")

    ours = {"wall": 0.0, "cpu": 0.0, "errors": 0}
    theirs = {"wall": 0.0, "cpu": 0.0, "errors": 0}
    for cid, ref in all_clips:
        text, wall, cpu, _, _, _ = dictate(program, audio[cid])
        ours["wall"] += wall
        ours["cpu"] += cpu
        ours["errors"] += edits(ref, text.split())
        ptext, pwall, pcpu, _ = peer(os.path.join(DATA, cid + ".wav"))
        theirs["wall"] += pwall
        theirs["cpu"] += pcpu
        theirs["errors"] += edits(ref, ptext.split())

    delays = []
    for _ in range(2):
        for cid, _ in all_clips:
            delays.append(dictate(program, audio[cid], pace=1.0)[3] * 1000)

    # Ten minutes of speech: the clips over and over.
    ten = b""
    while len(ten) < 600 * RATE * 2:
        for cid, _ in all_clips:
            ten += audio[cid]
    ten = ten[:600 * RATE * 2]
    with tempfile.TemporaryDirectory() as tmp:
        wav = os.path.join(tmp, "ten-minutes.wav")
        write_wav(wav, ten)
        peak = {}
        # The worker itself, started with the marker so that wait4 sees it.
        env = dict(os.environ, TAVRIN_DICTATE_DISCLAIMED="1")
        runs = [threading.Thread(target=lambda: peak.__setitem__(
                    "ours", dictate(program, ten, pace=4.0, env=env)[4])),
                threading.Thread(target=lambda: peak.__setitem__("peer", peer(wav)[3]))]
        for run in runs:
            run.start()
        for run in runs:
            run.join()

    rtf_ours, rtf_peer = ours["wall"] / seconds, theirs["wall"] / seconds
    wer_ours, wer_peer = ours["errors"] / words, theirs["errors"] / words
    mib_ours, mib_peer = peak["ours"] / 1024, peak["peer"] / 1024
    median = statistics.median(delays)
    rows = [
        ("figure", "tavrin-dictate", PEER, "goal", "met"),
        ("real-time factor (wall)", f"{rtf_ours:.3f}", f"{rtf_peer:.3f}",
         f"<= {1.1 * rtf_peer:.3f}", rtf_ours <= 1.1 * rtf_peer),
        ("real-time factor (cpu)", f"{ours['cpu'] / seconds:.3f}",
         f"{theirs['cpu'] / seconds:.3f}", "", ""),
        ("word error rate", f"{wer_ours:.3f} ({ours['errors']}/{words})",
         f"{wer_peer:.3f} ({theirs['errors']}/{words})", f"<= {wer_peer:.3f}",
         wer_ours <= wer_peer),
        ("final delay, median ms", f"{median:.0f}", "-", "<= 150", median <= 150),
        ("final delay, max ms", f"{max(delays):.0f}", "-", "", ""),
        ("peak memory, 10 min, MiB", f"{mib_ours:.1f}", f"{mib_peer:.1f}",
         f"<= {mib_peer + 25:.1f}", mib_ours <= mib_peer + 25),
    ]
    for name, a, b, goal, met in rows:
        flag = met if isinstance(met, str) else ("yes" if met else "NO")
        print(f"{name:<26} {a:>16} {b:>24} {goal:>10} {flag:>4}")
    print("\nfinal delays, ms: " + " ".join(f"{d:.0f}" for d in delays))


if __name__ == "__main__":
    main()
