/*
 * Turns a model folder's two JSON files into one checked ModelConfig. loadConfig reads the files
 * and passes their text to parseConfig, which parses each into an object and draws the fields
 * through one Fields reader. That reader remembers the first error and answers later reads with
 * placeholders, so parseConfig reads fields in runs and looks at the error after each run. The
 * order matters: sizes are checked before the head counts divide anything, and the vocabulary size
 * sets the range of token ids.
 */
#include "platform/whisper/config.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include "platform/regular_file.hpp"
#include "platform/whisper/bounded_json.hpp"

namespace tavrin::platform::whisper {

namespace {

using nlohmann::json;

constexpr int kMaxDepth = 16;

// The prefix with the file's name lets errors from either file be told apart. Without the object
// check, a list in generation_config.json would pass as a file that gives no fields, since find on
// a non-object yields end().
std::variant<json, std::string> parseObject(std::string_view text, std::string_view file) {
  auto parsed = parseBoundedJson(text, kMaxDepth);
  if (auto* error = std::get_if<std::string>(&parsed))
    return std::string(file) + ": " + *error;
  json& root = std::get<json>(parsed);
  if (!root.is_object())
    return std::string(file) + ": not a JSON object";
  // root is a reference into parsed, so without the move the whole document would be copied.
  return std::move(root);
}

// Reads fields from generation_config.json where it gives them (what
// generation uses), else from config.json, and names the file and field of
// the first that is wrong.
class Fields {
 public:
  Fields(const json& config, const json& generation) : config_(config), generation_(generation) {}

  const std::string& error() const { return error_; }

  // The value of `name` and the file it came from, or null when neither
  // file gives it (a JSON null counts as not given).
  const json* find(const char* name, bool generationFirst, const char** file) const {
    const json* sources[2] = {&config_, &generation_};
    const char* names[2] = {"config.json", "generation_config.json"};
    for (int i = 0; i < 2; ++i) {
      // With generationFirst the order is 1, 0, otherwise 0, 1. A null in the first file falls
      // through to the second.
      const int which = generationFirst ? 1 - i : i;
      const auto it = sources[which]->find(name);
      if (it != sources[which]->end() && !it->is_null()) {
        *file = names[which];
        return &*it;
      }
    }
    // *file stays untouched here, which is why callers preset it to the name that a "is missing"
    // error should carry.
    return nullptr;
  }

  // The field must be present and in low..high. The 0 returned on failure, or after an earlier
  // one, is only a placeholder: error() has to be checked before the value is used.
  int integer(const char* name, int64_t low, int64_t high, bool generationFirst = false) {
    if (!error_.empty())
      return 0;
    const char* file = "config.json";
    const json* value = find(name, generationFirst, &file);
    if (value == nullptr) {
      fail(file, name, "is missing");
      return 0;
    }
    return checked(file, name, *value, low, high);
  }

  // An absent list is no error and gives an empty one. Repeated ids are kept as they are.
  std::vector<int> integers(const char* name, int64_t low, int64_t high) {
    std::vector<int> values;
    if (!error_.empty())
      return values;
    const char* file = "config.json";
    const json* list = find(name, true, &file);
    if (list == nullptr)
      return values;
    // A list may have as many entries as there are ids in the range: for 0..51863, at most 51864.
    // This bounds the vector before any entry is read.
    if (!list->is_array() || list->size() > static_cast<size_t>(high - low + 1)) {
      fail(file, name, "is not a list of token ids");
      return values;
    }
    for (const json& item : *list) {
      values.push_back(checked(file, name, item, low, high));
      // error_ was empty on entry, so this entry is the one at fault; the part read so far is
      // dropped.
      if (!error_.empty())
        return {};
    }
    return values;
  }

  // A string field that, when given, must have this value: the arithmetic
  // knows no other.
  void expect(const char* name, std::string_view wanted) {
    if (!error_.empty())
      return;
    const char* file = "config.json";
    const json* value = find(name, false, &file);
    // The type is tested first because get_ref throws on a value that is no string.
    if (value != nullptr && (!value->is_string() || value->get_ref<const std::string&>() != wanted))
      fail(file, name, "is " + value->dump() + ", not \"" + std::string(wanted) + "\"");
  }

  // Empty both when the field is absent and when it has the wrong type; only error() tells the two
  // apart.
  std::optional<bool> boolean(const char* name) {
    if (!error_.empty())
      return std::nullopt;
    const char* file = "config.json";
    const json* value = find(name, true, &file);
    if (value == nullptr)
      return std::nullopt;
    if (!value->is_boolean()) {
      fail(file, name, "is not true or false");
      return std::nullopt;
    }
    return value->get<bool>();
  }

  // The first failure wins and later ones are ignored, so the message names the earliest wrong
  // field, as in "config.json: d_model is missing".
  void fail(std::string_view file, std::string_view name, const std::string& what) {
    if (error_.empty())
      error_ = std::string(file) + ": " + std::string(name) + " " + what;
  }

 private:
  // Needs high to be non-negative and within int, as the unsigned comparison and the final cast
  // rely on it. A float such as 50.0 is refused even though its value is whole.
  int checked(const char* file, const char* name, const json& value, int64_t low, int64_t high) {
    const bool integral = value.is_number_integer();  // also true of unsigned numbers
    // The parser stores non-negative integers as unsigned. Comparing those with high before the
    // signed cast matters: 18446744073709551615 would otherwise turn into -1.
    const bool inRange =
        integral &&
        (value.is_number_unsigned() ? value.get<uint64_t>() <= static_cast<uint64_t>(high) &&
                                          static_cast<int64_t>(value.get<uint64_t>()) >= low
                                    : value.get<int64_t>() >= low && value.get<int64_t>() <= high);
    if (!inRange) {
      fail(file, name,
           (integral ? "is " : "holds ") + value.dump() + ", not an integer in " +
               std::to_string(low) + ".." + std::to_string(high));
      return 0;
    }
    return static_cast<int>(value.get<int64_t>());
  }

