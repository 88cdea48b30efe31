// Audio on standard input through the session's stdin pump and converter
// into a recording analyzer, run in this process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/audio.hpp"

namespace tavrin::fuzz {

struct IntakeCase {
  platform::AudioFormat analyzerFormat;
  // Sizes of the writes that feed standard input, used in turn; none: one write.
  std::vector<size_t> pieces;
  bool nonBlocking = false;  // standard input left non-blocking, as a parent may
  std::string bytes;
};

// One item the analyzer received.
struct Delivered {
  platform::AudioFormat format;
  uint32_t frames = 0;
  std::vector<int16_t> ints;
  std::vector<float> floats;
};

IntakeCase decodeIntakeCase(const uint8_t* data, size_t size);

// Empty when the items are what the pump and converter owe for the bytes:
// one item per chunk of at least one sample, in order; the samples
// themselves where the formats allow an exact answer, bounds where a
// resampler is involved.
std::string checkDeliveries(const IntakeCase& c, const std::vector<Delivered>& delivered);

// Runs one session to its end over the case and checks what the analyzer
// received and what was written.
std::string checkIntake(const IntakeCase& c);

}  // namespace tavrin::fuzz
