#!/usr/bin/env python3
"""Chooses the weights of the model of coding dictation on the tuning
recordings only.

    sweep_model.py [BUILD_DIR]     (default: build)

Reads tests/speech/code-tuning.txt (coding dictation) and
tests/speech/tuning.txt (everyday dictation) with the synthetic voices,
then decodes both through the program's own recogniser layer
(dictate-decode, built in BUILD_DIR) for each candidate, and prints its
word error rate on each set and its CPU time. First the weight of the
coding model in the mixture (codeWeight) with the decoder's own language
weight and insertion penalty, then, at the chosen weight, the language
weight (lw) and the word insertion penalty (wip).

The choice: the lowest coding WER among the candidates whose everyday WER
is no worse than the general model's alone (codeWeight 0) by more than
one word in a hundred; ties go to the cheaper candidate. The evaluation
recordings are never read here.
"""
import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
SPEECH = os.path.join(HERE, "../tests/speech")
sys.path.insert(0, os.path.join(HERE, "../../../bench/dictate"))
from bench import edits, spoken_words, written_forms  # noqa: E402  scored as the benchmark does
WEIGHTS = [0.0, 0.5, 0.8, 0.9]
LANGUAGE_WEIGHTS = [6.5, 8.0]
INSERTION_PENALTIES = [0.2, 0.65, 2.0]
SLACK = 0.01  # everyday WER allowed above the general model's


def clips(folder):
    found = []
    with open(os.path.join(folder, "transcription"), encoding="utf-8") as lines:
        for line in lines:
            m = re.match(r"<s>(.*)</s> \((.*)\)\s*$", line)
            found.append((os.path.join(folder, m.group(2) + ".wav"), m.group(1).split()))
    return found


def decode(tool, model, settings, sets, forms):
    """(WER per set, CPU seconds) of one candidate."""
    files = [path for name in sets for path, _ in sets[name]]
    command = [tool, "--set", f"codeModelDir={model}"]
    for name, value in settings.items():
        command += ["--set", f"{name}={value}"]
    out = subprocess.run(command + files, check=True, capture_output=True, text=True).stdout
    texts, cpu = {}, 0.0
    for line in out.splitlines():
        fields = line.split("\t")
        if fields[0] == "total":
            cpu = float(fields[1].split()[1])
        else:
            texts[fields[0]] = spoken_words(fields[3].replace("\\n", "\n"), forms) if len(fields) > 3 else []
    wer = {}
    for name, found in sets.items():
        errors = sum(edits(ref, texts[path]) for path, ref in found)
        wer[name] = errors / sum(len(ref) for _, ref in found)
    return wer, cpu


def sweep(tool, model, sets, candidates):
    forms = written_forms(os.path.join(model, "../../bin/tavrin-dictate"))
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(lambda c: decode(tool, model, c, sets, forms), candidates))
    for settings, (wer, cpu) in zip(candidates, results):
        shown = " ".join(f"{k}={v}" for k, v in settings.items())
        print(f"{shown:<36} coding {wer['coding']:.3f}  everyday {wer['everyday']:.3f}  "
              f"cpu {cpu:6.1f} s", flush=True)
    return results


def choose(candidates, results, limit):
    allowed = [(wer["coding"], cpu, i) for i, (wer, cpu) in enumerate(results)
               if wer["everyday"] <= limit]
    return candidates[min(allowed)[2]] if allowed else None


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "../../..", "build")
    tool = os.path.join(build, "apps/tavrin-dictate/tests/dictate-decode")
    model = os.path.join(build, "share/tavrin-dictate")
    with tempfile.TemporaryDirectory() as tmp:
        sets = {}
        for name, text in (("coding", "code-tuning.txt"), ("everyday", "tuning.txt")):
            folder = os.path.join(tmp, name)
            subprocess.run([sys.executable, os.path.join(SPEECH, "make_speech_set.py"),
                            os.path.join(SPEECH, text), folder], check=True)
            sets[name] = clips(folder)
        print("mixture weight, at the decoder's own lw 6.5 and wip 0.65:")
        candidates = [{"codeWeight": w} for w in WEIGHTS]
        results = sweep(tool, model, sets, candidates)
        limit = results[WEIGHTS.index(0.0)][0]["everyday"] + SLACK
        weight = choose(candidates, results, limit)["codeWeight"]
        print(f"chosen: codeWeight={weight} (everyday WER at most {limit:.3f})\n")
        print(f"language weight and insertion penalty, at codeWeight={weight}:")
        candidates = [{"codeWeight": weight, "lw": lw, "wip": wip}
                      for lw in LANGUAGE_WEIGHTS for wip in INSERTION_PENALTIES]
        results = sweep(tool, model, sets, candidates)
        chosen = choose(candidates, results, limit)
        print("chosen: " + " ".join(f"{k}={v}" for k, v in chosen.items()))


if __name__ == "__main__":
    main()
