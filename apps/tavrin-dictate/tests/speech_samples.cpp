/*
 * Turns speech recordings into recogniser input and transcripts into error counts. The bytes of a
 * WAVE data chunk can go straight to recognise(), which drives a recogniser inside the test
 * process, while a WAVE file on disk goes to another program through peerTranscript(). Either
 * transcript is then cut up by words() and compared with a clip's reference by editDistance(). The
 * functions keep no state between calls; the two settings functions read the environment each
 * time.
 */
#include "speech_samples.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <sstream>

#include "child_process.hpp"

namespace tavrin::test {

platform::EngineSettings engineSettings() {
  platform::EngineSettings settings;
  // Without the variable, codeModelDir keeps its default.
  if (const char* dir = std::getenv("TAVRIN_TEST_CODE_MODEL"))
    settings.codeModelDir = dir;
  return settings;
}

platform::whisper::WhisperSettings whisperSettings() {
  platform::whisper::WhisperSettings settings;
  if (const char* dir = std::getenv("TAVRIN_TEST_CODE_MODEL"))
    settings.codeModelDir = dir;
  return settings;
}

// The samples of a RIFF/WAVE file's data chunk.
std::string wavData(const std::string& path) {
  const std::string file = readFile(path);
  // Chunks start after the 12 bytes of "RIFF", the file size and "WAVE", which are not checked.
  size_t at = 12;
  while (at + 8 <= file.size()) {
    const std::string id = file.substr(at, 4);
    // Sizes are little-endian: bytes 00 7d 00 00 give 125 * 256 = 32000. The uint8_t casts keep
    // bytes above 127 from turning negative.
    const uint32_t size = static_cast<uint8_t>(file[at + 4]) |
                          static_cast<uint8_t>(file[at + 5]) << 8 |
                          static_cast<uint8_t>(file[at + 6]) << 16 |
                          static_cast<uint32_t>(static_cast<uint8_t>(file[at + 7])) << 24;
    if (id == "data")
      return file.substr(at + 8, size);
    // Chunks are padded to an even length, so one of 5 bytes moves on by 8 + 5 + 1 = 14.
    at += 8 + size + (size & 1);
  }
  return {};
}

std::string peerTranscript(const std::string& peer, const std::string& model,
                           const std::string& wavPath) {
  ChildOptions options;
  options.path = peer;
  options.argv = {peer,
                  "-infile",
                  wavPath,
                  "-hmm",
                  model + "/en-us",
                  "-lm",
                  model + "/en-us.lm.bin",
                  "-dict",
                  model + "/cmudict-en-us.dict",
                  "-logfn",
                  "/dev/null"};
  const ChildResult result = runChild(options);
  // A failed run marks the test as failed, yet whatever text arrived is still returned.
  EXPECT_EQ(result.status, 0);
  std::string text;
  // The space keeps the last word of one line apart from the first of the next.
  for (const OutputLine& line : result.lines)
    text += line.text + " ";
  return text;
}

bool writeWav(const std::string& path, const std::string& samples) {
  auto le = [](uint32_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i)
      out += static_cast<char>((value >> (8 * i)) & 0xff);
    return out;
  };
  const auto size = static_cast<uint32_t>(samples.size());
  // The RIFF size leaves out its own first 8 bytes, hence 36 for the rest of the 44-byte header.
  // The byte rate is 16000 samples * 2 bytes = 32000.
  const std::string header = "RIFF" + le(36 + size, 4) + "WAVEfmt " + le(16, 4) + le(1, 2) +
                             le(1, 2) + le(16000, 4) + le(32000, 4) + le(2, 2) + le(16, 2) +
                             "data" + le(size, 4);
  std::ofstream out(path, std::ios::binary);
  out << header << samples;
  // Flushing first lets a late write error show in the result, as a failed open does.
  return static_cast<bool>(out.flush());
}

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string word; in >> word;) {
    // Marks that a transcript attaches to its words are no words.
    const size_t first = word.find_first_not_of(",.?!");
    if (first == std::string::npos)
      continue;
    // Only the ends are trimmed: "ten," becomes "ten", while "3.5" stays whole.
    word = word.substr(first, word.find_last_not_of(",.?!") + 1 - first);
    for (char& c : word)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.push_back(word);
  }
  return out;
}

