// The fuzz targets' property checks over chosen inputs, and proof that the
// checks reject what they are there to catch.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "intake_properties.hpp"
#include "output_properties.hpp"

namespace tavrin::fuzz {
namespace {

using platform::AudioFormat;
using platform::SampleType;

// ---- output ----

struct Utf8Case {
  const char* name;
  std::string bytes;
  bool valid;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name instead of
// its raw bytes.
void PrintTo(const Utf8Case& c, std::ostream* os) {
  *os << c.name;
}

class Utf8Model : public testing::TestWithParam<Utf8Case> {};

// Compares the checks' own UTF-8 validator with answers fixed by hand, since the output checks
// below are worth no more than that model.
TEST_P(Utf8Model, SortsWellFormedFromMalformed) {
  EXPECT_EQ(validUtf8(GetParam().bytes), GetParam().valid);
}

// The rows come mostly in pairs on either side of a limit. C1 BF would spell U+007F in two bytes
// and E0 9F BF would spell U+07FF in three, both overlong; ED A0 80 is the surrogate U+D800; F4 90
// 80 80 would be U+110000, one past the last code point.
INSTANTIATE_TEST_SUITE_P(Fuzz, Utf8Model,
                         testing::Values(Utf8Case{"Empty", "", true},
                                         Utf8Case{"Ascii", "a\x01\x7f", true},
                                         Utf8Case{"SmallestTwoByte", "\xc2\x80", true},
                                         Utf8Case{"OverlongTwoByte", "\xc1\xbf", false},
                                         Utf8Case{"SmallestThreeByte", "\xe0\xa0\x80", true},
                                         Utf8Case{"OverlongThreeByte", "\xe0\x9f\xbf", false},
                                         Utf8Case{"BelowSurrogates", "\xed\x9f\xbf", true},
                                         Utf8Case{"Surrogate", "\xed\xa0\x80", false},
                                         Utf8Case{"SmallestFourByte", "\xf0\x90\x80\x80", true},
                                         Utf8Case{"OverlongFourByte", "\xf0\x8f\xbf\xbf", false},
                                         Utf8Case{"LargestCodePoint", "\xf4\x8f\xbf\xbf", true},
                                         Utf8Case{"BeyondUnicode", "\xf4\x90\x80\x80", false},
                                         Utf8Case{"LeadF5", "\xf5\x80\x80\x80", false},
                                         Utf8Case{"Truncated", "a\xe2\x82", false},
                                         Utf8Case{"ContinuationMissing", "\xe2\x28\xa1", false},
                                         Utf8Case{"LoneContinuation", "\x80", false}),
                         [](const auto& test) { return std::string(test.param.name); });

struct OutputCaseRow {
  const char* name;
  OutputCase c;
};

void PrintTo(const OutputCaseRow& c, std::ostream* os) {
  *os << c.name;
}

class OutputProperties : public testing::TestWithParam<OutputCaseRow> {};

// checkOutput answers with a description of the problem, so the empty string means that every
// property held.
TEST_P(OutputProperties, HoldForSerializeAndEmit) {
  EXPECT_EQ(checkOutput(GetParam().c), "");
}

// The length is given because the text holds a zero byte at index 11, where a plain literal would
// end. The 16 bytes mix characters JSON must escape (quote, backslash, controls) with 0x7f and the
// slash, which it lets stand.
const std::string kEscapes("q\"b\\n\nr\rt\tz\0e\x1f\x7f/", 16);

// Rows with malformed UTF-8, such as a lone FF or a cut-off E2 82, also expect an empty answer:
// such text is an input whose handling is judged, not a failure in itself.
INSTANTIATE_TEST_SUITE_P(
    Fuzz, OutputProperties,
    testing::Values(
        OutputCaseRow{"InterimEscapes", {OutputKind::interim, {kEscapes}}},
        OutputCaseRow{"FinalEmpty", {OutputKind::final, {""}}},
        OutputCaseRow{"FinalNonAscii",
                      {OutputKind::final, {"gr\xc3\xbc\xc3\x9f \xf0\x9f\x98\x80"}}},
        OutputCaseRow{"FinalInvalid", {OutputKind::final, {"ok\xff"}}},
        OutputCaseRow{"Stopped", {OutputKind::stopped, {}}},
        OutputCaseRow{"ErrorEscapes", {OutputKind::error, {kEscapes}}},
        OutputCaseRow{"ErrorSurrogate", {OutputKind::error, {"x\xed\xa0\x80"}}},
        OutputCaseRow{"ProbeTrue", {OutputKind::probe, {}, 1}},
        OutputCaseRow{"ProbeFalse", {OutputKind::probe, {}, 0}},
        OutputCaseRow{"Authorization", {OutputKind::authorization, {"not-determined"}}},
        OutputCaseRow{"AuthorizationTruncated", {OutputKind::authorization, {"\xe2\x82"}}},
        OutputCaseRow{"AnyNoMembers", {OutputKind::any, {}}},
        OutputCaseRow{"AnyDuplicateKeyLastCounts", {OutputKind::any, {"k", "1", "k", "2"}}},
        OutputCaseRow{"AnyInvalidValueReplaced", {OutputKind::any, {"k", "\xa9", "k", "ok"}}},
        OutputCaseRow{"AnyValidValueReplacedByInvalid",
                      {OutputKind::any, {"k", "ok", "k", "\xa9"}}},
        OutputCaseRow{"AnyBooleans", {OutputKind::any, {"a", "", "b", "x", "c", "s"}, 0b011}},
        OutputCaseRow{"AnyInvalidKey", {OutputKind::any, {"a\xfe", "v"}}},
        OutputCaseRow{"AnyEscapedKey", {OutputKind::any, {kEscapes, "v"}}},
        OutputCaseRow{"AnyInvalidValueBesideBoolean",
                      {OutputKind::any, {"a", "", "b", "\xc0"}, 1}}),
    [](const auto& test) { return std::string(test.param.name); });

// An object paired with bytes that are not its right output.
struct WrittenCase {
  const char* name;
  OutputObject object;
  std::string written;
};

void PrintTo(const WrittenCase& c, std::ostream* os) {
  *os << c.name;
}

class WrongOutput : public testing::TestWithParam<WrittenCase> {};

// The reverse of the test above: the check must complain. Any complaint passes, so a row doesn't
// prove which rule caught it.
TEST_P(WrongOutput, IsRejected) {
  EXPECT_NE(checkWritten(GetParam().object, GetParam().written), "");
}

const OutputObject kStopped{{"type", std::string("stopped")}};
// The tab has to appear escaped in the output; the RawTab row writes the byte itself, which JSON
// forbids inside a string.
const OutputObject kTabbed{{"text", std::string("a\tb")}};

// The right line for kStopped is {"type":"stopped"} and one line feed, and its rows each depart
// from that in a single way. The last row pairs an object holding the byte FF, which no UTF-8 text
// contains, with an empty object as output.
INSTANTIATE_TEST_SUITE_P(
    Fuzz, WrongOutput,
    testing::Values(WrittenCase{"Nothing", kStopped, ""},
                    WrittenCase{"NoLineEnd", kStopped, R"({"type":"stopped"})"},
                    WrittenCase{"TwoLineEnds", kStopped, "{\"type\":\"stopped\"}\n\n"},
                    WrittenCase{"CarriageReturn", kStopped, "{\"type\":\"stopped\"}\r\n"},
                    WrittenCase{"NotCompact", kStopped, "{\"type\": \"stopped\"}\n"},
                    WrittenCase{"ByteOrderMark", kStopped, "\xef\xbb\xbf{\"type\":\"stopped\"}\n"},
                    WrittenCase{"ExtraKey", kStopped, "{\"type\":\"stopped\",\"x\":\"y\"}\n"},
                    WrittenCase{"WrongValue", kStopped, "{\"type\":\"stop\"}\n"},
                    WrittenCase{"BooleanForString", kStopped, "{\"type\":true}\n"},
                    WrittenCase{"NotJson", kStopped, "{\"type\":\"stopped\"\n"},
                    WrittenCase{"RawTab", kTabbed, "{\"text\":\"a\tb\"}\n"},
                    WrittenCase{"UnserialisableWritten", {{"text", std::string("\xff")}}, "{}\n"}),
    [](const auto& test) { return std::string(test.param.name); });

// ---- audio intake ----

const AudioFormat kCopy{SampleType::int16, 16000, 1, true};
// The rate equals the input's 16000, so each float must be exactly sample / 32768. The formats
// below have other rates and are held to a resampler's bounds instead.
const AudioFormat kFloat{SampleType::float32, 16000, 1, true};
const AudioFormat kDown{SampleType::int16, 8000, 1, true};
const AudioFormat kUp{SampleType::int16, 48000, 1, true};
const AudioFormat kFloatUp{SampleType::float32, 44100, 1, true};
const AudioFormat kFloatLow{SampleType::float32, 1000, 1, true};

// Bytes whose every sample pair differs from its neighbours, so that a
// lost, repeated or moved sample shows.
std::string pattern(size_t bytes) {
  // The factor 37 is odd, so the bytes run through all 256 values before repeating, and i / 256
  // shifts each following block: byte 0 is 0, byte 256 is 1. Chunks from different places
  // therefore don't look alike.
  std::string out(bytes, '\0');
  for (size_t i = 0; i < bytes; ++i)
    out[i] = static_cast<char>((i * 37 + i / 256) & 0xff);
  return out;
}

// A tone, so that a resampler has something to carry over between chunks.
std::string tone(size_t bytes) {
  std::string out(bytes, '\0');
  // Stops before an odd last byte, which stays zero: tone(16001) holds 8000 samples and one spare
  // byte.
  for (size_t i = 0; i + 1 < bytes; i += 2) {
    // i moves by two per sample, so the phase moves by 0.1 radian, about 63 samples to a cycle.
    // The peak of 12000 fits in 16 bits.
    const auto sample = static_cast<int16_t>(12000 * std::sin(static_cast<double>(i) / 20));
    // Low byte first, as the intake reads it. Going through uint16_t keeps the sign out of the
    // shift: -2 becomes FFFE and is stored as FE, FF.
    out[i] = static_cast<char>(static_cast<uint16_t>(sample) & 0xff);
    out[i + 1] = static_cast<char>(static_cast<uint16_t>(sample) >> 8);
  }
  return out;
}

struct IntakeRow {
  const char* name;
  IntakeCase c;
};

void PrintTo(const IntakeRow& c, std::ostream* os) {
  *os << c.name;
}

class IntakeProperties : public testing::TestWithParam<IntakeRow> {};

// Runs a whole session for each row, with pipe, threads and redirected descriptors, and expects no
// problem to be reported.
TEST_P(IntakeProperties, HoldThroughPumpAndConverter) {
  EXPECT_EQ(checkIntake(GetParam().c), "");
}

// The sizes sit around the 3200-byte chunk: 3201 bytes still owe one item because the lone byte is
// no sample, while 3202 owe two. In PiecesAcrossChunks the writes end at 1, 8 and 3207, so the
// third crosses a chunk boundary. FloatExtremes holds -32768, 32767 and 0, that is -1.0, just
// under 1.0 and 0. Explicit lengths keep the zero bytes that would otherwise end the literals.
INSTANTIATE_TEST_SUITE_P(
    Fuzz, IntakeProperties,
    testing::Values(
        IntakeRow{"NoAudio", {kCopy, {}, false, ""}},
        IntakeRow{"OneByteDropped", {kCopy, {}, false, "\x01"}},
        IntakeRow{"SampleOne", {kCopy, {}, false, std::string("\x01\x00", 2)}},
        IntakeRow{"SampleMinusOne", {kCopy, {}, false, "\xff\xff"}},
        IntakeRow{"OddLastByte", {kCopy, {}, false, pattern(1001)}},
        IntakeRow{"FullChunk", {kCopy, {}, false, pattern(3200)}},
        IntakeRow{"FullChunkAndOneByte", {kCopy, {}, false, pattern(3201)}},
        IntakeRow{"FullChunkAndOneSample", {kCopy, {}, false, pattern(3202)}},
        IntakeRow{"ByteAtATime", {kCopy, {1}, false, pattern(3300)}},
        IntakeRow{"PiecesAcrossChunks", {kCopy, {1, 7, 3199, 4096}, false, pattern(7401)}},
        IntakeRow{"NonBlocking", {kCopy, {1000, 3}, true, pattern(9000)}},
        IntakeRow{"FloatExact", {kFloat, {513}, false, pattern(8001)}},
        IntakeRow{"FloatExtremes", {kFloat, {}, false, std::string("\x00\x80\xff\x7f\x00\x00", 6)}},
        IntakeRow{"Downsampled", {kDown, {2000}, false, tone(16001)}},
        IntakeRow{"Upsampled", {kUp, {333}, true, tone(12800)}},
        IntakeRow{"UpsampledSilence", {kUp, {}, false, std::string(9600, '\0')}},
        IntakeRow{"FloatUpsampledNoise", {kFloatUp, {77}, false, pattern(19999)}},
        IntakeRow{"FloatToLowestRate", {kFloatLow, {}, false, tone(16000)}}),
    [](const auto& test) { return std::string(test.param.name); });

// Decodes little-endian pairs and drops an odd last byte. The casts to unsigned char matter: a
// negative char would be sign-extended and overwrite the other half of the sample.
std::vector<int16_t> samplesOf(const std::string& bytes) {
  std::vector<int16_t> samples;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2)
    samples.push_back(static_cast<int16_t>(static_cast<uint16_t>(
        static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1]) << 8)));
  return samples;
}

