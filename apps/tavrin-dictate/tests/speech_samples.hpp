// Speech recordings for the tests: WAVE files, the engine's own tool on
// them, and word errors against a reference.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "platform/pocketsphinx_speech.hpp"
#include "platform/whisper/whisper_settings.hpp"

namespace tavrin::test {

// The program's engine settings, with the model of coding dictation found
// in the build tree (TAVRIN_TEST_CODE_MODEL) rather than beside this test
// program.
platform::EngineSettings engineSettings();
// The same for the Whisper engine, which writes the same written forms.
platform::whisper::WhisperSettings whisperSettings();

// The samples of a RIFF/WAVE file's data chunk; empty when it has none.
std::string wavData(const std::string& path);
// Writes 16 kHz 16-bit mono samples as a WAVE file.
bool writeWav(const std::string& path, const std::string& samples);
// What the engine's own pocketsphinx_continuous (at `peer`) hears in a WAVE
// file with the model in folder `model`, its defaults otherwise.
std::string peerTranscript(const std::string& peer, const std::string& model,
                           const std::string& wavPath);
struct Clip {
  std::string id;
  std::string reference;
};

// The clips of a folder: one "<s> words </s> (id)" line each in its
// transcription file, the audio in id.wav beside it.
std::vector<Clip> clipsIn(const std::string& folder);
// The words of a text, lower-case, without the punctuation marks at
// either end of each.
std::vector<std::string> words(const std::string& text);
// Word-level edit distance: substitutions, insertions and deletions.
size_t editDistance(const std::vector<std::string>& a, const std::vector<std::string>& b);

// Every result of one run of the recogniser layer: raw 16 kHz samples fed
// in 1600-frame inputs, the input finished, every result collected until
// the sequence ends.
struct Recognised {
  std::vector<platform::TranscriptionResult> results;
  platform::NextResult::Kind ending = platform::NextResult::Kind::result;
  std::optional<platform::Error> finalization;
};
Recognised recognise(platform::Speech& speech, const std::string& raw);
// The final texts joined, as the session joins them.
std::string joinedFinals(const Recognised& recognised);

// Speech with every pause longer than 50 ms taken out, so that the speech
// detection never ends an utterance: 10 ms frames quieter than a thirtieth
// of the loudest one count as pause.
std::string withoutPauses(const std::string& raw);

}  // namespace tavrin::test