size_t editDistance(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // One row of the distance table is enough: row[j] is the distance from the first i words of a to
  // the first j of b. For i = 0 that is j insertions.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j)
    row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      // Saved before it is overwritten, because the next column needs it as its diagonal. "go ten"
      // against "go two ten" ends at 1, the inserted word.
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

std::vector<Clip> clipsIn(const std::string& folder) {
  std::ifstream in(folder + "/transcription");
  std::vector<Clip> clips;
  for (std::string line; std::getline(in, line);) {
    // Searching from the right takes the id from the last parentheses, so earlier ones stay in the
    // text.
    const size_t open = line.rfind('(');
    const size_t close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos)
      continue;
    std::string text = line.substr(0, open);
    for (const char* tag : {"<s>", "</s>"}) {
      for (size_t at; (at = text.find(tag)) != std::string::npos;)
        text.erase(at, std::string(tag).size());
    }
    clips.push_back({line.substr(open + 1, close - open - 1), text});
  }
  return clips;
}

Recognised recognise(platform::Speech& speech, const std::string& raw) {
  using namespace platform;
  Recognised out;
  auto transcriber = speech.makeTranscriber("en-US", Preset::progressiveTranscription);
  auto analyzer = speech.makeAnalyzer({transcriber});
  InputQueue queue = makeInputQueue();
  // Results are collected on a thread of their own while audio is still being fed.
  auto collected = std::async(std::launch::async, [&] {
    for (;;) {
      NextResult next = transcriber->results().next();
      if (next.kind != NextResult::Kind::result) {
        out.ending = next.kind;
        return;
      }
      out.results.push_back(next.result);
    }
  });
  if (std::optional<Error> failure = analyzer->start(std::move(queue.sequence))) {
    ADD_FAILURE() << failure->description;
    // Ends the sequence so that the collector can leave its loop; the future's destructor waits
    // for that thread.
    transcriber->results().end();
    return out;
  }
  const AudioFormat format = *speech.bestAvailableAudioFormat({transcriber});
  // Stops when less than a whole sample is left. With 6405 bytes the chunks are 3200, 3200 and 4,
  // the odd last byte masked off.
  for (size_t offset = 0; offset + 1 < raw.size(); offset += 3200) {
    const size_t bytes = std::min<size_t>(3200, raw.size() - offset) & ~size_t{1};
    auto buffer = PcmBuffer::make(format, static_cast<uint32_t>(bytes / 2));
    buffer->setFrameLength(static_cast<uint32_t>(bytes / 2));
    std::memcpy(buffer->int16ChannelData(), raw.data() + offset, bytes);
    queue.builder.add(AnalyzerInput{std::move(buffer)});
  }
  queue.builder.finish();
  out.finalization = analyzer->finalizeAndFinishThroughEndOfInput();
  // The results and the ending are complete only once the collector has returned.
  collected.wait();
  return out;
}

std::string joinedFinals(const Recognised& recognised) {
  std::string text;
  for (const platform::TranscriptionResult& result : recognised.results) {
    if (result.isFinal)
      text += result.text;
  }
  return text;
}

std::string withoutPauses(const std::string& raw) {
  constexpr size_t kFrame = 320;  // bytes, 10 ms
  auto sampleAt = [&](size_t byte) {
    return static_cast<int16_t>(static_cast<uint8_t>(raw[byte]) |
                                static_cast<uint8_t>(raw[byte + 1]) << 8);
  };
  // Bytes after the last whole frame get no level and are left out of the output.
  std::vector<double> level(raw.size() / kFrame);
  for (size_t f = 0; f < level.size(); ++f) {
    for (size_t b = f * kFrame; b < (f + 1) * kFrame; b += 2)
      level[f] = std::max(level[f], std::abs(static_cast<double>(sampleAt(b))));
  }
  // Needs at least one whole frame. In pure silence the threshold is 0, no frame is below it, and
  // everything is kept.
  const double quiet = *std::max_element(level.begin(), level.end()) / 30;
  std::string out;
  for (size_t f = 0; f < level.size();) {
    size_t end = f;
    while (end < level.size() && level[end] < quiet)
      ++end;
    // A loud frame is copied alone. A quiet run of up to 5 frames is copied whole; from 6 on, f
    // moves to end, so that the copy below is empty.
    if (end == f)
      ++end;
    else if (end - f > 5)
      f = end;  // a long pause: dropped
    out += raw.substr(f * kFrame, (end - f) * kFrame);
    f = end;
  }
  return out;
}

}  // namespace tavrin::test
