// The readers of a Whisper model's own files: the safetensors weights, the
// configuration, the binding of the tensors the network uses, and the
// tokenizer. Damaged files are made in memory, as small as shows each
// fault; the real model's files (openai/whisper-tiny.en) check what only
// they can.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "platform/regular_file.hpp"
#include "platform/whisper/config.hpp"
#include "platform/whisper/safetensors.hpp"
#include "platform/whisper/tokenizer.hpp"
#include "platform/whisper/weights.hpp"
#include "whisper_test_model.hpp"
#include "whisper_tokenizer_fixture.hpp"

namespace tavrin::test {
namespace {

using namespace tavrin::platform::whisper;

// Reduces a reader's result to its error text. A result that holds a value gives "", so comparing
// errorOf(result) with "" is the success check, and on failure gtest prints the reader's own
// message. The string is copied, so it outlives a temporary result.
template <typename T>
std::string errorOf(const std::variant<T, std::string>& result) {
  const std::string* error = std::get_if<std::string>(&result);
  return error ? *error : "";
}

// A scratch folder removed with its files.
class Scratch {
 public:
  Scratch() {
    // mkdtemp overwrites the six X's in place, so the pattern has to be a writable array rather
    // than a pointer to a literal.
    char pattern[] = "/tmp/whisper-readers-XXXXXX";
    const char* made = mkdtemp(pattern);
    // On failure mkdtemp returns null and path_ stays empty, which the destructor takes as no
    // folder to remove.
    if (made != nullptr)
      path_ = made;
  }
  // rmdir removes only an empty folder, so the files go first. Anything a test makes in the folder
  // without write(), such as a fifo, must be unlinked by the test itself, or the folder stays
  // behind.
  ~Scratch() {
    // A name written twice is listed twice; the second unlink fails and its result is ignored.
    for (const std::string& file : files_)
      unlink(file.c_str());
    if (!path_.empty())
      rmdir(path_.c_str());
  }
  // Creates the file or replaces its whole content, and returns the full path. The content goes
  // out by length, so NUL bytes inside it are kept.
  std::string write(const std::string& name, std::string_view content) {
    const std::string file = path_ + "/" + name;
    // The stream is a temporary: it is flushed and closed at the end of this statement, so a
    // reader that opens the returned path sees the whole content.
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(content.data(), static_cast<std::streamsize>(content.size()));
    files_.push_back(file);
    return file;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

// A safetensors file: the 8-byte little-endian header length, the header,
// the data.
std::string safetensorsFile(std::string_view header, std::string_view data) {
  std::string file(8, '\0');
  uint64_t length = header.size();
  // Lowest byte first: a header of 300 bytes (0x12c) gives 2c 01 and six zero bytes. The length is
  // taken from the header as passed, so a header cut short in a test still has a length that
  // agrees with it.
  for (int i = 0; i < 8; ++i, length >>= 8)
    file[i] = static_cast<char>(length & 0xff);
  return file + std::string(header) + std::string(data);
}

// ---------------------------------------------------------------- safetensors

struct HeaderCase {
  const char* name;
  std::string header;
  // Size of the data section the header is checked against. It is independent of the offsets in
  // the header, which lets a case place a tensor past the end.
  uint64_t dataBytes;
  const char* error;  // a part of the description; empty when the header is sound
};

// Mostly one departure from a sound header per row. In Sound, 2x3 F32 take 24 bytes, 3 F16 take 6
// and the shape [] is a single BF16 of 2, together 32. An empty tensor at [4,4) lies inside [0,8)
// yet shares no byte with it. 2^32 x 2^32 overflows the element count, while 2^62 elements fit a
// count and overflow only when multiplied by 4 bytes; wrapped to 0, that product would agree with
// the offsets [0,0]. HugeOffsets ends at 2^64-1, where unsigned arithmetic on offsets can wrap.
std::vector<HeaderCase> headerCases() {
  return {
      {"Sound",
       R"({"__metadata__":{"format":"pt"},"a":{"dtype":"F32","shape":[2,3],"data_offsets":[0,24]},"b":{"dtype":"F16","shape":[3],"data_offsets":[24,30]},"c":{"dtype":"BF16","shape":[],"data_offsets":[30,32]}})",
       32, ""},
      {"EmptyTensorsOverlapNothing",
       R"({"a":{"dtype":"F32","shape":[0,5],"data_offsets":[4,4]},"b":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})",
       8, ""},
      {"NotJson", "{\"a\":", 0, "not JSON"},
      {"InvalidUtf8", "{\"\xff\":{}}", 0, "not JSON"},
      {"NotAnObject", "[1,2]", 0, "not a JSON object"},
      {"NestedTooDeep", "{\"a\":{\"dtype\":[[1]]}}", 0, "nested more than 3 deep"},
      {"MetadataNotAnObject", R"({"__metadata__":[]})", 0, "__metadata__ is not an object"},
      {"MetadataValueNotAString", R"({"__metadata__":{"format":1}})", 0,
       "__metadata__ entry \"format\" is not a string"},
      {"TensorNotAnObject", R"({"a":3})", 0, "tensor \"a\" is not an object"},
      {"UnknownField", R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4],"x":1}})", 4,
       "unknown field \"x\""},
      {"MissingField", R"({"a":{"dtype":"F32","shape":[1]}})", 4, "lacks one of"},
      {"UnknownDtype", R"({"a":{"dtype":"I64","shape":[1],"data_offsets":[0,8]}})", 8,
       "dtype \"I64\" is not supported"},
      {"DtypeNotAString", R"({"a":{"dtype":4,"shape":[1],"data_offsets":[0,4]}})", 4,
       "dtype is not a string"},
      {"NegativeDimension", R"({"a":{"dtype":"F32","shape":[-1,4],"data_offsets":[0,0]}})", 0,
       "not a non-negative integer"},
      {"FractionalDimension", R"({"a":{"dtype":"F32","shape":[1.5],"data_offsets":[0,4]}})", 4,
       "not a non-negative integer"},
      {"OverflowingShape",
       R"({"a":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,0]}})", 0,
       "overflows"},
      {"OverflowingBytes",
       R"({"a":{"dtype":"F32","shape":[4611686018427387904],"data_offsets":[0,0]}})", 0,
       "overflows"},
      {"TooManyDimensions",
       R"({"a":{"dtype":"F32","shape":[1,1,1,1,1,1,1,1,1],"data_offsets":[0,4]}})", 4,
       "9 dimensions"},
      {"OffsetsNotAPair", R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0]}})", 4,
       "not a pair"},
      {"NegativeOffset", R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[-4,0]}})", 4,
       "not non-negative integers"},
      {"OffsetsPastTheData", R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", 4,
       "outside the data section of 4 bytes"},
      {"OffsetsReversed", R"({"a":{"dtype":"F32","shape":[0],"data_offsets":[4,0]}})", 4,
       "outside the data section"},
      {"HugeOffsets",
       R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[18446744073709551612,18446744073709551615]}})",
       4, "outside the data section"},
      {"ShapeAndBytesDisagree", R"({"a":{"dtype":"F16","shape":[3],"data_offsets":[0,8]}})", 8,
       "hold 8 bytes, its shape [3] needs 6"},
      {"Overlapping",
       R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"b":{"dtype":"F32","shape":[2],"data_offsets":[4,12]}})",
       12, "\"a\" and \"b\" overlap"},
      {"OneInsideAnother",
       R"({"a":{"dtype":"F32","shape":[4],"data_offsets":[0,16]},"b":{"dtype":"F16","shape":[2],"data_offsets":[4,8]}})",
       16, "overlap"},
      {"NameWithControlBytes",
       "{\"a\\u0000\\n\":{\"dtype\":\"U8\",\"shape\":[1],\"data_offsets\":[0,1]}}", 1,
       "tensor \"a\\u0000\\n\""},
  };
}

