// Formats, buffers and the converter between the input format and the
// recogniser's format.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "platform/audio.hpp"
#include "session.hpp"

namespace tavrin::platform {
namespace {

// The fourth field is fixed at true here; the one case that needs it false writes the braces out
// itself.
AudioFormat format(SampleType type, double rate, uint32_t channels = 1) {
  return {type, rate, channels, true};
}

// samples must not be empty: the capacity is its size, PcmBuffer::make answers a request for 0
// frames with null, and the result is used here unchecked.
std::unique_ptr<PcmBuffer> int16Buffer(const std::vector<int16_t>& samples, double rate = 16000) {
  auto buffer =
      PcmBuffer::make(format(SampleType::int16, rate), static_cast<uint32_t>(samples.size()));
  std::copy(samples.begin(), samples.end(), buffer->int16ChannelData());
  buffer->setFrameLength(static_cast<uint32_t>(samples.size()));
  return buffer;
}

// Offers one buffer, then reports that nothing more is there for now.
ConverterOutputStatus convertOnce(AudioConverter& converter, PcmBuffer& output,
                                  const PcmBuffer* input, std::optional<Error>& error) {
  // Captured by reference, so the callback remembers it over repeated pulls within one convert
  // call, while the next convertOnce starts afresh.
  bool given = false;
  return converter.convert(output, error,
                           [&](uint32_t, ConverterInputStatus& status) -> const PcmBuffer* {
                             // A null input goes straight to noDataNow, which lets a test fetch
                             // what the converter still holds from an earlier call.
                             if (given || input == nullptr) {
                               status = ConverterInputStatus::noDataNow;
                               return nullptr;
                             }
                             // Set before the buffer is handed over; otherwise each further pull
                             // would offer the same samples again.
                             given = true;
                             status = ConverterInputStatus::haveData;
                             return input;
                           });
}

struct CapacityCase {
  uint32_t frames;
  double inputRate;
  double outputRate;
  std::optional<uint32_t> capacity;
};

// googletest finds this by argument-dependent lookup and shows it for a failing case in place of
// raw bytes.
void PrintTo(const CapacityCase& c, std::ostream* os) {
  *os << c.frames << " frames " << c.inputRate << " Hz to " << c.outputRate << " Hz";
}

class Capacity : public testing::TestWithParam<CapacityCase> {};

TEST_P(Capacity, IsScaledFramesPlusHeadroom) {
  const CapacityCase& c = GetParam();
  EXPECT_EQ(conversionCapacity(c.frames, c.inputRate, c.outputRate), c.capacity);
}

// The expected value is frames * outputRate / inputRate plus 1024. 1600 frames from 16000 to 44100
// Hz give 4410 + 1024 = 5434; a single frame to 22050 Hz scales to 1.378 and counts as 1, giving
// 1025. The last two cases have no answer: 1600 * 1e12 is far beyond 32 bits, and an input rate of
// 0 leaves no finite ratio.
INSTANTIATE_TEST_SUITE_P(
    Audio, Capacity,
    testing::Values(CapacityCase{1600, 16000, 16000, 2624}, CapacityCase{500, 16000, 16000, 1524},
                    CapacityCase{1600, 16000, 8000, 1824}, CapacityCase{1600, 16000, 44100, 5434},
                    CapacityCase{1, 16000, 22050, 1025}, CapacityCase{1600, 1, 1e12, std::nullopt},
                    CapacityCase{1600, 0, 16000, std::nullopt}));

// A refusal is a null pointer, not an exception: for zero frames, for a zero rate, for a format
// whose last field is false, and for a size of nearly 8 GiB (UINT32_MAX frames of two bytes).
TEST(Audio, BufferRefusesUnusableRequests) {
  EXPECT_EQ(PcmBuffer::make(format(SampleType::int16, 16000), 0), nullptr);
  EXPECT_EQ(PcmBuffer::make(format(SampleType::int16, 0), 10), nullptr);
  EXPECT_EQ(PcmBuffer::make({SampleType::int16, 16000, 1, false}, 10), nullptr);
  EXPECT_EQ(PcmBuffer::make(format(SampleType::int16, 16000), UINT32_MAX), nullptr);
  auto buffer = PcmBuffer::make(format(SampleType::float32, 16000), 10);
  ASSERT_NE(buffer, nullptr);
  // The channel accessors are typed: a float32 buffer yields null for int16 instead of
  // reinterpreting its memory.
  EXPECT_EQ(buffer->int16ChannelData(), nullptr);
  // One more than the capacity of 10 is cut back to 10, so the frame length cannot point past the
  // storage.
  buffer->setFrameLength(11);
  EXPECT_EQ(buffer->frameLength(), 10U);
}

TEST(Audio, IdentityCopiesEverySampleExactly) {
  const AudioFormat pcm = format(SampleType::int16, 16000);
  auto converter = makeAudioConverter(pcm, pcm);
  ASSERT_NE(converter, nullptr);
  // Both ends of the int16 range are included, since a detour through another scale would show
  // there first.
  const std::vector<int16_t> samples{0, 1, -1, 32767, -32768, 12345, -23456};
  auto input = int16Buffer(samples);
  auto output = PcmBuffer::make(pcm, 1024 + 7);
  std::optional<Error> error;
  // The seven frames leave room in the output, so the converter pulls again, hears noDataNow and
  // reports inputRanDry. That is the normal end of a chunk, not a failure.
  EXPECT_EQ(convertOnce(*converter, *output, input.get(), error),
            ConverterOutputStatus::inputRanDry);
  EXPECT_FALSE(error);
  ASSERT_EQ(output->frameLength(), samples.size());
  EXPECT_EQ(std::vector<int16_t>(output->int16ChannelData(), output->int16ChannelData() + 7),
            samples);
}

// Five frames meet room for three. The first call fills the output with 1, 2, 3 and returns
// haveData; the second offers no input and still delivers 4 and 5, so frames already taken from
// the caller are not lost.
TEST(Audio, SmallOutputKeepsTheRestForTheNextCall) {
  const AudioFormat pcm = format(SampleType::int16, 16000);
  auto converter = makeAudioConverter(pcm, pcm);
  auto input = int16Buffer({1, 2, 3, 4, 5});
  auto output = PcmBuffer::make(pcm, 3);
  std::optional<Error> error;
  EXPECT_EQ(convertOnce(*converter, *output, input.get(), error), ConverterOutputStatus::haveData);
  EXPECT_EQ(output->frameLength(), 3U);
  EXPECT_EQ(convertOnce(*converter, *output, nullptr, error), ConverterOutputStatus::inputRanDry);
  ASSERT_EQ(output->frameLength(), 2U);
  EXPECT_EQ(output->int16ChannelData()[0], 4);
  EXPECT_EQ(output->int16ChannelData()[1], 5);
}

TEST(Audio, SampleTypesConvertAtEqualRates) {
  auto toFloat =
      makeAudioConverter(format(SampleType::int16, 16000), format(SampleType::float32, 16000));
  // The scale is 32768: 16384 becomes 0.5 and -32768 becomes exactly -1.
  auto input = int16Buffer({16384, -32768, 0});
  auto floats = PcmBuffer::make(format(SampleType::float32, 16000), 16);
  std::optional<Error> error;
  convertOnce(*toFloat, *floats, input.get(), error);
  ASSERT_EQ(floats->frameLength(), 3U);
  EXPECT_FLOAT_EQ(floats->float32ChannelData()[0], 0.5F);
  EXPECT_FLOAT_EQ(floats->float32ChannelData()[1], -1.0F);

  auto toInt =
      makeAudioConverter(format(SampleType::float32, 16000), format(SampleType::int16, 16000));
  auto loud = PcmBuffer::make(format(SampleType::float32, 16000), 4);
  // Two values beyond full scale, one within it (0.25 * 32768 = 8192) and NAN. Casting NAN to an
  // integer is undefined in C++, so the test pins it to a definite result, the lower limit.
  const float values[] = {2.0F, -3.0F, 0.25F, NAN};
  std::copy(values, values + 4, loud->float32ChannelData());
  loud->setFrameLength(4);
  auto ints = PcmBuffer::make(format(SampleType::int16, 16000), 16);
  convertOnce(*toInt, *ints, loud.get(), error);
  ASSERT_EQ(ints->frameLength(), 4U);
  EXPECT_EQ(ints->int16ChannelData()[0], 32767);  // clipped, not wrapped
  EXPECT_EQ(ints->int16ChannelData()[1], -32768);
  EXPECT_EQ(ints->int16ChannelData()[2], 8192);
  EXPECT_EQ(ints->int16ChannelData()[3], -32768);
}

// A tone resampled chunk by chunk keeps its frequency and its length: the
// resampler's state carries over from one call to the next.
TEST(Audio, ResamplingKeepsStateBetweenChunks) {
  const AudioFormat in = format(SampleType::int16, 8000);
  const AudioFormat out = format(SampleType::int16, 16000);
  auto converter = makeAudioConverter(in, out);
  ASSERT_NE(converter, nullptr);
  constexpr int kChunks = 50, kFrames = 160;  // one second in 20 ms chunks
  std::vector<int16_t> produced;
  for (int chunk = 0; chunk < kChunks; ++chunk) {
    std::vector<int16_t> samples(kFrames);
    for (int i = 0; i < kFrames; ++i) {
      // Time runs on across chunks, so the input is one unbroken sine; restarting it at each chunk
      // would add jumps and disturb the count of crossings.
      const double t = (chunk * kFrames + i) / 8000.0;
      samples[i] = static_cast<int16_t>(10000 * std::sin(2 * std::numbers::pi * 440 * t));
    }
    auto input = int16Buffer(samples, 8000);
    // Each chunk gets a new output of 320 + 1024 frames, but the converter stays the same, as it
    // carries the state under test.
    auto output = PcmBuffer::make(out, *conversionCapacity(kFrames, 8000, 16000));
    std::optional<Error> error;
    ASSERT_NE(convertOnce(*converter, *output, input.get(), error), ConverterOutputStatus::error);
    produced.insert(produced.end(), output->int16ChannelData(),
                    output->int16ChannelData() + output->frameLength());
  }
  // Everything but the resampler's delay (well under 100 ms) has come out.
  EXPECT_GT(produced.size(), 14400U);
  // 50 chunks of 160 frames are 8000 frames, which double to 16000 at most; the lower bound of
  // 14400 allows 1600 frames, or 100 ms, to be held back.
  EXPECT_LE(produced.size(), 16000U);
  // 440 Hz crosses zero 880 times a second; count in the settled part.
  int crossings = 0;
  // Skips the first 125 ms, where the resampler settles. The loop compares size - 2001
  // neighbouring pairs, hence the same number in seconds below: 16000 samples would give 13999
  // pairs, 0.875 s and about 770 crossings.
  for (size_t i = 2000; i + 1 < produced.size(); ++i)
    crossings += (produced[i] < 0) != (produced[i + 1] < 0);
  const double seconds = (produced.size() - 2001) / 16000.0;
  EXPECT_NEAR(crossings / seconds, 880, 20);
  int16_t peak = 0;
  // A wrong gain, or bumps where chunks meet, would move the peak away from the 10000 of the
  // input.
  for (size_t i = 2000; i < produced.size(); ++i)
    peak = std::max<int16_t>(peak, static_cast<int16_t>(std::abs(produced[i])));
  EXPECT_NEAR(peak, 10000, 300);
}

// Answering endOfStream instead of noDataNow makes the converter give out the tail it would
// otherwise keep for the next chunk. 4800 frames at 48000 Hz are 100 ms, so about 1600 come out at
// 16000 Hz, and the output of 4000 has room for them all in one call.
TEST(Audio, EndOfStreamFlushesTheResampler) {
  const AudioFormat in = format(SampleType::float32, 48000);
  const AudioFormat out = format(SampleType::float32, 16000);
  auto converter = makeAudioConverter(in, out);
  auto input = PcmBuffer::make(in, 4800);
  std::fill_n(input->float32ChannelData(), 4800, 0.5F);
  input->setFrameLength(4800);
  auto output = PcmBuffer::make(out, 4000);
  std::optional<Error> error;
  bool given = false;
  const ConverterOutputStatus status = converter->convert(
      *output, error, [&](uint32_t, ConverterInputStatus& s) -> const PcmBuffer* {
        s = given ? ConverterInputStatus::endOfStream : ConverterInputStatus::haveData;
        // Keeps the old value, because given is set before the return needs to know whether this
        // is the first pull.
        const bool first = !given;
        given = true;
        return first ? input.get() : nullptr;
      });
  EXPECT_EQ(status, ConverterOutputStatus::endOfStream);
  EXPECT_NEAR(output->frameLength(), 1600, 2);
}

// Only the rate differs, 8000 against 16000, so a check of the sample type alone would let this
// buffer through.
TEST(Audio, MismatchedInputIsAnErrorWithADescription) {
  auto converter =
      makeAudioConverter(format(SampleType::int16, 16000), format(SampleType::int16, 16000));
  auto wrong = int16Buffer({1, 2}, 8000);
  auto output = PcmBuffer::make(format(SampleType::int16, 16000), 8);
  std::optional<Error> error;
  EXPECT_EQ(convertOnce(*converter, *output, wrong.get(), error), ConverterOutputStatus::error);
  ASSERT_TRUE(error);
  EXPECT_FALSE(error->description.empty());
}

// Two channels are not mixed down to one, and a zero rate is refused; both show as a null
// converter.
TEST(Audio, NoConverterForUnusableFormats) {
  EXPECT_EQ(
      makeAudioConverter(format(SampleType::int16, 16000, 2), format(SampleType::int16, 16000)),
      nullptr);
  EXPECT_EQ(makeAudioConverter(format(SampleType::int16, 0), format(SampleType::int16, 16000)),
            nullptr);
}

// 2624 is what conversionCapacity gives for 1600 frames at equal rates. Shrinking drops the unused
// 1024 and must keep the samples already written.
TEST(Audio, ShrinkGivesBackTheHeadroom) {
  auto buffer = PcmBuffer::make(format(SampleType::int16, 16000), 2624);
  buffer->int16ChannelData()[0] = 7;
  buffer->setFrameLength(1600);
  ASSERT_TRUE(buffer->shrinkToFrameLength());
  EXPECT_EQ(buffer->frameCapacity(), 1600U);
  EXPECT_EQ(buffer->int16ChannelData()[0], 7);
}

}  // namespace
}  // namespace tavrin::platform
