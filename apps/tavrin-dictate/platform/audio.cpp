/*
 * Stores interleaved PCM samples and converts them between formats, pulling input through a
 * callback until the output is full, the input runs dry or the stream ends. makeAudioConverter
 * picks a byte copy for equal formats and otherwise a float path, which goes through soxr only
 * when the rates differ. Both converters first move pending samples out, then ask for more, and
 * keep what does not fit for the next call. This state ties a converter to one stream: once the
 * end of input has been seen, the callback is not asked again.
 */
#include "platform/audio.hpp"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <string>

namespace tavrin::platform {

namespace {

// Far beyond any chunk the helper builds; keeps sizes in range of size_t maths.
constexpr uint64_t kMaxSamples = uint64_t{1} << 28;

// PcmBuffer::make and makeAudioConverter both pass through this, so the code behind them can
// divide by the channel count without meeting zero.
bool usableFormat(const AudioFormat& format) {
  return format.channels >= 1 && format.channels <= 8 && format.interleaved &&
         std::isfinite(format.sampleRate) && format.sampleRate >= 1000 &&
         format.sampleRate <= 384000;
}

}  // namespace

// The samples start as zeros and the frame length as 0. The allocation may throw, which make turns
// into null.
PcmBuffer::PcmBuffer(const AudioFormat& format, uint32_t frameCapacity)
    : format_(format), frameCapacity_(frameCapacity) {
  const size_t samples = size_t{frameCapacity} * format.channels;
  if (format.commonFormat == SampleType::int16)
    samples_.emplace<std::vector<int16_t>>(samples);
  else
    samples_.emplace<std::vector<float>>(samples);
}

std::unique_ptr<PcmBuffer> PcmBuffer::make(const AudioFormat& format, uint32_t frameCapacity) {
  // The product is taken in 64 bits: 536870912 frames of 8 channels would wrap to 0 in 32 bits and
  // pass the limit.
  if (!usableFormat(format) || frameCapacity == 0 ||
      uint64_t{frameCapacity} * format.channels > kMaxSamples)
    return nullptr;
  try {
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<PcmBuffer>(new PcmBuffer(format, frameCapacity));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Only the count changes, not the samples. The converters set it to 0 and then write over the old
// contents.
void PcmBuffer::setFrameLength(uint32_t frames) {
  frameLength_ = std::min(frames, frameCapacity_);
}

int16_t* PcmBuffer::int16ChannelData() {
  // get_if gives null when the buffer holds the other type; the converters use that to tell the
  // two apart.
  auto* samples = std::get_if<std::vector<int16_t>>(&samples_);
  return samples ? samples->data() : nullptr;
}

const int16_t* PcmBuffer::int16ChannelData() const {
  const auto* samples = std::get_if<std::vector<int16_t>>(&samples_);
  return samples ? samples->data() : nullptr;
}

float* PcmBuffer::float32ChannelData() {
  auto* samples = std::get_if<std::vector<float>>(&samples_);
  return samples ? samples->data() : nullptr;
}

const float* PcmBuffer::float32ChannelData() const {
  const auto* samples = std::get_if<std::vector<float>>(&samples_);
  return samples ? samples->data() : nullptr;
}

// Pointers taken earlier from the channel data methods may dangle afterwards, since the samples
// can move to a smaller allocation.
bool PcmBuffer::shrinkToFrameLength() {
  const size_t samples = size_t{frameLength_} * format_.channels;
  try {
    std::visit(
        [samples](auto& vector) {
          vector.resize(samples);
          vector.shrink_to_fit();
        },
        samples_);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // The capacity follows the shortened storage, so setFrameLength can no longer reach past it.
  frameCapacity_ = frameLength_;
  return true;
}

namespace {

// Maps -32768 to -1.0 and 32767 to just below 1.0. The division is exact in float, so toInt16
// gives the same sample back.
float toFloat(int16_t sample) {
  return static_cast<float>(sample) / 32768.0F;
}

int16_t toInt16(float sample) {
  if (!(sample > -1.0F))  // NaN and everything below -1 take the bottom.
    return INT16_MIN;
  const float scaled = sample * 32768.0F;
  // 1.0 scales to 32768, one more than int16_t holds, so the top is cut off before the cast. 0.5
  // becomes 16384.
  if (scaled >= 32767.0F)
    return INT16_MAX;
  return static_cast<int16_t>(std::lrint(scaled));
}

Error inputFormatMismatch() {
  return Error{"TavrinAudio", 1, "input buffer does not have the converter's input format"};
}

Error outputFormatMismatch() {
  return Error{"TavrinAudio", 4, "output buffer does not have the converter's output format"};
}

// Two channels of int16 take 4 bytes per frame, two of float32 take 8.
size_t bytesPerFrame(const AudioFormat& format) {
  const size_t sample = format.commonFormat == SampleType::int16 ? sizeof(int16_t) : sizeof(float);
  return sample * format.channels;
}

const unsigned char* sampleBytes(const PcmBuffer& buffer) {
  if (const int16_t* ints = buffer.int16ChannelData())
    return reinterpret_cast<const unsigned char*>(ints);
  return reinterpret_cast<const unsigned char*>(buffer.float32ChannelData());
}

unsigned char* sampleBytes(PcmBuffer& buffer) {
  if (int16_t* ints = buffer.int16ChannelData())
    return reinterpret_cast<unsigned char*>(ints);
  return reinterpret_cast<unsigned char*>(buffer.float32ChannelData());
}

// The same format on both sides: samples go into the output unchanged, and
// what a small output cannot hold waits for the next call.
class CopyConverter final : public AudioConverter {
 public:
  explicit CopyConverter(const AudioFormat& format)
      : format_(format), frameBytes_(bytesPerFrame(format)) {}

  ConverterOutputStatus convert(PcmBuffer& output, std::optional<Error>& error,
                                const ConverterInputBlock& input) override;

 private:
  void store(PcmBuffer& output, const unsigned char* bytes, size_t frames) const;
  bool take(const PcmBuffer& buffer, PcmBuffer& output, std::optional<Error>& error);

  AudioFormat format_;
  size_t frameBytes_;
  // Raw bytes, always whole frames, so the copy needs no branch on the sample type.
  std::vector<unsigned char> pending_;
  bool endOfInput_ = false;
};

// Appends after the frames already in output and advances its length. The caller must make sure
// they fit, because setFrameLength would clamp the count only after the copy.
void CopyConverter::store(PcmBuffer& output, const unsigned char* bytes, size_t frames) const {
  if (frames == 0)
    return;  // bytes may be the null data of an empty pending store
  std::memcpy(sampleBytes(output) + size_t{output.frameLength()} * frameBytes_, bytes,
              frames * frameBytes_);
  output.setFrameLength(output.frameLength() + static_cast<uint32_t>(frames));
}

// Called only once the pending samples are all in the output: the input goes
// straight after them, its rest into pending.
bool CopyConverter::take(const PcmBuffer& buffer, PcmBuffer& output, std::optional<Error>& error) {
  if (!(buffer.format() == format_)) {
    error = inputFormatMismatch();
    return false;
  }
  const unsigned char* bytes = sampleBytes(buffer);
  const size_t frames = buffer.frameLength();
  // With a capacity of 160 and 100 frames filled, an input of 100 puts 60 into the output and 40
  // into pending_.
  const size_t direct = std::min<size_t>(frames, output.frameCapacity() - output.frameLength());
  store(output, bytes, direct);
  try {
    pending_.insert(pending_.end(), bytes + direct * frameBytes_, bytes + frames * frameBytes_);
  } catch (const std::bad_alloc&) {
    error = Error{"TavrinAudio", 2, "out of memory for pending input"};
    return false;
  }
  return true;
}

ConverterOutputStatus CopyConverter::convert(PcmBuffer& output, std::optional<Error>& error,
                                             const ConverterInputBlock& input) {
  if (!(output.format() == format_)) {
    error = outputFormatMismatch();
    return ConverterOutputStatus::error;
  }
  output.setFrameLength(0);
  for (;;) {
    const size_t frames = std::min<size_t>(output.frameCapacity() - output.frameLength(),
                                           pending_.size() / frameBytes_);
    store(output, pending_.data(), frames);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(frames * frameBytes_));
    // Tested before the end of input: when the last samples fill the output exactly, this call
    // reports haveData and the next one endOfStream with no frames.
    if (output.frameLength() == output.frameCapacity())
      return ConverterOutputStatus::haveData;
    if (endOfInput_)
      return ConverterOutputStatus::endOfStream;
    // Preset so that a block which leaves the status alone counts as having no data.
    ConverterInputStatus status = ConverterInputStatus::noDataNow;
    const PcmBuffer* buffer = input(output.frameCapacity() - output.frameLength(), status);
    if (status == ConverterInputStatus::endOfStream) {
      // Remembered across calls. The loop then returns endOfStream, and the output may still hold
      // frames from this call, so the caller has to look at its frame length.
      endOfInput_ = true;
      continue;
    }
    // The output may be partly filled here too; the next call starts again from length 0.
    if (status == ConverterInputStatus::noDataNow || buffer == nullptr)
      return ConverterOutputStatus::inputRanDry;
    if (!take(*buffer, output, error))
      return ConverterOutputStatus::error;
  }
}

// Input taken from the block but not yet converted, kept as float32 so that
// one path serves both sample types; converted to the output type at the end.
class Converter final : public AudioConverter {
 public:
  // Takes over the resampler, which the destructor deletes.
  Converter(const AudioFormat& from, const AudioFormat& to, soxr_t resampler)
      : from_(from), to_(to), resampler_(resampler) {}
  ~Converter() override {
    if (resampler_ != nullptr)
      soxr_delete(resampler_);
  }
  // A copy would delete the same soxr handle a second time.
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;

  ConverterOutputStatus convert(PcmBuffer& output, std::optional<Error>& error,
                                const ConverterInputBlock& input) override;

 private:
  bool take(const PcmBuffer& buffer, std::optional<Error>& error);
  bool drain(PcmBuffer& output, std::optional<Error>& error);
  void store(PcmBuffer& output, const float* samples, size_t frames);

  AudioFormat from_;
  AudioFormat to_;
  soxr_t resampler_;  // null when the rates are equal
  // Interleaved frames at the input rate, waiting to be copied or resampled.
  std::vector<float> pending_;
  // Scratch space for soxr, kept as a member so that its allocation is reused between calls.
  std::vector<float> resampled_;
  bool endOfInput_ = false;
  // Set once soxr has given out everything it held back after the end of input.
  bool flushed_ = false;
};

bool Converter::take(const PcmBuffer& buffer, std::optional<Error>& error) {
  if (!(buffer.format() == from_)) {
    error = inputFormatMismatch();
    return false;
  }
  const size_t samples = size_t{buffer.frameLength()} * from_.channels;
  try {
    // Both sample types end up as float here, so drain and the resampler deal with one type only.
    if (const int16_t* ints = buffer.int16ChannelData())
      std::transform(ints, ints + samples, std::back_inserter(pending_), toFloat);
    else if (const float* floats = buffer.float32ChannelData())
      pending_.insert(pending_.end(), floats, floats + samples);
  } catch (const std::bad_alloc&) {
    error = Error{"TavrinAudio", 2, "out of memory for pending input"};
    return false;
  }
  return true;
}

// Converts to the output's type while appending. The caller limits frames to the free space; drain
// does so through space.
void Converter::store(PcmBuffer& output, const float* samples, size_t frames) {
  const size_t start = size_t{output.frameLength()} * to_.channels;
  const size_t count = frames * to_.channels;
  if (float* floats = output.float32ChannelData())
    std::copy(samples, samples + count, floats + start);
  else if (int16_t* ints = output.int16ChannelData())
    std::transform(samples, samples + count, ints + start, toInt16);
  output.setFrameLength(output.frameLength() + static_cast<uint32_t>(frames));
}

// Moves as much pending input into output as fits.
bool Converter::drain(PcmBuffer& output, std::optional<Error>& error) {
  // makeAudioConverter requires equal channel counts, so this also divides the pending input into
  // whole frames.
  const size_t channels = to_.channels;
  const size_t space = output.frameCapacity() - output.frameLength();
  if (space == 0)
    return true;
  const size_t pendingFrames = pending_.size() / channels;
  if (resampler_ == nullptr) {
    const size_t frames = std::min(space, pendingFrames);
    store(output, pending_.data(), frames);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(frames * channels));
    return true;
  }
  // Without this, a call with nothing pending would pass null to soxr and end the stream while
  // more input may still come.
  if (pendingFrames == 0 && (!endOfInput_ || flushed_))
    return true;
  try {
    // Sized to the free space, so soxr cannot produce more than the output can take.
    resampled_.resize(space * channels);
  } catch (const std::bad_alloc&) {
    error = Error{"TavrinAudio", 2, "out of memory for resampled output"};
    return false;
  }
  size_t used = 0;
  size_t produced = 0;
  // A null input tells the resampler that no more input follows.
  const bool flushing = pendingFrames == 0;
  // soxr may use only part of the input and, because its filter delays the signal, may produce
  // nothing at first. used and produced count frames, not samples.
  soxr_error_t failure = soxr_process(resampler_, flushing ? nullptr : pending_.data(),
                                      pendingFrames, &used, resampled_.data(), space, &produced);
  if (failure != nullptr) {
    error = Error{"soxr", 3, failure};
    return false;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(used * channels));
  store(output, resampled_.data(), produced);
  // Fewer frames than asked for means soxr is empty. With room for 480, a result of 120 ends the
  // flush, while a full 480 leaves it open and the next drain asks again.
  if (flushing && produced < space)
    flushed_ = true;
  return true;
}

ConverterOutputStatus Converter::convert(PcmBuffer& output, std::optional<Error>& error,
                                         const ConverterInputBlock& input) {
  if (!(output.format() == to_)) {
    error = outputFormatMismatch();
    return ConverterOutputStatus::error;
  }
  output.setFrameLength(0);
  for (;;) {
    if (!drain(output, error))
      return ConverterOutputStatus::error;
    if (output.frameLength() == output.frameCapacity())
      return ConverterOutputStatus::haveData;
    if (endOfInput_) {
      // After the end of input, drain first works off pending_, then flushes soxr with null input.
      // Only when both are done is the stream over; until then the loop goes round again.
      if (pending_.empty() && (resampler_ == nullptr || flushed_))
        return ConverterOutputStatus::endOfStream;
      continue;
    }
    // Counted in output frames. From 48000 to 16000 Hz, 160 frames need about 480 of input, so the
    // block may be asked several times in one call.
    const uint32_t wanted = output.frameCapacity() - output.frameLength();
    ConverterInputStatus status = ConverterInputStatus::noDataNow;
    const PcmBuffer* buffer = input(wanted, status);
    if (status == ConverterInputStatus::endOfStream) {
      endOfInput_ = true;
      continue;
    }
    if (status == ConverterInputStatus::noDataNow || buffer == nullptr)
      return ConverterOutputStatus::inputRanDry;
    if (!take(*buffer, error))
      return ConverterOutputStatus::error;
  }
}

}  // namespace

std::unique_ptr<AudioConverter> makeAudioConverter(const AudioFormat& from, const AudioFormat& to) {
  if (!usableFormat(from) || !usableFormat(to) || from.channels != to.channels)
    return nullptr;
  // Equal formats skip the float path, so their samples stay bit for bit the same.
  if (from == to) {
    try {
      return std::make_unique<CopyConverter>(from);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
  }
  soxr_t resampler = nullptr;
  // Formats that differ only in sample type leave the resampler null, and drain then just moves
  // the samples across.
  if (from.sampleRate != to.sampleRate) {
    soxr_error_t failure = nullptr;
    // Interleaved float32 on both sides matches pending_ and resampled_, whatever the sample types
    // of from and to.
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    resampler = soxr_create(from.sampleRate, to.sampleRate, from.channels, &failure, &io, &quality,
                            nullptr);
    if (failure != nullptr || resampler == nullptr)
      return nullptr;
  }
  try {
    return std::make_unique<Converter>(from, to, resampler);
  } catch (const std::bad_alloc&) {
    // No Converter exists to own the resampler when its allocation fails, so it is deleted here.
    soxr_delete(resampler);
    return nullptr;
  }
}

}  // namespace tavrin::platform