// gtest finds this overload by argument-dependent lookup and prints the case name in its messages;
// without it the struct would be dumped as raw bytes.
void PrintTo(const HeaderCase& c, std::ostream* os) {
  *os << c.name;
}

class Header : public testing::TestWithParam<HeaderCase> {};

// Runs parseHeader on a header and a buffer of the stated size, with no file involved. For a sound
// header the views are compared with the buffer; otherwise the message must contain the expected
// part, so its remaining wording may change freely.
TEST_P(Header, IsCheckedBeforeAnyView) {
  const HeaderCase& c = GetParam();
  std::vector<std::byte> data(c.dataBytes);
  const auto parsed = parseHeader(c.header, data.data(), c.dataBytes);
  // An empty expected error marks a header that has to be accepted.
  if (*c.error == '\0') {
    ASSERT_EQ(errorOf(parsed), "");
    for (const TensorView& view : std::get<std::vector<TensorView>>(parsed)) {
      // Offsets count from the start of the data section, not from the start of the file, so a
      // view's pointer is the base plus its offset.
      EXPECT_EQ(view.data, data.data() + view.offset) << view.name;
      EXPECT_LE(view.offset + view.bytes, c.dataBytes) << view.name;
    }
  } else {
    EXPECT_NE(errorOf(parsed).find(c.error), std::string::npos)
        << "wanted \"" << c.error << "\", got \"" << errorOf(parsed) << "\"";
  }
}

// The last argument turns the case name into the test's name. gtest needs these names to be unique
// within the suite and made of letters, digits and underscores, so a new row must keep to that.
INSTANTIATE_TEST_SUITE_P(Whisper, Header, testing::ValuesIn(headerCases()),
                         [](const auto& test) { return std::string(test.param.name); });

// The header names z before a, and a's bytes come first in the data, so the test tells header
// order from name order. Four BF16 fill bytes 0 to 8 and 2x3 F32 fill 8 to 32, which uses the
// whole 32-byte buffer.
TEST(WhisperSafetensors, SoundHeaderGivesEachTensorItsBytes) {
  const std::string header =
      R"({"z":{"dtype":"F32","shape":[2,3],"data_offsets":[8,32]},"a":{"dtype":"BF16","shape":[4],"data_offsets":[0,8]}})";
  std::vector<std::byte> data(32);
  const auto parsed = parseHeader(header, data.data(), data.size());
  ASSERT_EQ(errorOf(parsed), "");
  const auto& views = std::get<std::vector<TensorView>>(parsed);
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0].name, "a");  // sorted by name
  EXPECT_EQ(views[0].dtype, DType::bf16);
  EXPECT_EQ(views[0].bytes, 8u);
  EXPECT_EQ(views[1].name, "z");
  EXPECT_EQ(views[1].shape, (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(views[1].data, data.data() + 8);
  EXPECT_EQ(views[1].bytes, 24u);
}

// Checks the two limits on a header's size: the number of tensors and the number of bytes.
TEST(WhisperSafetensors, TooManyTensorsAreRefused) {
  std::string header = "{";
  // The loop includes kMaxTensors itself, so it makes one tensor more than allowed. Each has the
  // shape [0] and no bytes, so the data section can be empty and its pointer null, and the count
  // is all there is to refuse.
  for (size_t i = 0; i <= kMaxTensors; ++i)
    header += (i ? ",\"" : "\"") + std::to_string(i) +
              "\":{\"dtype\":\"F32\",\"shape\":[0],\"data_offsets\":[0,0]}";
  header += "}";
  EXPECT_NE(errorOf(parseHeader(header, nullptr, 0)).find("more than 4096"), std::string::npos);
  // Blank text of one byte over the limit. The message has to be about the size, so the length
  // must be checked before the text is parsed: parsing blanks would end in a JSON error instead.
  EXPECT_NE(
      errorOf(parseHeader(std::string(kMaxHeaderBytes + 1, ' '), nullptr, 0)).find("more than"),
      std::string::npos);
}

struct FileCase {
  const char* name;
  std::string content;
  // Part of the message expected after the path. Unlike in HeaderCase, no row leaves it empty:
  // these files must all be refused.
  const char* error;
};

// Builds files whose outer layout is damaged, mostly by altering a sound one of 8 length bytes, 54
// header bytes and 8 data bytes. Cutting the last byte leaves the header whole but only 7 data
// bytes for a tensor that claims 8. HeaderTruncated differs: its length field is right, and it is
// the JSON that stops early.
std::vector<FileCase> fileCases() {
  const std::string sound = safetensorsFile(
      R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})", std::string(8, '\1'));
  // Byte 7 is the highest of the little-endian length, so 0x7f there makes the length larger than
  // 2^62, far over the limit on headers.
  std::string hugeLength = sound;
  hugeLength[7] = '\x7f';
  // The length becomes one more than the bytes that follow it: 62 follow, so the field says 63.
  // This is small enough to pass the size limit and fit in the lowest byte, which leaves the end
  // of the file as the rule that is broken.
  std::string pastTheFile = sound;
  pastTheFile[0] = static_cast<char>(sound.size() - 8 + 1);
  return {
      {"Empty", "", "shorter than the 8-byte header length"},
      {"ShorterThanTheLength", "abc", "shorter than the 8-byte header length"},
      {"HeaderLengthHuge", hugeLength, "is more than"},
      {"HeaderLengthPastTheFile", pastTheFile, "runs past the end"},
      {"DataTruncated", sound.substr(0, sound.size() - 1), "outside the data section of 7 bytes"},
      {"HeaderTruncated", safetensorsFile("{\"a\":{\"dtype\"", ""), "not JSON"},
  };
}

void PrintTo(const FileCase& c, std::ostream* os) {
  *os << c.name;
}

class DamagedFile : public testing::TestWithParam<FileCase> {};

// Writes the damaged bytes to a real file and opens it, since the path in the message comes from
// open and not from the header parser.
TEST_P(DamagedFile, IsAnErrorNamingTheFile) {
  Scratch scratch;
  const std::string path = scratch.write("model.safetensors", GetParam().content);
  const std::string error = errorOf(SafeTensors::open(path));
  // rfind with position 0 can match only at the start, so this asks that the message begins with
  // the path.
  EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << error;
  EXPECT_NE(error.find(GetParam().error), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(Whisper, DamagedFile, testing::ValuesIn(fileCases()),
                         [](const auto& test) { return std::string(test.param.name); });

// Covers a path that is absent, a folder and a fifo. The fifo has no writer, and a plain blocking
// open for reading would wait for one, so a change to how open treats such paths can show up here
// as a test that hangs.
TEST(WhisperSafetensors, OpenRefusesWhatIsNoRegularFile) {
  Scratch scratch;
  EXPECT_NE(errorOf(SafeTensors::open(scratch.path() + "/absent")).find("No such file"),
            std::string::npos);
  EXPECT_NE(errorOf(SafeTensors::open(scratch.path())).find("not a regular file"),
            std::string::npos);
  const std::string fifo = scratch.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_NE(errorOf(SafeTensors::open(fifo)).find("not a regular file"), std::string::npos);
  // Scratch knows only the files it wrote, so the fifo is removed by hand; otherwise rmdir would
  // find the folder not empty.
  unlink(fifo.c_str());
}

TEST(WhisperSafetensors, OpenMapsTheFileAndKeepsNoDescriptor) {
  Scratch scratch;
  // The data holds 1.0f as the bytes 00 00 80 3f, then the half 1.0 as 00 3c. The explicit length
  // 6 is needed because the literal starts with NUL bytes, at which a plain conversion to a string
  // would stop.
  const std::string path = scratch.write(
      "model.safetensors",
      safetensorsFile(
          R"({"b":{"dtype":"F16","shape":[1],"data_offsets":[4,6]},"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})",
          std::string("\x00\x00\x80\x3f\x00\x3c", 6)));
  // POSIX open returns the lowest free descriptor. While `before` is held, the next one is before
  // + 1 if SafeTensors::open has closed its own; one left open would push `after` higher. Both
  // probes stay open until the second is taken, and the comparison relies on no other thread
  // opening files meanwhile.
  const int before = open("/dev/null", O_RDONLY | O_CLOEXEC);
  auto opened = SafeTensors::open(path);
  const int after = open("/dev/null", O_RDONLY | O_CLOEXEC);
  close(before);
  close(after);
  EXPECT_EQ(after, before + 1);
  ASSERT_EQ(errorOf(opened), "");
  const auto& file = *std::get<std::unique_ptr<SafeTensors>>(opened);
  const TensorView* a = file.find("a");
  ASSERT_NE(a, nullptr);
  float value = 0;
  // Copied out rather than read through a float pointer, because the header here is not padded and
  // nothing promises that the data starts on a float boundary.
  std::memcpy(&value, a->data, sizeof value);
  EXPECT_EQ(value, 1.0f);
  ASSERT_NE(file.find("b"), nullptr);
  // b's offset is 4, so its view lies 4 bytes after a's in the same mapping, though the header
  // names b first.
  EXPECT_EQ(file.find("b")->data, a->data + 4);
  // An unknown name, and the empty one, give a null pointer rather than an error.
  EXPECT_EQ(file.find("c"), nullptr);
  EXPECT_EQ(file.find(""), nullptr);
}

