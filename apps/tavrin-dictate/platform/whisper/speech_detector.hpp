// An energy-based speech detector with an adaptive noise floor, in front of
// a recogniser that invents words on silence and noise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <utility>

#include "platform/whisper/whisper_settings.hpp"

namespace tavrin::platform::whisper {

class SpeechDetector {
 public:
  static constexpr size_t kFrameSamples = 160;  // 10 ms at 16 kHz

  explicit SpeechDetector(const WhisperSettings& settings);

  // Takes samples and returns how many whole frames of them were speech.
  // Frames are cut from the stream as a whole, whatever the pieces.
  size_t add(std::span<const int16_t> samples);

 private:
  bool frameIsSpeech();

  const double margin_, absoluteFloor_, maxCrossings_;
  const size_t floorFrames_;
  int16_t frame_[kFrameSamples] = {};
  size_t filled_ = 0;
  size_t frameIndex_ = 0;
  // Energies of the last floorFrames_ frames that can still be the
  // minimum, oldest first, with their frame numbers.
  std::deque<std::pair<size_t, double>> floor_;
};

}  // namespace tavrin::platform::whisper