// One mono item in the copy format, so the frame count equals the number of samples.
Delivered copied(const std::vector<int16_t>& samples) {
  return {kCopy, static_cast<uint32_t>(samples.size()), samples, {}};
}

// Two chunks of a 4803-byte input, as the copy path owes them.
std::vector<Delivered> rightCopy() {
  // 4803 bytes make 2401 samples and a spare byte: 1600 samples in the first chunk, 801 in the
  // second.
  const std::vector<int16_t> all = samplesOf(pattern(4803));
  return {copied({all.begin(), all.begin() + 1600}), copied({all.begin() + 1600, all.end()})};
}

struct DeliveryCase {
  const char* name;
  IntakeCase c;
  std::vector<Delivered> delivered;
};

void PrintTo(const DeliveryCase& c, std::ostream* os) {
  *os << c.name;
}

class WrongDelivery : public testing::TestWithParam<DeliveryCase> {};

// Hands made-up deliveries straight to the check, with no session running, so that mistakes the
// real pump doesn't make can be tried.
TEST_P(WrongDelivery, IsRejected) {
  EXPECT_NE(checkDeliveries(GetParam().c, GetParam().delivered), "");
}

// Starts from a fresh right answer on every call, so a row contains its own mistake and nothing
// else. The lambdas capture nothing, which lets them convert to the function pointer.
std::vector<Delivered> edited(void (*change)(std::vector<Delivered>&)) {
  std::vector<Delivered> items = rightCopy();
  change(items);
  return items;
}