// --------------------------------------------------------------------- config

const char* const kSmallConfig = R"({
  "model_type": "whisper", "activation_function": "gelu",
  "num_mel_bins": 2, "d_model": 4,
  "encoder_layers": 1, "encoder_attention_heads": 2, "encoder_ffn_dim": 8,
  "decoder_layers": 2, "decoder_attention_heads": 1, "decoder_ffn_dim": 6,
  "vocab_size": 6, "max_source_positions": 3, "max_target_positions": 5,
  "decoder_start_token_id": 4, "eos_token_id": 3,
  "suppress_tokens": [1, 2], "begin_suppress_tokens": [0]
})";

// Gives kSmallConfig with the value of one field replaced. The value is raw JSON, so a string
// needs its own quotes: "\"512\"" makes d_model a string, "null" makes it null. The key is
// searched with its quotes, colon and one space, so kSmallConfig must keep that spacing.
std::string changed(const char* field, const std::string& value) {
  std::string config = kSmallConfig;
  const std::string key = std::string("\"") + field + "\": ";
  const size_t at = config.find(key);
  if (at == std::string::npos)
    return config.substr(0, config.size() - 1) + ", " + key + value + "}";
  const size_t start = at + key.size();
  size_t end = start;
  // A list has commas of its own, so it ends at its bracket: stopping at the first comma would cut
  // [1, 2] after the 1. Other values end before the comma, newline or brace that follows them,
  // which is kept.
  if (config[start] == '[')
    end = config.find(']', start) + 1;
  else
    end = config.find_first_of(",\n}", start);
  return config.substr(0, start) + value + config.substr(end);
}

// The second argument is the text of generation_config.json, and empty text stands for none. The
// encoder's and decoder's layers, heads and widths differ (1 and 2, 2 and 1, 8 and 6), so a reader
// that swaps the two sides is caught.
TEST(WhisperConfig, SmallConfigReadsEveryField) {
  const auto parsed = parseConfig(kSmallConfig, "");
  ASSERT_EQ(errorOf(parsed), "");
  const ModelConfig& c = std::get<ModelConfig>(parsed);
  EXPECT_EQ(c.numMelBins, 2);
  EXPECT_EQ(c.dModel, 4);
  EXPECT_EQ(c.encoderLayers, 1);
  EXPECT_EQ(c.encoderHeads, 2);
  EXPECT_EQ(c.encoderFfn, 8);
  EXPECT_EQ(c.decoderLayers, 2);
  EXPECT_EQ(c.decoderHeads, 1);
  EXPECT_EQ(c.decoderFfn, 6);
  EXPECT_EQ(c.vocabSize, 6);
  EXPECT_EQ(c.maxSourcePositions, 3);
  EXPECT_EQ(c.maxTargetPositions, 5);
  EXPECT_EQ(c.decoderStartTokenId, 4);
  EXPECT_EQ(c.eosTokenId, 3);
  EXPECT_EQ(c.suppressTokens, (std::vector<int>{1, 2}));
  EXPECT_EQ(c.beginSuppressTokens, (std::vector<int>{0}));
  // Neither text has is_multilingual here, and the result is then false.
  EXPECT_FALSE(c.multilingual);
}

// Shows the order of precedence between the two files, field by field. A value in the generation
// text wins, even an empty list, which clears [1, 2]; a field that is absent or null falls back to
// the main configuration.
TEST(WhisperConfig, GenerationConfigGivesTokensWhereItHasThem) {
  const auto parsed = parseConfig(
      kSmallConfig,
      R"({"eos_token_id": 5, "suppress_tokens": [], "is_multilingual": true, "begin_suppress_tokens": null})");
  ASSERT_EQ(errorOf(parsed), "");
  const ModelConfig& c = std::get<ModelConfig>(parsed);
  EXPECT_EQ(c.eosTokenId, 5);
  EXPECT_EQ(c.decoderStartTokenId, 4);
  EXPECT_TRUE(c.suppressTokens.empty());
  EXPECT_EQ(c.beginSuppressTokens, (std::vector<int>{0}));
  EXPECT_TRUE(c.multilingual);
}

struct ConfigCase {
  const char* name;
  // Full text of config.json. When the damage is in the generation text, this is the unchanged
  // kSmallConfig.
  std::string config;
  // Text of generation_config.json; empty when the case is about config.json alone.
  std::string generation;
  const char* error;
};

// Each bad value is set against the sound small configuration. The vocabulary has 6 entries, so
// token ids run from 0 to 5 and 6 is the first one refused; d_model is 4, which 3 heads do not
// divide. The largest unsigned 64-bit number has to be reported as written, not as the -1 it would
// become in a signed type. For several rows the expected text includes the file name, which tells
// an error in one file from the same field in the other.
std::vector<ConfigCase> configCases() {
  return {
      {"NotJson", "{", "", "config.json: not JSON"},
      {"NotAnObject", "[]", "", "config.json: not a JSON object"},
      {"GenerationNotJson", kSmallConfig, "{,}", "generation_config.json: not JSON"},
      {"Missing", changed("d_model", "null"), "", "config.json: d_model is missing"},
      {"WrongType", changed("d_model", "\"512\""), "", "config.json: d_model holds \"512\""},
      {"Fractional", changed("encoder_layers", "1.5"), "", "config.json: encoder_layers holds 1.5"},
      {"Boolean", changed("decoder_layers", "true"), "", "decoder_layers holds true"},
      {"Zero", changed("num_mel_bins", "0"), "", "num_mel_bins is 0, not an integer in 1..512"},
      {"Negative", changed("encoder_ffn_dim", "-8"), "", "encoder_ffn_dim is -8"},
      {"Huge", changed("vocab_size", "18446744073709551615"), "",
       "vocab_size is 18446744073709551615"},
      {"TooWide", changed("d_model", "100000"), "", "d_model is 100000, not an integer in 1..8192"},
      {"HeadsNotDividing", changed("encoder_attention_heads", "3"), "",
       "encoder_attention_heads (3) does not divide d_model (4)"},
      {"DecoderHeadsNotDividing", changed("decoder_attention_heads", "3"), "",
       "decoder_attention_heads (3) does not divide d_model (4)"},
      {"StartPastTheVocabulary", changed("decoder_start_token_id", "6"), "",
       "decoder_start_token_id is 6, not an integer in 0..5"},
      {"GenerationEosPastTheVocabulary", kSmallConfig, R"({"eos_token_id": 99})",
       "generation_config.json: eos_token_id is 99"},
      {"SuppressedPastTheVocabulary", changed("suppress_tokens", "[1, 6]"), "",
       "suppress_tokens is 6"},
      {"SuppressedNotAList", changed("suppress_tokens", "3"), "", "suppress_tokens is not a list"},
      {"OtherModel", changed("model_type", "\"bert\""), "", "model_type is \"bert\""},
      {"OtherActivation", changed("activation_function", "\"relu\""), "",
       "activation_function is \"relu\", not \"gelu\""},
      {"MultilingualNotABoolean", kSmallConfig, R"({"is_multilingual": 1})",
       "is_multilingual is not true or false"},
      {"NestedTooDeep", kSmallConfig, std::string(100, '[') + std::string(100, ']'),
       "generation_config.json: nested more than 16 deep"},
  };
}

