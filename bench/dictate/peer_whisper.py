"""The Whisper peers of the dictation bench, run in the venv that peers.sh
makes. Each is used only through its documented interface, as a black box.

    peer_whisper.py prepare MODELS_DIR
    peer_whisper.py faster-whisper MODEL_DIR COMPUTE_TYPE BEAM
    peer_whisper.py whisper.cpp MODEL_FILE

"prepare" converts each hub model of HUB_MODELS with faster-whisper's own
converter (ct2-transformers-converter, float32 weights: the int8 compute
type quantises them as it loads) into MODELS_DIR/faster-whisper-NAME, and
downloads whisper.cpp's file of the same model, ggml-NAME.bin, from
WHISPER_CPP_REPO; where the hub does not serve that file it writes
MODELS_DIR/ggml-NAME.unavailable with the hub's answer instead (asked again
on every run). It also puts
the files our engine reads of each model into the hub's standard cache.

The other forms load one model, with as many threads as the process may use
CPUs, and then read the path of a 16 kHz 16-bit mono WAVE file per line of
standard input and answer each with one JSON line: {"text": the transcript,
"cpu": user+system seconds of the process during the decoding, "wall":
seconds}. The decoding is from samples in memory, as our engine gets them.
"""
import json
import os
import resource
import shutil
import subprocess
import sys
import time
import wave

HUB_MODELS = ("openai/whisper-tiny.en", "openai/whisper-base.en")
WHISPER_CPP_REPO = "ggerganov/whisper.cpp"
# What our engine loads of a model; the hub repositories also hold the same
# weights in three other formats, which nothing here needs.
ENGINE_FILES = ["*.json", "merges.txt", "model.safetensors"]


def prepare(out):
    import huggingface_hub
    os.makedirs(out, exist_ok=True)
    for repo in HUB_MODELS:
        name = repo.split("/")[1].removeprefix("whisper-")
        huggingface_hub.snapshot_download(repo, allow_patterns=ENGINE_FILES)
        converted = os.path.join(out, f"faster-whisper-{name}")
        if not os.path.exists(os.path.join(converted, "model.bin")):
            partial = converted + ".partial"
            shutil.rmtree(partial, ignore_errors=True)
            converter = os.path.join(os.path.dirname(sys.executable), "ct2-transformers-converter")
            subprocess.run([converter, "--model", repo, "--output_dir", partial,
                            "--copy_files", "tokenizer.json", "preprocessor_config.json",
                            "--quantization", "float32"], check=True,
                           stdout=subprocess.DEVNULL)
            os.rename(partial, converted)
        print(f"peers: {converted} from {repo}")
        ggml = f"ggml-{name}.bin"
        unavailable = os.path.join(out, f"ggml-{name}.unavailable")
        if os.path.exists(os.path.join(out, ggml)):
            continue
        try:
            huggingface_hub.hf_hub_download(WHISPER_CPP_REPO, ggml, local_dir=out)
            print(f"peers: {out}/{ggml} from {WHISPER_CPP_REPO}")
            if os.path.exists(unavailable):
                os.remove(unavailable)
        except (huggingface_hub.errors.HfHubHTTPError,
                huggingface_hub.errors.LocalEntryNotFoundError) as error:
            # A refusal of the file's first request comes as the cause of a
            # "not in the local cache" error.
            http = error if isinstance(error, huggingface_hub.errors.HfHubHTTPError) \
                else error.__cause__
            response = getattr(http, "response", None)
            status = response.status_code if response is not None else "no answer"
            with open(unavailable, "w", encoding="utf-8") as note:
                note.write(f"the hub answered {status} for {WHISPER_CPP_REPO}/{ggml}\n")
            print(f"peers: {WHISPER_CPP_REPO}/{ggml} not available (hub answered {status})")


def samples(path):
    import numpy
    with wave.open(path, "rb") as w:
        if (w.getframerate(), w.getsampwidth(), w.getnchannels()) != (16000, 2, 1):
            raise ValueError(f"{path}: not 16 kHz 16-bit mono")
        pcm = w.readframes(w.getnframes())
    return numpy.frombuffer(pcm, dtype=numpy.int16).astype(numpy.float32) / 32768.0


def cpu_seconds():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def serve(transcribe):
    for line in sys.stdin:
        audio = samples(line.rstrip("\n"))
        cpu, start = cpu_seconds(), time.monotonic()
        text = transcribe(audio)
        print(json.dumps({"text": " ".join(text.split()), "cpu": cpu_seconds() - cpu,
                          "wall": time.monotonic() - start}), flush=True)


def main():
    args = sys.argv[1:]
    threads = len(os.sched_getaffinity(0))
    if len(args) == 2 and args[0] == "prepare":
        prepare(args[1])
    elif len(args) == 4 and args[0] == "faster-whisper":
        from faster_whisper import WhisperModel
        model = WhisperModel(args[1], device="cpu", compute_type=args[2], cpu_threads=threads)
        beam = int(args[3])
        serve(lambda audio: "".join(s.text for s in model.transcribe(audio, beam_size=beam)[0]))
    elif len(args) == 2 and args[0] == "whisper.cpp":
        from pywhispercpp.model import Model
        model = Model(args[1], n_threads=threads, print_progress=False, print_realtime=False)
        serve(lambda audio: " ".join(s.text for s in model.transcribe(audio)))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
