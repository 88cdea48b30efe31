// PCM formats, buffers and the converter between the input format and the
// recogniser's format.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "platform/error.hpp"

namespace tavrin::platform {

enum class SampleType { int16, float32 };

struct AudioFormat {
  SampleType commonFormat = SampleType::int16;
  double sampleRate = 16000;
  uint32_t channels = 1;
  bool interleaved = true;

  bool operator==(const AudioFormat&) const = default;
};

// Interleaved samples; capacity and frame length are counted in frames.
class PcmBuffer {
 public:
  // Empty when the format is unusable, the capacity is 0 or memory is short.
  static std::unique_ptr<PcmBuffer> make(const AudioFormat& format, uint32_t frameCapacity);

  const AudioFormat& format() const { return format_; }
  uint32_t frameCapacity() const { return frameCapacity_; }
  uint32_t frameLength() const { return frameLength_; }
  // Clamped to the capacity.
  void setFrameLength(uint32_t frames);
  // Channel 0's samples (all channels, interleaved); null for the other type.
  int16_t* int16ChannelData();
  const int16_t* int16ChannelData() const;
  float* float32ChannelData();
  const float* float32ChannelData() const;
  // Gives back the memory past the frame length; false when memory is short.
  bool shrinkToFrameLength();

 private:
  PcmBuffer(const AudioFormat& format, uint32_t frameCapacity);

  AudioFormat format_;
  uint32_t frameCapacity_;
  uint32_t frameLength_ = 0;
  std::variant<std::vector<int16_t>, std::vector<float>> samples_;
};

enum class ConverterInputStatus { haveData = 0, noDataNow = 1, endOfStream = 2 };
enum class ConverterOutputStatus { haveData = 0, inputRanDry = 1, endOfStream = 2, error = 3 };

// Asked by the converter for input: returns a buffer (status haveData) or
// null with the status noDataNow or endOfStream. The buffer stays the
// caller's; the converter copies what it takes.
using ConverterInputBlock =
    std::function<const PcmBuffer*(uint32_t packetCount, ConverterInputStatus& status)>;

// Converts between two formats, keeping its resampling state between calls.
class AudioConverter {
 public:
  virtual ~AudioConverter() = default;
  // Fills output from the input block. On a failure it returns error and,
  // when it can say why, sets error.
  virtual ConverterOutputStatus convert(PcmBuffer& output, std::optional<Error>& error,
                                        const ConverterInputBlock& input) = 0;
};

using ConverterFactory =
    std::function<std::unique_ptr<AudioConverter>(const AudioFormat& from, const AudioFormat& to)>;

// int16 or float32 at any rates with equal channel counts; empty otherwise.
std::unique_ptr<AudioConverter> makeAudioConverter(const AudioFormat& from, const AudioFormat& to);

}  // namespace tavrin::platform
