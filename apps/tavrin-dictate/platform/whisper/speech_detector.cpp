/*
 * Cuts a sample stream into 160-sample frames and counts those that pass for speech. add() carries
 * a part-filled frame over to its next call, so the count does not depend on how the stream was
 * cut. frameIsSpeech() weighs each full frame's level against a sliding noise floor, and its zero
 * crossings against a limit.
 */
#include "platform/whisper/speech_detector.hpp"

#include <algorithm>
#include <cmath>

namespace tavrin::platform::whisper {

SpeechDetector::SpeechDetector(const WhisperSettings& settings)
    : margin_(settings.speechMarginDb),
      absoluteFloor_(settings.absoluteFloorDb),
      maxCrossings_(settings.maxCrossingRate),
      floorFrames_(static_cast<size_t>(std::max(1.0, settings.floorSeconds * 100))) {}

size_t SpeechDetector::add(std::span<const int16_t> samples) {
  size_t speech = 0;
  for (const int16_t sample : samples) {
    frame_[filled_++] = sample;
    if (filled_ == kFrameSamples) {
      speech += frameIsSpeech() ? 1 : 0;
      filled_ = 0;
    }
  }
  return speech;
}

bool SpeechDetector::frameIsSpeech() {
  double sum = 0;
  size_t crossings = 0;
  for (size_t i = 0; i < kFrameSamples; ++i) {
    const double x = frame_[i] / 32768.0;
    sum += x * x;
    if (i > 0 && (frame_[i] >= 0) != (frame_[i - 1] >= 0))
      ++crossings;
  }
  // The 1e-12 keeps the logarithm finite: a frame of zeros comes out at -120 dB.
  const double energy = 10 * std::log10(sum / kFrameSamples + 1e-12);
  // The floor is the quietest frame of the last floorFrames_, this one
  // included: a sliding minimum, kept in a queue of rising energies.
  const size_t index = frameIndex_++;
  while (!floor_.empty() && floor_.back().second >= energy)
    floor_.pop_back();
  floor_.emplace_back(index, energy);
  // The frame just pushed can't expire, since floorFrames_ is at least 1, so front() below has an
  // entry.
  while (floor_.front().first + floorFrames_ <= index)
    floor_.pop_front();
  const double floor = floor_.front().second;
  const double rate = static_cast<double>(crossings) / kFrameSamples;
  return energy > absoluteFloor_ && energy >= floor + margin_ && rate <= maxCrossings_;
}

}  // namespace tavrin::platform::whisper