void PrintTo(const ConfigCase& c, std::ostream* os) {
  *os << c.name;
}

class BadConfig : public testing::TestWithParam<ConfigCase> {};

// Both texts go in as strings, so no folder is needed. A part of the message is enough, but it has
// to name the field or the file.
TEST_P(BadConfig, IsAnErrorNamingTheField) {
  const std::string error = errorOf(parseConfig(GetParam().config, GetParam().generation));
  EXPECT_NE(error.find(GetParam().error), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(Whisper, BadConfig, testing::ValuesIn(configCases()),
                         [](const auto& test) { return std::string(test.param.name); });

// One folder is filled step by step, and loadConfig is called again after each change. The steps
// build on each other: config.json has to stay sound from its first writing on, so that later
// errors come from generation_config.json.
TEST(WhisperConfig, LoadReadsTheFolderAndNamesTheFile) {
  Scratch scratch;
  EXPECT_NE(errorOf(loadConfig(scratch.path())).find("config.json: cannot be read"),
            std::string::npos);
  scratch.write("config.json", kSmallConfig);
  ASSERT_EQ(errorOf(loadConfig(scratch.path())), "");  // generation_config.json is optional
  scratch.write("generation_config.json", R"({"decoder_start_token_id": 1})");
  const auto loaded = loadConfig(scratch.path());
  ASSERT_EQ(errorOf(loaded), "");
  // The generation file says 1 and config.json says 4, so this shows that the optional file was
  // really read.
  EXPECT_EQ(std::get<ModelConfig>(loaded).decoderStartTokenId, 1);
  // An absent generation file is accepted, but one that exists and is empty is an error.
  // parseConfig takes empty text as no file, so loadConfig has to tell the two apart before it
  // parses.
  scratch.write("generation_config.json", "");
  EXPECT_EQ(errorOf(loadConfig(scratch.path())), scratch.path() + "/generation_config.json: empty");
  scratch.write("generation_config.json", R"({"decoder_start_token_id": 7})");
  EXPECT_EQ(errorOf(loadConfig(scratch.path())),
            scratch.path() +
                "/generation_config.json: decoder_start_token_id is 7, not an integer in 0..5");
}

// -------------------------------------------------------------------- weights

struct Tensor {
  std::string name;
  std::vector<int64_t> shape;
};

// Every tensor of a checkpoint of this configuration, as the files name them.
std::vector<Tensor> checkpointTensors(const ModelConfig& c) {
  const int64_t d = c.dModel;
  std::vector<Tensor> tensors = {
      {"model.encoder.conv1.weight", {d, c.numMelBins, 3}},
      {"model.encoder.conv1.bias", {d}},
      {"model.encoder.conv2.weight", {d, d, 3}},
      {"model.encoder.conv2.bias", {d}},
      {"model.encoder.embed_positions.weight", {c.maxSourcePositions, d}},
      {"model.encoder.layer_norm.weight", {d}},
      {"model.encoder.layer_norm.bias", {d}},
      {"model.decoder.embed_tokens.weight", {c.vocabSize, d}},
      {"model.decoder.embed_positions.weight", {c.maxTargetPositions, d}},
      {"model.decoder.layer_norm.weight", {d}},
      {"model.decoder.layer_norm.bias", {d}},
  };
  auto attention = [&](const std::string& prefix) {
    for (const char* part : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
      tensors.push_back({prefix + "." + part + ".weight", {d, d}});
      // The key projection has no bias in these checkpoints, so an attention block has 7 tensors
      // rather than 8. The binding must then leave that bias pointer null.
      if (std::string(part) != "k_proj")
        tensors.push_back({prefix + "." + part + ".bias", {d}});
    }
  };
  auto norm = [&](const std::string& prefix) {
    tensors.push_back({prefix + ".weight", {d}});
    tensors.push_back({prefix + ".bias", {d}});
  };
  // Weights are stored as outputs by inputs: fc1 widens d to ffn and so is {ffn, d}, and fc2
  // narrows it again as {d, ffn}.
  auto feedForward = [&](const std::string& prefix, int64_t ffn) {
    tensors.push_back({prefix + ".fc1.weight", {ffn, d}});
    tensors.push_back({prefix + ".fc1.bias", {ffn}});
    tensors.push_back({prefix + ".fc2.weight", {d, ffn}});
    tensors.push_back({prefix + ".fc2.bias", {d}});
    norm(prefix + ".final_layer_norm");
  };
  for (int i = 0; i < c.encoderLayers; ++i) {
    const std::string prefix = "model.encoder.layers." + std::to_string(i);
    attention(prefix + ".self_attn");
    norm(prefix + ".self_attn_layer_norm");
    feedForward(prefix, c.encoderFfn);
  }
  for (int i = 0; i < c.decoderLayers; ++i) {
    const std::string prefix = "model.decoder.layers." + std::to_string(i);
    attention(prefix + ".self_attn");
    norm(prefix + ".self_attn_layer_norm");
    // A decoder layer has a second attention block with its own norm, over the encoder's output;
    // encoder layers have just the first.
    attention(prefix + ".encoder_attn");
    norm(prefix + ".encoder_attn_layer_norm");
    feedForward(prefix, c.decoderFfn);
  }
  return tensors;
}

// The value element `i` of every tensor of the fixture holds: small
// integers and halves, exact in every dtype.
float fixtureValue(size_t tensor, size_t i) {
  return static_cast<float>(tensor % 7) + 0.5f * static_cast<float>(i % 5);
}

// Makes the 16-bit form of a fixture value, the reverse of what the binding has to do. For 1.5 the
// float bits are 0x3fc00000: bf16 is the upper half, 0x3fc0; for f16 the exponent 127 becomes 15
// and the top fraction bits give 0x200, together 0x3e00. There is no rounding and no handling of
// values outside f16's normal range, so other fixture values must keep to what fits.
uint16_t narrowed(float value, DType dtype) {
  // Exact for the fixture's values: truncation to bf16, and f16 built from
  // the float's fields.
  uint32_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  if (dtype == DType::bf16)
    return static_cast<uint16_t>(bits >> 16);
  // Zero has the exponent field 0, which the change of bias below would wrap to a huge number, so
  // it is answered first.
  if (value == 0)
    return 0;
  // The exponent is stored with a bias of 127 in a float and 15 in a half. The arithmetic is
  // unsigned: for 0.5 the field is 126, the subtraction wraps, and adding 15 brings it back to 14.
  const uint32_t exponent = ((bits >> 23) & 0xff) - 127 + 15;
  return static_cast<uint16_t>(((bits >> 16) & 0x8000) | (exponent << 10) | ((bits >> 13) & 0x3ff));
}

// A safetensors file of `tensors` in `dtype`, its data section starting
// `misalign` bytes past an 8-byte boundary.
std::string checkpoint(const std::vector<Tensor>& tensors, DType dtype, size_t misalign = 0) {
  std::string header = "{";
  std::string data;
  for (size_t t = 0; t < tensors.size(); ++t) {
    // Starts at 1, so that a shape without dimensions would count as one element.
    size_t count = 1;
    for (int64_t dim : tensors[t].shape)
      count *= static_cast<size_t>(dim);
    // Offsets are relative to the data section, so the size of the data so far is the next
    // tensor's start, whatever the header's length turns out to be.
    const size_t begin = data.size();
    for (size_t i = 0; i < count; ++i) {
      const float value = fixtureValue(t, i);
      if (dtype == DType::f32) {
        data.append(reinterpret_cast<const char*>(&value), 4);
      } else {
        const uint16_t narrow = narrowed(value, dtype);
        data.append(reinterpret_cast<const char*>(&narrow), 2);
      }
    }
    std::string shape;
    for (int64_t dim : tensors[t].shape)
      shape += (shape.empty() ? "" : ",") + std::to_string(dim);
    header += (t ? ",\"" : "\"") + tensors[t].name + "\":{\"dtype\":\"" +
              std::string(dtypeName(dtype)) + "\",\"shape\":[" + shape + "],\"data_offsets\":[" +
              std::to_string(begin) + "," + std::to_string(data.size()) + "]}";
  }
  header += "}";
  // The data starts after the 8 length bytes and the header, and JSON allows trailing blanks, so
  // blanks move the start without changing the meaning. A mapping of the file from its beginning
  // starts on a page boundary, so the remainder here is also the remainder in memory. misalign
  // must be below 8, or the loop never ends.
  while ((8 + header.size()) % 8 != misalign)
    header += ' ';
  return safetensorsFile(header, data);
}

// std::get throws if kSmallConfig no longer parses, so an edit that damages it fails the tests
// that use this.
ModelConfig smallConfig() {
  return std::get<ModelConfig>(parseConfig(kSmallConfig, ""));
}

// Takes a checkpoint through the whole path: written, opened, then bound, with an error from
// either stage returned as it is. The name is the same each time, so a second call with the same
// Scratch rewrites the file; do not read Weights from an earlier call after that, as they may
// point into its mapping.
std::variant<Weights, std::string> bindFile(Scratch& scratch, const std::string& content,
                                            const ModelConfig& config) {
  auto opened = SafeTensors::open(scratch.write("model.safetensors", content));
  if (auto* error = std::get_if<std::string>(&opened))
    return *error;
  // The open file is moved into the binding. Callers read the pointers after this function has
  // returned, so the Weights must keep the mapping alive for themselves.
  return bindWeights(std::move(std::get<std::unique_ptr<SafeTensors>>(opened)), config);
}

struct BindCase {
  const char* name;
  DType dtype;
  // Bytes past an 8-byte boundary at which the data section starts, as checkpoint() takes it.
  size_t misalign;
  bool copied;  // bound to float copies rather than the mapping
};

void PrintTo(const BindCase& c, std::ostream* os) {
  *os << c.name;
}

class Binding : public testing::TestWithParam<BindCase> {};

// Binds the same tensors in several formats and compares the floats with fixtureValue. The chosen
// pointers cover the encoder and decoder, first and later layers, weights and biases; each is
// looked up by name to find the index its values depend on.
TEST_P(Binding, GivesEveryTensorItsValues) {
  const BindCase& c = GetParam();
  const ModelConfig config = smallConfig();
  const std::vector<Tensor> tensors = checkpointTensors(config);
  Scratch scratch;
  auto bound = bindFile(scratch, checkpoint(tensors, c.dtype, c.misalign), config);
  ASSERT_EQ(errorOf(bound), "");
  const Weights& w = std::get<Weights>(bound);
  // Aligned f32 can be used straight from the mapping, and then nothing is converted. F32 starting
  // 2 bytes off a boundary cannot be read through a float pointer, and the 16-bit types need
  // widening, so both end up in copies.
  EXPECT_EQ(w.converted.empty(), !c.copied);
  ASSERT_EQ(w.encoder.size(), 1u);
  ASSERT_EQ(w.decoder.size(), 2u);
  // Each pointer against the fixture's values of the tensor of that name.
  const std::vector<std::pair<std::string, const float*>> bindings = {
      {"model.encoder.conv1.weight", w.conv1Weight},
      {"model.encoder.conv2.bias", w.conv2Bias},
      {"model.encoder.embed_positions.weight", w.encoderPositions},
      {"model.encoder.layers.0.self_attn.q_proj.bias", w.encoder[0].attn.q.bias},
      {"model.encoder.layers.0.self_attn.k_proj.weight", w.encoder[0].attn.k.weight},
      {"model.encoder.layers.0.fc2.weight", w.encoder[0].fc2.weight},
      {"model.encoder.layer_norm.bias", w.encoderNorm.bias},
      {"model.decoder.embed_tokens.weight", w.tokenEmbedding},
      {"model.decoder.embed_positions.weight", w.decoderPositions},
      {"model.decoder.layers.1.encoder_attn.out_proj.weight", w.decoder[1].cross.o.weight},
      {"model.decoder.layers.1.encoder_attn_layer_norm.weight", w.decoder[1].crossNorm.weight},
      {"model.decoder.layers.0.final_layer_norm.bias", w.decoder[0].ffnNorm.bias},
      {"model.decoder.layer_norm.weight", w.decoderNorm.weight},
  };
  for (const auto& [name, pointer] : bindings) {
    size_t index = 0;
    // The search has no other end than a match, so a name added to the list above must be one that
    // checkpointTensors makes.
    while (tensors[index].name != name)
      ++index;
    ASSERT_NE(pointer, nullptr) << name;
    // Checked before the values are read, as reading a float through a misaligned pointer is
    // undefined behaviour.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pointer) % alignof(float), 0u) << name;
    size_t count = 1;
    for (int64_t dim : tensors[index].shape)
      count *= static_cast<size_t>(dim);
    for (size_t i = 0; i < count; ++i)
      ASSERT_EQ(pointer[i], fixtureValue(index, i)) << name << " [" << i << "]";
  }
  // The optional pointer is null rather than pointing at zeros, so code that applies the key
  // projection has to test for it.
  EXPECT_EQ(w.encoder[0].attn.k.bias, nullptr);
  // fc1's shape is {6, 4}: the first dimension is the output width, the second the input width.
  EXPECT_EQ(w.decoder[1].fc1.out, 6);
  EXPECT_EQ(w.decoder[1].fc1.in, 4);
  EXPECT_EQ(w.decoder[0].selfNorm.size, 4);
}

INSTANTIATE_TEST_SUITE_P(Whisper, Binding,
                         testing::Values(BindCase{"F32", DType::f32, 0, false},
                                         BindCase{"F32Misaligned", DType::f32, 2, true},
                                         BindCase{"F16", DType::f16, 0, true},
                                         BindCase{"BF16Misaligned", DType::bf16, 1, true}),
                         [](const auto& test) { return std::string(test.param.name); });

TEST(WhisperWeights, HalvesWidenExactly) {
  // The rows take the edges of the format: both zeros, the largest finite half (65504), the
  // smallest normal one (2^-14), the smallest subnormal (2^-24) and 0x83ff, the negative subnormal
  // of largest size. Every half fits in a float exactly, so the comparison allows no tolerance.
  const struct {
    uint16_t half;
    float value;
  } cases[] = {
      {0x0000, 0.0f},           {0x8000, -0.0f},           {0x3c00, 1.0f},
      {0xc000, -2.0f},          {0x7bff, 65504.0f},        {0x0400, 6.103515625e-05f},
      {0x0001, 5.9604645e-08f}, {0x83ff, -6.0975552e-05f}, {0x3555, 0.333251953125f},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(halfToFloat(c.half), c.value) << std::hex << c.half;
    // -0.0 equals 0.0, so the comparison above cannot see a lost sign; signbit can.
    EXPECT_EQ(std::signbit(halfToFloat(c.half)), std::signbit(c.value)) << std::hex << c.half;
  }
  EXPECT_EQ(halfToFloat(0x7c00), std::numeric_limits<float>::infinity());
  EXPECT_EQ(halfToFloat(0xfc00), -std::numeric_limits<float>::infinity());
  // NaN is unequal even to itself, so it needs isnan rather than an equality check.
  EXPECT_TRUE(std::isnan(halfToFloat(0x7e00)));
  EXPECT_EQ(bfloat16ToFloat(0x3f80), 1.0f);
  // A bf16 is the upper half of a float: 0xc0a0 becomes 0xc0a00000, which is -1.25 * 2^2.
  EXPECT_EQ(bfloat16ToFloat(0xc0a0), -5.0f);
}

// Each part changes one thing, in the file or in the configuration, and the error has to name the
// tensor concerned. The bindFile results are temporaries, so each is gone before the same file is
// written again.
TEST(WhisperWeights, FirstWrongTensorIsNamed) {
  const ModelConfig config = smallConfig();
  std::vector<Tensor> tensors = checkpointTensors(config);
  Scratch scratch;

  std::vector<Tensor> missing = tensors;
  // Index 20 is the encoder layer's fc1.weight: 11 tensors come before the layers, then 7 of
  // attention and 2 of its norm. The tensors after it move up one place, which does no harm, as
  // binding goes by name.
  missing.erase(missing.begin() + 20);
  EXPECT_EQ(errorOf(bindFile(scratch, checkpoint(missing, DType::f32), config)),
            "tensor \"" + tensors[20].name + "\" is missing");

  std::vector<Tensor> reshaped = tensors;
  // The shape [2, 2] has the same 4 elements as the [4] it replaces, so the file is sound by
  // itself and only the comparison with the configuration can tell them apart.
  reshaped[1].shape = {2, 2};
  EXPECT_EQ(errorOf(bindFile(scratch, checkpoint(reshaped, DType::f32), config)),
            "tensor \"model.encoder.conv1.bias\" has the shape [2, 2], the configuration "
            "implies [4]");

  // A configuration of more layers than the file holds.
  ModelConfig deeper = config;
  // The file has decoder layers 0 and 1, so the first tensor sought in layer 2 is absent. The
  // check stops at the layer's prefix and does not fix which of its tensors is looked up first.
  deeper.decoderLayers = 3;
  EXPECT_NE(errorOf(bindFile(scratch, checkpoint(tensors, DType::f32), deeper))
                .find("\"model.decoder.layers.2."),
            std::string::npos);
  // A null file is reported as an error and not dereferenced.
  EXPECT_EQ(errorOf(bindWeights(nullptr, config)), "no weights file");
}

// The tiny model's configuration changed to the base model's widths, with
// the tiny weights: the first tensor is of another shape.
TEST(WhisperWeights, ConfigOfAnotherModelIsAnError) {
  WHISPER_TEST_MODEL_OR_SKIP(folder);
  const auto config = loadConfig(folder);
  ASSERT_EQ(errorOf(config), "");
  auto opened = SafeTensors::open(folder + "/model.safetensors");
  ASSERT_EQ(errorOf(opened), "");
  // The file is shared because it is bound several times below; a unique pointer would be gone
  // after the first binding.
  std::shared_ptr<SafeTensors> file = std::move(std::get<std::unique_ptr<SafeTensors>>(opened));

  const auto bound = bindWeights(file, std::get<ModelConfig>(config));
  ASSERT_EQ(errorOf(bound), "");
  EXPECT_TRUE(std::get<Weights>(bound).converted.empty());  // the hub's files are aligned f32

  ModelConfig other = std::get<ModelConfig>(config);
  // Picks whichever of the two widths the loaded configuration does not have, so the shapes are
  // sure to differ. The width is the first dimension of conv1.weight.
  other.dModel = other.dModel == 512 ? 384 : 512;
  EXPECT_NE(errorOf(bindWeights(file, other)).find("\"model.encoder.conv1.weight\" has the shape"),
            std::string::npos);
  // Starts again from the loaded configuration. With the changed width still in place,
  // conv1.weight would be reported before the vocabulary was reached.
  other = std::get<ModelConfig>(config);
  other.vocabSize += 1;
  EXPECT_NE(errorOf(bindWeights(file, other)).find("\"model.decoder.embed_tokens.weight\""),
            std::string::npos);
}

// ------------------------------------------------------------------ tokenizer

Tokenizer fixtureTokenizer(bool listTimestamps = false) {
  const TokenizerFiles files = tokenizerFixture(listTimestamps);
  auto parsed = Tokenizer::parse(files.vocab, files.merges, files.added);
  if (auto* error = std::get_if<std::string>(&parsed))
    ADD_FAILURE() << *error;
  return std::get<Tokenizer>(std::move(parsed));
}

struct SplitCase {
  std::string text;
  std::vector<std::string> words;
};

// Whitespace is the subtle part. Of a run before a word, the last character is held back, and
// joins the word only if it is a plain space: "a  b" gives " " and " b", while "a\n\nb" gives two
// separate newlines. A run at the end of the text stays whole. In "!!'s" the apostrophe already
// belongs to the run of punctuation, so no contraction is seen. Letters and digits are judged by
// Unicode, not ASCII, and bytes that are not UTF-8 group like punctuation.
TEST(WhisperTokenizer, TextSplitsIntoWordsAsGpt2Does) {
  const SplitCase cases[] = {
      {"", {}},
      {" ", {" "}},
      {"Hello, world!", {"Hello", ",", " world", "!"}},
      {"don't we'll they're I've I'm he'd she's",
       {"don", "'t", " we", "'ll", " they", "'re", " I", "'ve", " I", "'m", " he", "'d", " she",
        "'s"}},
      {"I'LL 'sup", {"I", "'", "LL", " '", "sup"}},  // contractions are lower case only
      {"!!'s", {"!!'", "s"}},
      {"a  b", {"a", " ", " b"}},
      {"a\n\nb", {"a", "\n", "\n", "b"}},
      {"a\n\n", {"a", "\n\n"}},
      {"end  ", {"end", "  "}},
      {"x \n y", {"x", " \n", " y"}},
      {"\t\tx", {"\t", "\t", "x"}},
      {"3.14 42x", {"3", ".", "14", " 42", "x"}},
      {"std::vector<int> v{1, 2};",
       {"std", "::", "vector", "<", "int", ">", " v", "{", "1", ",", " 2", "};"}},
      {"if (x != nullptr) {", {"if", " (", "x", " !=", " nullptr", ")", " {"}},
      {"caf\u00e9 na\u00efve \u0416\u0443\u043a",
       {"caf\u00e9", " na\u00efve", " \u0416\u0443\u043a"}},
      {"\u65e5\u672c\u8a9e\u3067\u3059", {"\u65e5\u672c\u8a9e\u3067\u3059"}},
      {"\u0661\u0662\u0663 x\u00b2", {"\u0661\u0662\u0663", " x", "\u00b2"}},
      {"\u20ac5 \U0001F600!", {"\u20ac", "5", " \U0001F600!"}},
      {"\u00a0x \u3000y", {"\u00a0", "x", " ", "\u3000", "y"}},
      {"\xff\xfe"
       "ab\xc3",
       {"\xff\xfe", "ab", "\xc3"}},
      {"\xe2\x82"
       "a",
       {"\xe2\x82", "a"}},  // a cut sequence is two other bytes
  };
  for (const SplitCase& c : cases) {
    // The words are views, not copies, so the text must outlive them; here it belongs to the case
    // table.
    const std::vector<std::string_view> words = splitWords(c.text);
    EXPECT_EQ(std::vector<std::string>(words.begin(), words.end()), c.words) << c.text;
  }
}

// Texts whose bytes must come back whole from encode then decode.
const char* const kRoundTrips[] = {
    "",
    "hello world",
    "  leading and trailing spaces  ",
    "a\n\nb\n",
    "tabs\tand\r\nCRLF\r\n",
    "std::vector<int> v{1, 2}; // comment",
    "if (x != nullptr) { return x->y; }",
    "def f(*args, **kwargs): return {'a': [1, 2.5e-3]}",
    "don't I'll we've 'quoted' \"double\"",
    "\u00dcn\u00efc\u00f6d\u00e9 \u2013 \u6f22\u5b57 \U0001F600 \u0661\u0662\u0663",
    "\xff\xfe not UTF-8 \xc3",
    "<|endoftext|> <|0.00|> as plain text",
    "aaaaaaa aaa the world",
    "12345678901234567890",
};

// Covers code, line endings, several scripts, invalid UTF-8 and text that looks like special
// tokens. Encoding must lose no byte, spaces included.
TEST(WhisperTokenizer, EncodeThenDecodeGivesTheTextBack) {
  const Tokenizer fixture = fixtureTokenizer();
  for (const char* text : kRoundTrips) {
    const std::vector<int> tokens = fixture.encode(text);
    EXPECT_EQ(fixture.decode(tokens), text);
    // Text such as "<|endoftext|>" has to be spelled out in ordinary tokens, so that transcript
    // text can never act as a control token. Decoding leaves special tokens out, so one produced
    // here would also break the comparison above.
    for (int id : tokens)
      EXPECT_LT(id, fixture.firstSpecial()) << text;
  }
}

// In the fixture a single byte's id is the byte's own value, and merged tokens start above 255, so
// expected ids can be written as characters. Merging stays inside a word and depends on the space
// before it: " the" becomes the single 258, while "the" stops at 't' and 257. "aaa" merges its
// leftmost pair first and leaves one 'a'; "don't" is split first, so only "'t" merges.
TEST(WhisperTokenizer, PairsMergeByRank) {
  const Tokenizer t = fixtureTokenizer();
  const struct {
    const char* text;
    std::vector<int> ids;
  } cases[] = {
      {" the", {258}},     {" world", {265}},    {" at", {260, 't'}},
      {" aa", {260, 'a'}},  // "Ġ a" ranks before "a a"
      {"aaa", {267, 'a'}}, {"aaaa", {267, 267}}, {"don't", {'d', 'o', 'n', 266}},
      {"the", {'t', 257}}, {"\n", {'\n'}},       {"\xff", {0xff}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(t.encode(c.text), c.ids) << c.text;
  EXPECT_EQ(t.tokenBytes(265), " world");
  EXPECT_EQ(t.tokenBytes(0xff), "\xff");
  // A special token, a negative id and an id past the end all give empty bytes, which lets decode
  // run over model output without sorting the ids first.
  EXPECT_EQ(t.tokenBytes(268), "");  // <|endoftext|>
  EXPECT_EQ(t.tokenBytes(-1), "");
  EXPECT_EQ(t.tokenBytes(t.size()), "");
  // Of the seven ids only 258 and 265 are ordinary. The start and end tokens, the timestamp 277
  // and the two ids outside the vocabulary add nothing.
  EXPECT_EQ(t.decode({269, 258, 268, 277, 265, -5, 1 << 30}), " the world");
}

// Timestamps run from 0.00 to 30.00 in steps of 0.02, which is 1500 steps and 1501 tokens,
// directly after <|notimestamps|>. So 0.02 is 277 + 1 and 30.02 does not exist. The ids have to be
// the same whether the file lists them or the tokenizer supplies them.
TEST(WhisperTokenizer, TimestampsFollowNoTimestampsWhetherListedOrNot) {
  for (bool listed : {false, true}) {
    const Tokenizer t = fixtureTokenizer(listed);
    EXPECT_EQ(t.firstSpecial(), 268);
    EXPECT_EQ(t.special("<|endoftext|>"), 268);
    EXPECT_EQ(t.special("<|startoftranscript|>"), 269);
    EXPECT_EQ(t.special("<|notimestamps|>"), 276);
    EXPECT_EQ(t.timestampBegin(), 277);
    EXPECT_EQ(t.special("<|0.00|>"), 277);
    EXPECT_EQ(t.special("<|0.02|>"), 278);
    EXPECT_EQ(t.special("<|30.00|>"), 277 + 1500);
    EXPECT_EQ(t.special("<|30.02|>"), std::nullopt);
    // "the" is ordinary text, and special() answers for special tokens alone.
    EXPECT_EQ(t.special("the"), std::nullopt);
    EXPECT_EQ(t.size(), 277 + 1501);
  }
  // Without <|notimestamps|> there are none.
  TokenizerFiles files = tokenizerFixture();
  // With no added tokens just the 268 ordinary ones and <|endoftext|>, which is in the vocabulary
  // itself, are left. That makes 269, with -1 as the mark for no timestamps.
  files.added = "{}";
  const auto parsed = Tokenizer::parse(files.vocab, files.merges, files.added);
  ASSERT_EQ(errorOf(parsed), "");
  EXPECT_EQ(std::get<Tokenizer>(parsed).timestampBegin(), -1);
  EXPECT_EQ(std::get<Tokenizer>(parsed).size(), 269);
}

struct TokenizerCase {
  const char* name;
  TokenizerFiles files;
  // Part of the expected message; empty when the files are unusual but have to be accepted.
  const char* error;
};

std::vector<TokenizerCase> tokenizerCases() {
  const TokenizerFiles good = tokenizerFixture();
  // Replaces the first occurrence of `from` in the vocabulary. `from` must occur there, spelled
  // exactly as the fixture spells it, or replace throws because find gave npos.
  auto vocab = [&](const std::string& from, const std::string& to) {
    TokenizerFiles files = good;
    const size_t at = files.vocab.find(from);
    files.vocab.replace(at, from.size(), to);
    return files;
  };
  // The other two files are replaced whole rather than edited.
  auto merges = [&](const std::string& text) {
    TokenizerFiles files = good;
    files.merges = text;
    return files;
  };
  auto added = [&](const std::string& text) {
    TokenizerFiles files = good;
    files.added = text;
    return files;
  };
  // <|0.02|> and <|19.98|> trade places.
  TokenizerFiles misplacedTimestamp = tokenizerFixture(true);
  // The replacements depend on their order, as the third looks for the 0 that the first put in. At
  // the end <|0.02|> has 1276 and <|19.98|>, the 999th step, has 278. Each id is still given once,
  // so the place of the timestamps is the one rule broken.
  for (const auto& [from, to] :
       {std::pair<std::string, std::string>{"\"<|0.02|>\": 278", "\"<|0.02|>\": 0"},
        {"\"<|19.98|>\": 1276", "\"<|19.98|>\": 278"},
        {"\"<|0.02|>\": 0", "\"<|0.02|>\": 1276"}})
    misplacedTimestamp.added.replace(misplacedTimestamp.added.find(from), from.size(), to);
  // The multilingual vocabulary holds an empty token before <|endoftext|>.
  TokenizerFiles emptyToken = good;
  // 19 is the length of the entry being replaced, from its opening quote through 268. The empty
  // token takes that id and <|endoftext|> moves to 269.
  emptyToken.vocab.replace(emptyToken.vocab.find("\"<|endoftext|>\":268"), 19,
                           "\"\":268,\"<|endoftext|>\":269");
  // The fixture's added tokens use 269 for <|startoftranscript|>, which would now clash, so they
  // are dropped.
  emptyToken.added = "{}";
  // An added token in a hole of the vocabulary's ids.
  TokenizerFiles specialAmongOrdinary = good;
  // 7 is the length of the entry for "!" with its comma. The special token then fills id 33, so
  // there is neither a gap nor a duplicate, and what remains to refuse is a special id below
  // <|endoftext|>.
  specialAmongOrdinary.vocab.erase(specialAmongOrdinary.vocab.find("\"!\":33,"), 7);
  specialAmongOrdinary.added = R"({"<|x|>": 33, "<|startoftranscript|>": 269})";
  return {
      {"EmptyToken", emptyToken, ""},
      {"SpecialAmongOrdinary", specialAmongOrdinary, "\"<|x|>\" has an id before"},
      {"VocabNotJson", vocab("{", "["), "vocab.json: is not a JSON object"},
      {"VocabCut", vocab("\"<|endoftext|>\":268}", "\"<|endoftext|>\":2"), "vocab.json: not JSON"},
      {"MergesEmpty", merges(""), ""},  // bytes only
      {"IdNegative", vocab("\"!\":33", "\"!\":-1"), "token \"!\" has the id -1"},
      {"IdFractional", vocab("\"!\":33", "\"!\":33.0"), "token id 33.0 is not an integer"},
      {"IdString", vocab("\"!\":33", "\"!\":\"33\""), "a token id is a string"},
      {"IdList", vocab("\"!\":33", "\"!\":[33]"), "a token id is a list"},
      {"IdHuge", vocab("\"!\":33", "\"!\":18446744073709551615"), "has the id -1"},
      {"IdPastTheTokens", vocab("\"!\":33", "\"!\":100000"), "past the 277 tokens"},
      {"IdTwice", vocab("\"!\":33", "\"!\":34"), "is given twice"},
      {"TextTwice", vocab("\"!\":33", "\"\\\"\":33"), "is given twice"},
      {"NotByteLevel", vocab("\"!\":33", "\"\u4e00\":33"),
       "token \"\\u4e00\" is not byte-level text"},
      {"NoEndOfText", vocab("<|endoftext|>", "endoftext"), "no token is <|endoftext|>"},
      {"ByteMissing", vocab("\"!\":33", "\"!!\":33"), "no token stands for the byte 0x21"},
      {"OrdinaryAfterEndOfText",
       vocab("\"aa\":267,\"<|endoftext|>\":268", "\"<|endoftext|>\":267,\"aa\":268"),
       "vocab.json: the ordinary token \"aa\" follows <|endoftext|>"},
      {"AddedAnyText", added(R"({"<|startoftranscript|>": 269, "zz": 270})"), ""},
      {"MergeOneToken", merges("#version: 0.2\nĠt\n"), "merges.txt line 2: not two tokens"},
      {"MergeThreeTokens", merges("h e e\n"), "merges.txt line 1: not two tokens"},
      {"MergeUnknownPart", merges("h e\nq zz\n"), "line 2: \"zz\" is no ordinary token"},
      {"MergeUnknownResult", merges("h e\nx y\n"), "line 2: \"xy\" is no ordinary token"},
      {"AddedNotObject", added("[]"), "added_tokens.json: is not a JSON object"},
      {"AddedNested", added(R"({"a": {"b": 1}})"), "added_tokens.json: a token id is an object"},
      {"AddedTakesAnOrdinaryId", added(R"({"<|x|>": 33})"), "is given twice"},
      {"AddedLeavesAGap", added(R"({"<|endoftext|>": 268, "<|x|>": 270})"),
       "no token has the id 269"},
      {"TimestampMisplaced", misplacedTimestamp, "<|0.02|> is not the id 278"},
  };
}

void PrintTo(const TokenizerCase& c, std::ostream* os) {
  *os << c.name;
}

class DamagedTokenizer : public testing::TestWithParam<TokenizerCase> {};

// Parses the three texts directly, without a folder. The same test also holds the rows that must
// be accepted, where any message at all is a failure.
TEST_P(DamagedTokenizer, IsAnErrorNamingTheFile) {
  const TokenizerCase& c = GetParam();
  const std::string error = errorOf(Tokenizer::parse(c.files.vocab, c.files.merges, c.files.added));
  if (*c.error == '\0')
    EXPECT_EQ(error, "");
  else
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(Whisper, DamagedTokenizer, testing::ValuesIn(tokenizerCases()),
                         [](const auto& test) { return std::string(test.param.name); });

// The folder is filled step by step, so the order matters: a file is named in the error only while
// those read before it are sound. Unlike generation_config.json, added_tokens.json is required.
TEST(WhisperTokenizer, LoadNeedsEveryFileWholeAndRegular) {
  Scratch scratch;
  const TokenizerFiles files = tokenizerFixture();
  EXPECT_NE(errorOf(Tokenizer::load(scratch.path())).find("/vocab.json: cannot be read"),
            std::string::npos);
  scratch.write("vocab.json", files.vocab);
  scratch.write("merges.txt", files.merges);
  EXPECT_NE(errorOf(Tokenizer::load(scratch.path())).find("/added_tokens.json: cannot be read"),
            std::string::npos);
  scratch.write("added_tokens.json", files.added);
  ASSERT_EQ(errorOf(Tokenizer::load(scratch.path())), "");

  const std::string merges = scratch.path() + "/merges.txt";
  // Extends the file to one byte over the limit without writing the bytes; the added part reads as
  // zeros. The size has to be what refuses it.
  ASSERT_EQ(truncate(merges.c_str(), static_cast<off_t>(kMaxTokenizerFileBytes) + 1), 0);
  EXPECT_NE(errorOf(Tokenizer::load(scratch.path())).find("/merges.txt: cannot be read"),
            std::string::npos);
  // mkfifo fails if the name exists, so the oversized file is removed first, and the fifo likewise
  // before merges.txt is written again.
  unlink(merges.c_str());
  ASSERT_EQ(mkfifo(merges.c_str(), 0600), 0);  // no one writes it: refused, not waited on
  EXPECT_NE(errorOf(Tokenizer::load(scratch.path())).find("/merges.txt: cannot be read"),
            std::string::npos);
  unlink(merges.c_str());
  scratch.write("merges.txt", "h e\nh\n");
  // The whole message is compared here, so this fixes the path, the line number and the wording
  // together.
  EXPECT_EQ(errorOf(Tokenizer::load(scratch.path())),
            scratch.path() + "/merges.txt line 2: not two tokens parted by a space");
}

// Ids read from the real vocab.json by hand.
TEST(WhisperTokenizer, RealFilesGiveTheModelsIds) {
  WHISPER_TEST_MODEL_OR_SKIP(folder);
  const auto loaded = Tokenizer::load(folder);
  ASSERT_EQ(errorOf(loaded), "");
  const Tokenizer& t = std::get<Tokenizer>(loaded);
  const struct {
    const char* text;
    std::vector<int> ids;
  } cases[] = {
      {"Hello, world!", {15496, 11, 995, 0}},  // Hello , Ġworld !
      {" don't", {836, 470}},                  // Ġdon 't
      {"a\n\nb", {64, 198, 198, 65}},          // a Ċ Ċ b
      {"a\n\n", {64, 628}},                    // a ĊĊ
      {"  x();", {220, 2124, 9783}},           // Ġ Ġx ();
      {" 42. the", {5433, 13, 262}},           // Ġ42 . Ġthe
  };
  for (const auto& c : cases)
    EXPECT_EQ(t.encode(c.text), c.ids) << c.text;
  // The same texts as with the fixture, but here many more merges apply.
  for (const char* text : kRoundTrips)
    EXPECT_EQ(t.decode(t.encode(text)), text);

  EXPECT_EQ(t.firstSpecial(), 50256);
  EXPECT_EQ(t.special("<|endoftext|>"), 50256);
  EXPECT_EQ(t.special("<|startoftranscript|>"), 50257);
  EXPECT_EQ(t.special("<|en|>"), 50258);
  EXPECT_EQ(t.special("<|transcribe|>"), 50358);
  EXPECT_EQ(t.special("<|startofprev|>"), 50360);
  EXPECT_EQ(t.special("<|nocaptions|>"), 50361);
  EXPECT_EQ(t.special("<|notimestamps|>"), 50362);
  EXPECT_EQ(t.timestampBegin(), 50363);
  EXPECT_EQ(t.special("<|30.00|>"), 50363 + 1500);
  // The last timestamp is 50363 + 1500 = 51863, so the size is one more.
  EXPECT_EQ(t.size(), 51864);  // the configuration's vocab_size
  // Id 0 is the ordinary token "!", so decode must not take zero as padding or as no token. The
  // start token, <|notimestamps|>, the timestamp 50363 and <|endoftext|> leave no text.
  EXPECT_EQ(t.decode({50257, 50362, 15496, 50363, 0, 50256}), "Hello!");
}

}  // namespace
}  // namespace tavrin::test
