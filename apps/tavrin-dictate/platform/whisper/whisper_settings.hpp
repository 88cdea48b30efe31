// Every chosen setting of the Whisper engine; the defaults are the
// program's. The model itself is named by TAVRIN_DICTATE_MODEL, not here.
//
// These defaults are starting values, written before any tuning run, but
// for the model and padWhenDoubtful; the sweep
// (tests/speech/sweep_whisper.py) chooses them on the tuning recordings
// only (tuning.txt, tuning-unbroken.txt, code-tuning.txt,
// narrative-tuning.txt), and its comments say which stage chose what.
#pragma once

#include <string>

namespace tavrin::platform::whisper {

struct WhisperSettings {
  // Streaming. The window is decoded again after each stepSeconds of new
  // audio once it holds minWindowSeconds; it never grows past
  // maxWindowSeconds.
  double stepSeconds = 1.0;
  double minWindowSeconds = 1.0;
  double maxWindowSeconds = 20.0;
  // Whether the encoder hears the window padded with silence to 30 s, as
  // the model was trained, or only the window itself (cheaper).
  bool padWindow = false;
  // Without padWindow: whether a decode that would be dropped (see the
  // thresholds below) is made again on the padded window. On, the pick of
  // the sweep's "padded" stage on the tuning recordings: with base.en, 163,
  // 67 and 112 errors (everyday, coding, narrative) against 481, 69 and 124
  // without, at 0.78 CPU a second of audio against 0.69; the padded window
  // throughout made fewer (73, 50, 121) at 1.43, over the bound.
  bool padWhenDoubtful = true;
  // Timestamp tokens: segment ends, where the window may be cut.
  bool timestamps = true;

  // Decoding. The prompt is the text of `prompt` (words of code that bias
  // the decoder) and the last promptTokens tokens of the fixed text.
  // The sweep's "code" stage (run on 182d22b) kept it, on the tuning
  // recordings (everyday, coding, narrative errors; CPU a second of audio,
  // inflated by a machine at load 20, where the "padded" stage measured
  // 0.78 for this prompt): this prompt 163, 57, 112 (1.94); none 95, 51,
  // 136 (0.86); a list of the vocabulary's 30 likeliest words of code 228,
  // 42, 126 (1.32); the same words in sentences of dictated code 161, 38,
  // 128 (1.11); 60 words 234, 43, 127 (1.01). Every other prompt made 126
  // narrative errors or more, past the rule's bound of 119. Its "sentences"
  // stage (run on bcf6286, load 12) kept it too: this prompt 163, 57, 112
  // (0.76); its words in a sentence 223, 38, 121 (0.80); the 15 likeliest
  // words of code in sentences 130, 59, 117 (0.71).
  std::string prompt =
      "TypeScript, JavaScript, Python, JSON, YAML, npm, README, GitHub, API, async, "
      "const, localhost.";
  int promptTokens = 64;
  int beamSize = 1;
  int maxTokens = 160;

  // Whisper repeats itself past the end of the speech it hears, forced to
  // start with words that already cover it. Heard words are cut where a run
  // of repeatWords of them repeats a run of the window's words before it
  // (0: never).
  int repeatWords = 3;
  // A decode says at most maxTokens tokens, and at most tokensPerSecond a
  // second of audio that no decode accepted before, plus three for each
  // word still unfixed: what the model says past that is what it invents.
  double tokensPerSecond = 10;

  // A decode is dropped as no speech when the model's probability of no
  // speech is at least noSpeechThreshold, or when the average log
  // probability of its tokens is below logprobThreshold.
  double noSpeechThreshold = 0.6;
  double logprobThreshold = -1.0;

  // The speech detector in front of the model: a 10 ms frame is speech when
  // its energy is speechMarginDb above the noise floor (the quietest frame
  // of the last floorSeconds), above absoluteFloorDb (dB of full scale),
  // and its zero-crossing rate at most maxCrossingRate a sample (voiced
  // speech is low; hiss and breath are high). A window is decoded only when
  // speechFrames such frames came since the last decode.
  double speechMarginDb = 12.0;
  double floorSeconds = 3.0;
  double absoluteFloorDb = -50.0;
  double maxCrossingRate = 0.15;
  int speechFrames = 10;
  // Once every word heard is fixed and pauseSeconds pass without speech,
  // the window is dropped up to the pause.
  double pauseSeconds = 0.6;

  // Falling behind real time by more than catchUpSeconds, the analyzer
  // decodes at the latest audio, skipping the steps between.
  double catchUpSeconds = 2.0;
  // BLAS threads; 0 for the process's CPU affinity.
  int threads = 0;
  // The folder of the model of coding dictation, whose written forms both
  // engines write; empty for share/tavrin-dictate beside the program's bin/.
  std::string codeModelDir;
};

}  // namespace tavrin::platform::whisper