  // Both references are borrowed from parseConfig's locals, which must outlive the reader.
  const json& config_;
  const json& generation_;
  std::string error_;
};

// Bounds well past the largest Whisper checkpoints, so that a damaged number
// is refused before it sizes an allocation.
constexpr int64_t kMaxMelBins = 512;
constexpr int64_t kMaxModelWidth = 8192;
constexpr int64_t kMaxLayers = 256;
constexpr int64_t kMaxHeads = 256;
constexpr int64_t kMaxFfn = 65536;
constexpr int64_t kMaxVocabulary = 1 << 20;
constexpr int64_t kMaxPositions = 1 << 16;

}  // namespace

std::variant<ModelConfig, std::string> parseConfig(std::string_view config,
                                                   std::string_view generation) {
  auto configRoot = parseObject(config, "config.json");
  if (auto* error = std::get_if<std::string>(&configRoot))
    return std::move(*error);
  // An empty text becomes an empty object, so each lookup falls back to config.json.
  auto generationRoot = generation.empty() ? std::variant<json, std::string>(json::object())
                                           : parseObject(generation, "generation_config.json");
  if (auto* error = std::get_if<std::string>(&generationRoot))
    return std::move(*error);

  Fields fields(std::get<json>(configRoot), std::get<json>(generationRoot));
  fields.expect("model_type", "whisper");
  fields.expect("activation_function", "gelu");
  ModelConfig c;
  c.numMelBins = fields.integer("num_mel_bins", 1, kMaxMelBins);
  c.dModel = fields.integer("d_model", 1, kMaxModelWidth);
  c.encoderLayers = fields.integer("encoder_layers", 1, kMaxLayers);
  c.encoderHeads = fields.integer("encoder_attention_heads", 1, kMaxHeads);
  c.encoderFfn = fields.integer("encoder_ffn_dim", 1, kMaxFfn);
  c.decoderLayers = fields.integer("decoder_layers", 1, kMaxLayers);
  c.decoderHeads = fields.integer("decoder_attention_heads", 1, kMaxHeads);
  c.decoderFfn = fields.integer("decoder_ffn_dim", 1, kMaxFfn);
  c.vocabSize = fields.integer("vocab_size", 1, kMaxVocabulary);
  c.maxSourcePositions = fields.integer("max_source_positions", 1, kMaxPositions);
  c.maxTargetPositions = fields.integer("max_target_positions", 1, kMaxPositions);
  // Must come before the divisions below: a head count that failed is 0, and a remainder by 0 is
  // undefined.
  if (!fields.error().empty())
    return fields.error();
  // A width of 384 with 6 heads leaves no remainder and passes; with 5 heads it leaves 4 and
  // fails.
  if (c.dModel % c.encoderHeads != 0)
    fields.fail("config.json", "encoder_attention_heads",
                "(" + std::to_string(c.encoderHeads) + ") does not divide d_model (" +
                    std::to_string(c.dModel) + ")");
  if (c.dModel % c.decoderHeads != 0)
    fields.fail("config.json", "decoder_attention_heads",
                "(" + std::to_string(c.decoderHeads) + ") does not divide d_model (" +
                    std::to_string(c.dModel) + ")");
  // At least 0, since vocab_size was checked to be 1 or more.
  const int lastToken = c.vocabSize - 1;
  c.decoderStartTokenId = fields.integer("decoder_start_token_id", 0, lastToken, true);
  c.eosTokenId = fields.integer("eos_token_id", 0, lastToken, true);
  c.suppressTokens = fields.integers("suppress_tokens", 0, lastToken);
  c.beginSuppressTokens = fields.integers("begin_suppress_tokens", 0, lastToken);
  // The multilingual vocabulary has one token more (a language more) than
  // the English-only one's 51864.
  c.multilingual = fields.boolean("is_multilingual").value_or(c.vocabSize >= 51865);
  // Also catches an is_multilingual of the wrong type, for which value_or has just filled in the
  // guess from the vocabulary size.
  if (!fields.error().empty())
    return fields.error();
  return c;
}

std::variant<ModelConfig, std::string> loadConfig(const std::string& folder) {
  const std::string configPath = folder + "/config.json";
  const std::optional<std::string> config = readRegularFile(configPath, kMaxConfigFileBytes);
  if (!config)
    return configPath + ": cannot be read, or is no regular file of at most " +
           std::to_string(kMaxConfigFileBytes) + " bytes";
  const std::string generationPath = folder + "/generation_config.json";
  std::string generation;
  struct stat info {};
  // Only a file that does not exist counts as absent. When stat fails for another reason, the read
  // is still tried, so that the trouble is reported rather than taken for a missing file.
  if (stat(generationPath.c_str(), &info) == 0 || errno != ENOENT) {
    std::optional<std::string> text = readRegularFile(generationPath, kMaxConfigFileBytes);
    if (!text)
      return generationPath + ": cannot be read, or is no regular file of at most " +
             std::to_string(kMaxConfigFileBytes) + " bytes";
    // parseConfig takes empty text to mean there is no such file, so an empty one has to be
    // refused here or it would go unnoticed.
    if (text->empty())
      return generationPath + ": empty";
    generation = std::move(*text);
  }
  auto parsed = parseConfig(*config, generation);
  // The message already starts with the file's name, so adding the folder completes the path.
  if (auto* error = std::get_if<std::string>(&parsed))
    return folder + "/" + *error;
  return parsed;
}

}  // namespace tavrin::platform::whisper