const IntakeCase kTwoChunks{kCopy, {}, false, pattern(4803)};
// 3200 zero samples in two chunks; at 48000 they last 9600 frames.
const IntakeCase kSilenceUp{kUp, {}, false, std::string(6400, '\0')};
// 16000 samples in ten chunks; at 8000 each chunk is worth 800 frames.
const IntakeCase kLongDown{kDown, {}, false, tone(32000)};

// Every frame gets the same value, silence by default.
Delivered resampled(const AudioFormat& format, uint32_t frames, int16_t value = 0) {
  return {format, frames, std::vector<int16_t>(frames, value), {}};
}

// The control for the rows below: if the unedited copy were refused too, their rejections would
// prove nothing. Those rows run under the prefixed suite name Fuzz/WrongDelivery, apart from this
// test.
TEST(WrongDelivery, RightCopyIsAccepted) {
  EXPECT_EQ(checkDeliveries(kTwoChunks, rightCopy()), "");
}

// The resampled rows are sized to the bounds. 4800 + 4802 frames is 9602, over the 9601 allowed.
// 4000 + 4000 stays within both the length and the delay limits, so the value 3 is what gives it
// away. In the last row 6400 frames arrive for 8000 owed; the gap of 1600 passes the delay of 1536
// only at the tenth item.
INSTANTIATE_TEST_SUITE_P(
    Fuzz, WrongDelivery,
    testing::Values(
        DeliveryCase{"ChunksSwapped", kTwoChunks,
                     edited([](auto& items) { std::swap(items[0], items[1]); })},
        DeliveryCase{"SampleChanged", kTwoChunks,
                     edited([](auto& items) { items[0].ints[5] ^= 1; })},
        DeliveryCase{"ChunkMissing", kTwoChunks, edited([](auto& items) { items.pop_back(); })},
        DeliveryCase{"EmptyItemAdded", kTwoChunks,
                     edited([](auto& items) { items.push_back(copied({})); })},
        DeliveryCase{"WrongFormat", kTwoChunks,
                     edited([](auto& items) { items[1].format = kFloat; })},
        DeliveryCase{"OddByteUsed", kTwoChunks, edited([](auto& items) {
                       // Makes a sample out of the spare byte. The frame count grows with it, so
                       // the item agrees with itself and is wrong only against the input.
                       items[1].ints.push_back(0);
                       items[1].frames++;
                     })},
        DeliveryCase{
            "MoreThanTheInputLasts", kSilenceUp, {resampled(kUp, 4800), resampled(kUp, 4802)}},
        DeliveryCase{
            "SoundOutOfSilence", kSilenceUp, {resampled(kUp, 4000), resampled(kUp, 4000, 3)}},
        DeliveryCase{"ResampledChunkLost",
                     kLongDown,
                     {resampled(kDown, 800), resampled(kDown, 800), resampled(kDown, 800),
                      resampled(kDown, 800), resampled(kDown, 800), resampled(kDown, 800),
                      resampled(kDown, 800), resampled(kDown, 800), resampled(kDown, 0),
                      resampled(kDown, 0)}}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace tavrin::fuzz
