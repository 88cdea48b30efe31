#include "platform/pocketsphinx_speech.hpp"

#include <pocketsphinx.h>
#include <sphinxbase/ckd_alloc.h>
#include <sphinxbase/err.h>
#include <sphinxbase/logmath.h>
#include <sphinxbase/ngram_model.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <future>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/package_record.hpp"
#include "platform/regular_file.hpp"
#include "platform/transcript_format.hpp"

namespace tavrin::platform {

namespace {

constexpr const char* kDomain = "TavrinPocketSphinx";
constexpr const char* kModelPackage = "pocketsphinx-en-us";
constexpr const char* kOwnPackage = "tavrin-dictate";

struct ModelPaths {
  // Debian's model of US English.
  std::string acoustic;
  std::string language;
  // The model of coding dictation, made by the build from model/: the
  // stock dictionary with the vocabulary of code, the language model of
  // coding dictation and the written forms of the vocabulary.
  std::string dictionary;
  std::string codeLanguage;
  std::string writtenForms;
};

// The path of the running executable; empty when it cannot be read. Read
// through its /proc link rather than executed through it: a process run
// under valgrind then still finds its own program and not the tool's.
std::string ownExecutable() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof path)
    return {};
  return std::string(path, static_cast<size_t>(length));
}

ModelPaths modelPaths(const std::string& dir, const EngineSettings& settings) {
  const std::string code =
      settings.codeModelDir.empty() ? codeModelDirFor(ownExecutable()) : settings.codeModelDir;
  return {dir + "/en-us", dir + "/en-us.lm.bin", code + "/dictionary.dict", code + "/code.lm.bin",
          code + "/written-forms.tsv"};
}

// The decoder library ends its process (exit), crashes, or reads past the
// end of a file when a file of the acoustic or the language model is
// damaged or cut short. So every file of Debian's model that it reads is
// first compared with Debian's record of what the package installed, and
// only a model whose every byte is as installed reaches the library.
//
// Of the acoustic model the library reads the files it needs and each
// optional one that is there; of the two mixture-weight forms, one must be.
constexpr const char* kRequiredAcousticFiles[] = {"mdef", "means", "variances",
                                                  "transition_matrices", "feat.params"};
constexpr const char* kOptionalAcousticFiles[] = {"sendump", "mixture_weights", "noisedict",
                                                  "feature_transform"};

// Whether `path` is not there at all; a path that cannot be looked at is
// there as far as the check goes, and fails it.
bool absent(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) != 0 && errno == ENOENT;
}

bool nonEmptyRegularFile(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
}

// Debian's model; the model of coding dictation ships with the program, and
// when it is missing the program's package is damaged, not uninstalled. A
// file that is there in any form is installed; the check before the load
// finds one that is not as installed.
bool modelInstalled(const ModelPaths& paths) {
  for (const char* name : kRequiredAcousticFiles) {
    if (absent(paths.acoustic + "/" + name))
      return false;
  }
  return !absent(paths.language);
}

bool acousticModelAsInstalled(const PackageRecord& record, const std::string& dir) {
  for (const char* name : kRequiredAcousticFiles) {
    if (!matchesPackageRecord(record, dir + "/" + name))
      return false;
  }
  bool mixtureWeights = false;
  for (const char* name : kOptionalAcousticFiles) {
    const std::string path = dir + "/" + name;
    if (absent(path))
      continue;
    if (!matchesPackageRecord(record, path))
      return false;
    mixtureWeights |=
        std::strcmp(name, "sendump") == 0 || std::strcmp(name, "mixture_weights") == 0;
  }
  return mixtureWeights;
}

constexpr size_t kFrameSamples = 160;

// The build writes a dictionary of some megabytes.
constexpr size_t kDictionaryMaxBytes = size_t{64} << 20;

// The decoder logs through one process-wide sink; the helper writes nothing
// to standard error, so the sink is closed once, before any decoder exists.
void silenceDecoderLog() {
  static std::once_flag once;
  std::call_once(once, [] { err_set_logfp(nullptr); });
}

struct DecoderFree {
  void operator()(ps_decoder_t* decoder) const { ps_free(decoder); }
};
using Decoder = std::unique_ptr<ps_decoder_t, DecoderFree>;

struct LanguageModelFree {
  void operator()(ngram_model_t* model) const { ngram_model_free(model); }
};
using LanguageModel = std::unique_ptr<ngram_model_t, LanguageModelFree>;

// Log tables. A language model uses the tables it was read with, and holds
// no reference to them: they must outlive it, and the decoder that uses it.
struct LogMathFree {
  void operator()(logmath_t* lmath) const { logmath_free(lmath); }
};
using LogMath = std::unique_ptr<logmath_t, LogMathFree>;

// Which model a load failed on: Debian's, or the program's own.
enum class Failed { nothing, model, codeModel };

struct Loaded {
  LogMath languageTables;  // the tables of the decoder's language model
  Decoder decoder;
  WrittenForms writtenForms;
  Failed failed = Failed::nothing;
};

// Whether the decoder's dictionary holds `word`.
bool inDictionary(ps_decoder_t* decoder, const char* word) {
  char* phones = ps_lookup_word(decoder, word);
  ckd_free(phones);
  return phones != nullptr;
}

// A dictionary cut short loses the vocabulary of code at its end and still
// loads; the language model of coding dictation and the written forms name
// only words that a whole one holds.
bool dictionaryHoldsVocabulary(ps_decoder_t* decoder, ngram_model_t* code,
                               const WrittenForms& forms) {
  const int32 words = static_cast<int32>(ngram_model_get_counts(code)[0]);
  for (int32 id = 0; id < words; ++id) {
    const char* word = ngram_word(code, id);
    if (word != nullptr && word[0] != '<' && !inDictionary(decoder, word))
      return false;
  }
  for (const auto& [word, written] : forms) {
    if (!inDictionary(decoder, word.c_str()))
      return false;
  }
  return true;
}

// The two language models read and mixed. Their log tables are their own,
// made from the same settings as the decoder makes its own, so that their
// scores are the ones the decoder's tables would give; the models and the
// mixture then need no decoder, and are read while it loads.
struct Mixture {
  LogMath tables;
  LanguageModel general, code, mixed;
  Failed failed = Failed::nothing;
};

// The words of the dictionary at `path` in its order, a word's
// alternative pronunciations (which follow it) folded into one; none when
// it cannot be read.
std::optional<std::vector<std::string>> dictionaryWords(const std::string& path) {
  const std::optional<std::string> text = readRegularFile(path, kDictionaryMaxBytes);
  if (!text)
    return std::nullopt;
  std::vector<std::string> words;
  const std::string_view all = *text;
  for (size_t start = 0; start < all.size();) {
    size_t end = all.find('\n', start);
    if (end == std::string_view::npos)
      end = all.size();
    const std::string_view line = all.substr(start, end - start);
    start = end + 1;
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos)
      continue;
    const std::string_view word =
        baseWord(line.substr(first, line.find_first_of(" \t\r", first) - first));
    if (words.empty() || words.back() != word)
      words.emplace_back(word);
  }
  return words;
}

// Settings of their own for reading a language model, as the decoder's
// (which are changed while it loads); null when they cannot be made.
cmd_ln_t* languageSettings(const EngineSettings& settings) {
  cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, nullptr);
  if (config != nullptr) {
    cmd_ln_set_boolean_r(config, "-bestpath", settings.bestpath);
    cmd_ln_set_float_r(config, "-lw", settings.lw);
    cmd_ln_set_float_r(config, "-wip", settings.wip);
  }
  return config;
}

// The two models as one set, weighted. Its vocabulary is what the search
// can look up, the dictionary's words, after the unknown word and the
// sentence marks; the build takes each of them from one of the two models.
// Built over the models' whole vocabularies (Debian's alone has some 70,000
// words) the set would be sorted at start-up twice, here and again by the
// search that wraps it; its scores are the same either way.
struct CodeSide {
  LanguageModel code;
  LanguageModel set;  // of our model alone, over the dictionary's words
};

// Our side of the set, made while Debian's model is checked and read: both
// files are the program's own, which the library refuses when damaged.
CodeSide readCodeSide(const ModelPaths& paths, const EngineSettings& settings, logmath_t* tables) {
  CodeSide out;
  cmd_ln_t* config = languageSettings(settings);
  if (config == nullptr)
    return out;
  out.code.reset(ngram_model_read(config, paths.codeLanguage.c_str(), NGRAM_AUTO, tables));
  const std::optional<std::vector<std::string>> dictionary = dictionaryWords(paths.dictionary);
  if (out.code && dictionary) {
    ngram_model_t* models[] = {out.code.get()};
    char codeName[] = "code";
    char* names[] = {codeName};
    out.set.reset(ngram_model_set_init(config, models, names, nullptr, 1));
    if (out.set) {
      std::vector<const char*> words = {"<UNK>", "<s>", "</s>"};
      for (const std::string& word : *dictionary) {
        if (word != "<UNK>" && word != "<s>" && word != "</s>")
          words.push_back(word.c_str());
      }
      ngram_model_set_map_words(out.set.get(), words.data(), static_cast<int32>(words.size()));
    }
  }
  cmd_ln_free_r(config);
  return out;
}

// Adds Debian's model to our side's set and weighs the two; null when it
// cannot be made.
LanguageModel completeMixture(cmd_ln_t* config, ngram_model_t* general, ngram_model_t* code,
                              LanguageModel set, float32 codeWeight) {
  const char* names[] = {"general", "code"};
  const float32 weights[] = {1 - codeWeight, codeWeight};
  if (ngram_model_get_size(general) > ngram_model_get_size(code)) {
    // The set's histories are as long as our model's: the two whole
    // vocabularies then, as the library builds a set.
    ngram_model_t* models[] = {general, code};
    char generalName[] = "general", codeName[] = "code";
    char* both[] = {generalName, codeName};
    return LanguageModel(ngram_model_set_init(config, models, both, weights, 2));
  }
  if (!set)
    return nullptr;
  // The set takes over a reference to a model added, without taking one.
  ngram_model_retain(general);
  ngram_model_set_add(set.get(), general, "general", 1.0F, TRUE);
  if (ngram_model_set_interp(set.get(), names, weights) == nullptr)
    return nullptr;
  return set;
}

Mixture mixLanguageModels(const PackageRecord& record, const ModelPaths& paths,
                          const EngineSettings& settings) {
  Mixture out;
  cmd_ln_t* config = languageSettings(settings);
  if (config == nullptr) {
    out.failed = Failed::model;
    return out;
  }
  // As the decoder makes its own; only read by the models.
  out.tables.reset(logmath_init(static_cast<float32>(cmd_ln_float_r(config, "-logbase")), 0,
                                cmd_ln_boolean_r(config, "-bestpath")));
  if (!out.tables) {
    cmd_ln_free_r(config);
    out.failed = Failed::model;
    return out;
  }
  logmath_t* tables = out.tables.get();
  const auto ours = [&paths, &settings, tables] { return readCodeSide(paths, settings, tables); };
  std::future<CodeSide> coding;
  try {
    coding = std::async(std::launch::async, ours);
  } catch (const std::system_error&) {
    coding = std::async(std::launch::deferred, ours);
  }
  // Debian's model reaches the library only once checked.
  if (matchesPackageRecord(record, paths.language))
    out.general.reset(ngram_model_read(config, paths.language.c_str(), NGRAM_AUTO, tables));
  CodeSide code = coding.get();
  out.code = std::move(code.code);
  if (!out.general)
    out.failed = Failed::model;
  else if (out.code)
    out.mixed = completeMixture(config, out.general.get(), out.code.get(), std::move(code.set),
                                static_cast<float32>(settings.codeWeight));
  if (out.failed == Failed::nothing && !out.mixed)
    out.failed = Failed::codeModel;
  cmd_ln_free_r(config);
  return out;
}

// The decoder on the acoustic model, the extended dictionary and the two
// language models mixed, once Debian's model was found as installed. The
// library reads our language model cut short without harm and refuses it.
Loaded loadDecoder(const ModelPaths& paths, const EngineSettings& settings) {
  silenceDecoderLog();
  Loaded out;
  std::optional<WrittenForms> forms = loadWrittenForms(paths.writtenForms);
  // The build writes a table of some hundred words; an empty one was cut.
  if (!forms || forms->empty() || !nonEmptyRegularFile(paths.dictionary) ||
      !nonEmptyRegularFile(paths.codeLanguage)) {
    out.failed = Failed::codeModel;
    return out;
  }
  const std::optional<PackageRecord> record = readPackageRecord(packageRecordPath(kModelPackage));
  if (!record) {
    out.failed = Failed::model;
    return out;
  }
  // The language models (Debian's checked first) are read and mixed while
  // the acoustic model is checked and the decoder loads; waited for on
  // every path below.
  const auto mix = [&record, &paths, &settings] {
    return mixLanguageModels(*record, paths, settings);
  };
  std::future<Mixture> mixing;
  try {
    mixing = std::async(std::launch::async, mix);
  } catch (const std::system_error&) {
    mixing = std::async(std::launch::deferred, mix);
  }
  if (!acousticModelAsInstalled(*record, paths.acoustic)) {
    out.failed = Failed::model;
    return out;
  }
  // The engine's own search settings, all three passes: each utterance is
  // bounded (see Recognition), so the later passes' cost at its end is too.
  cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", paths.acoustic.c_str(), "-dict",
                                 paths.dictionary.c_str(), nullptr);
  Decoder decoder;
  if (config != nullptr) {
    cmd_ln_set_boolean_r(config, "-fwdflat", settings.fwdflat);
    cmd_ln_set_boolean_r(config, "-bestpath", settings.bestpath);
    cmd_ln_set_float_r(config, "-beam", settings.beam);
    cmd_ln_set_float_r(config, "-wbeam", settings.wbeam);
    cmd_ln_set_float_r(config, "-pbeam", settings.pbeam);
    cmd_ln_set_float_r(config, "-lpbeam", settings.lpbeam);
    cmd_ln_set_float_r(config, "-lponlybeam", settings.lponlybeam);
    cmd_ln_set_int_r(config, "-maxhmmpf", settings.maxhmmpf);
    cmd_ln_set_int_r(config, "-maxwpf", settings.maxwpf);
    cmd_ln_set_int_r(config, "-pl_window", settings.pl_window);
    cmd_ln_set_int_r(config, "-topn", settings.topn);
    cmd_ln_set_int_r(config, "-ds", settings.ds);
    cmd_ln_set_float_r(config, "-lw", settings.lw);
    cmd_ln_set_float_r(config, "-wip", settings.wip);
    decoder.reset(ps_init(config));
    cmd_ln_free_r(config);  // the decoder keeps its own reference
  }
  Mixture mixture = mixing.get();
  if (config == nullptr || mixture.failed == Failed::model) {
    out.failed = Failed::model;
  } else if (!decoder || mixture.failed != Failed::nothing ||
             !dictionaryHoldsVocabulary(decoder.get(), mixture.code.get(), *forms)) {
    out.failed = Failed::codeModel;  // the dictionary is ours
  } else if (ps_set_lm(decoder.get(), "mixed", mixture.mixed.get()) < 0 ||
             ps_set_search(decoder.get(), "mixed") < 0) {
    out.failed = Failed::codeModel;  // the search holds references of its own
  }
  if (out.failed == Failed::nothing) {
    out.languageTables = std::move(mixture.tables);
    out.decoder = std::move(decoder);
    out.writtenForms = std::move(*forms);
  }
  decoder.reset();  // before the tables of a language model it may hold
  return out;
}

class MissingModelRequest final : public AssetInstallationRequest {
 public:
  std::optional<Error> downloadAndInstall() override {
    return Error{kDomain, 1,
                 std::string("the US English speech model is not installed; install the Debian "
                             "package ") +
                     kModelPackage};
  }
};

class PocketSphinxTranscriber final : public Transcriber {
 public:
  ResultSequence& results() override { return results_; }

 private:
  ResultSequence results_;
};

// Feeds the decoder on a thread of its own and turns its hypotheses into
// results: a changed partial hypothesis is volatile, the hypothesis at the
// end of an utterance is final. An utterance ends where the decoder's own
// speech detection hears a pause, and is cut before it grows past a bound:
// ending one runs the decoder's later passes over all of it, so the bound
// keeps that work, and with it the wait for the last final result after
// input ends, the same however long the speaker goes on. Every text is
// delivered as written text (platform/transcript_format), with the written
// forms of `forms`.
class Recognition {
 public:
  Recognition(LogMath languageTables, Decoder decoder, InputSequence input,
              std::shared_ptr<PocketSphinxTranscriber> out, const EngineSettings& settings,
              WrittenForms forms)
      : languageTables_(std::move(languageTables)),
        decoder_(std::move(decoder)),
        input_(std::move(input)),
        out_(std::move(out)),
        settings_(settings),
        forms_(std::move(forms)) {}

  void run();
  const std::optional<Error>& failure() const { return failure_; }

 private:
  void feed(const int16_t* samples, size_t count);
  void deliverPartial();
  void deliverFinal(const std::string& text);
  void endUtterance();
  void cutUtterance();
  void startUtterance();
  void fail(const char* what);
  // The engine's words as written text that follows the final texts so far,
  // its separator from them included, so that joined texts read as text.
  FormattedText written(const std::string& words) const {
    return formatTranscript(words, forms_, finalEnd_);
  }

  LogMath languageTables_;  // outlives the decoder
  Decoder decoder_;
  InputSequence input_;
  std::shared_ptr<PocketSphinxTranscriber> out_;
  const EngineSettings settings_;
  std::optional<Error> failure_;
  // The latest audio given to the decoder, enough to decode again what
  // follows a cut.
  std::vector<int16_t> recent_;
  bool inUtterance_ = false;
  bool partialDelivered_ = false;
  std::string lastPartial_;
  WrittenForms forms_;
  TranscriptEnd finalEnd_;  // how the final texts so far end
};

void Recognition::fail(const char* what) {
  if (failure_)
    return;
  failure_ = Error{kDomain, 2, what};
  out_->results().fail(*failure_);
}

void Recognition::deliverPartial() {
  const char* hypothesis = ps_get_hyp(decoder_.get(), nullptr);
  const std::string text = hypothesis ? hypothesis : "";
  if (text == lastPartial_)
    return;
  lastPartial_ = text;
  partialDelivered_ = true;
  out_->results().deliver({written(text).text, false});
}

void Recognition::deliverFinal(const std::string& text) {
  FormattedText formatted = written(text);
  if (!formatted.text.empty()) {
    out_->results().deliver({std::move(formatted.text), true});
    finalEnd_ = formatted.end;
  } else if (partialDelivered_) {
    out_->results().deliver({"", true});  // clears the partial text it replaces
  }
  inUtterance_ = false;
  partialDelivered_ = false;
  lastPartial_.clear();
}

void Recognition::startUtterance() {
  if (!failure_ && ps_start_utt(decoder_.get()) < 0)
    fail("the decoder could not start an utterance");
}

void Recognition::endUtterance() {
  if (ps_end_utt(decoder_.get()) < 0) {
    fail("the decoder could not end an utterance");
    return;
  }
  const char* hypothesis = ps_get_hyp(decoder_.get(), nullptr);
  deliverFinal(hypothesis ? hypothesis : "");
}

// Fillers (silence, noise) are no words of the text; a word's alternative
// pronunciations are marked "word(2)".
bool isFiller(const char* word) {
  return word[0] == '<' || word[0] == '[' || word[0] == '+';
}

// The decoder's best path so far, or the final one once the utterance has
// ended. Segment frames count from an origin of the decoder's own; the
// first segment starts where the utterance does.
std::vector<Segment> bestPath(ps_decoder_t* decoder) {
  std::vector<Segment> segments;
  int origin = -1;
  for (ps_seg_t* seg = ps_seg_iter(decoder); seg != nullptr; seg = ps_seg_next(seg)) {
    int start = 0, end = 0;
    ps_seg_frames(seg, &start, &end);
    if (origin < 0)
      origin = start;
    const char* word = ps_seg_word(seg);
    segments.push_back({std::string(baseWord(word)), start - origin, end - origin, isFiller(word)});
  }
  return segments;
}

void Recognition::cutUtterance() {
  if (ps_end_utt(decoder_.get()) < 0) {
    fail("the decoder could not end an utterance");
    return;
  }
  const std::vector<Segment> segments = bestPath(decoder_.get());
  const int frames = ps_get_n_frames(decoder_.get());
  const int cut = cutPoint(segments, frames, true, settings_);
  std::string text;
  for (const Segment& s : segments) {
    if (!s.filler && (cut < 0 || s.end < cut))
      text += (text.empty() ? "" : " ") + s.word;
  }
  deliverFinal(text);
  startUtterance();
  if (cut < 0 || failure_) {
    recent_.clear();
    return;
  }
  const size_t again = std::min(recent_.size(), static_cast<size_t>(frames - cut) * kFrameSamples);
  std::vector<int16_t> tail(recent_.end() - static_cast<std::ptrdiff_t>(again), recent_.end());
  recent_.clear();
  feed(tail.data(), tail.size());
}

void Recognition::feed(const int16_t* samples, size_t count) {
  if (count == 0 || failure_)
    return;
  if (ps_process_raw(decoder_.get(), samples, count, FALSE, FALSE) < 0) {
    fail("the decoder could not process audio");
    return;
  }
  const size_t keep = static_cast<size_t>(settings_.cutHardFrames + 50) * kFrameSamples;
  recent_.insert(recent_.end(), samples, samples + count);
  if (recent_.size() > 2 * keep)
    recent_.erase(recent_.begin(), recent_.end() - static_cast<std::ptrdiff_t>(keep));
  const bool speech = ps_get_in_speech(decoder_.get()) != 0;
  if (speech)
    inUtterance_ = true;
  if (!inUtterance_)
    return;
  if (!speech) {
    endUtterance();
    startUtterance();
    return;
  }
  const int frames = ps_get_n_frames(decoder_.get());
  if (frames >= settings_.cutHardFrames ||
      (frames >= settings_.cutSoftFrames &&
       cutPoint(bestPath(decoder_.get()), frames, false, settings_) >= 0)) {
    cutUtterance();
  } else {
    deliverPartial();
  }
}

void Recognition::run() {
  while (std::optional<AnalyzerInput> input = input_.next()) {
    const PcmBuffer* buffer = input->buffer.get();
    if (!failure_ && buffer != nullptr && buffer->int16ChannelData() != nullptr)
      feed(buffer->int16ChannelData(), buffer->frameLength());
  }
  if (!failure_) {
    if (inUtterance_)
      endUtterance();
    else
      ps_end_utt(decoder_.get());
  }
  out_->results().end();  // a no-op after a failure
}

class PocketSphinxAnalyzer final : public Analyzer {
 public:
  PocketSphinxAnalyzer(ModelPaths paths, const EngineSettings& settings,
                       std::shared_ptr<PocketSphinxTranscriber> transcriber)
      : paths_(std::move(paths)), settings_(settings), transcriber_(std::move(transcriber)) {}
  ~PocketSphinxAnalyzer() override {
    // Only reached when the analyzer thread was never started or has been
    // joined by finalization; a running one must not lose its decoder.
    if (thread_.joinable())
      thread_.detach();
  }
  PocketSphinxAnalyzer(const PocketSphinxAnalyzer&) = delete;
  PocketSphinxAnalyzer& operator=(const PocketSphinxAnalyzer&) = delete;

  std::optional<Error> start(InputSequence input) override;
  std::optional<Error> finalizeAndFinishThroughEndOfInput() override;

 private:
  ModelPaths paths_;
  const EngineSettings settings_;
  std::shared_ptr<PocketSphinxTranscriber> transcriber_;
  std::shared_ptr<Recognition> recognition_;
  std::thread thread_;
  std::mutex finalizing_;
  bool finalized_ = false;
};

std::optional<Error> PocketSphinxAnalyzer::start(InputSequence input) {
  if (recognition_ || !transcriber_)
    return Error{kDomain, 3, "the analyzer cannot be started"};
  Loaded loaded = loadDecoder(paths_, settings_);
  if (loaded.failed == Failed::model)
    return Error{kDomain, 4,
                 std::string("the US English speech model could not be loaded; reinstall the "
                             "Debian package ") +
                     kModelPackage};
  if (loaded.failed != Failed::nothing || !loaded.decoder)
    return Error{kDomain, 8,
                 std::string("the vocabulary of code could not be loaded; reinstall the Debian "
                             "package ") +
                     kOwnPackage};
  Decoder decoder = std::move(loaded.decoder);
  if (ps_start_utt(decoder.get()) < 0)
    return Error{kDomain, 5, "the decoder could not start an utterance"};
  auto recognition = std::make_shared<Recognition>(
      std::move(loaded.languageTables), std::move(decoder), std::move(input), transcriber_,
      settings_, std::move(loaded.writtenForms));
  try {
    thread_ = std::thread([recognition] { recognition->run(); });
  } catch (const std::system_error&) {
    return Error{kDomain, 6, "the analyzer thread could not be started"};
  }
  recognition_ = std::move(recognition);
  return std::nullopt;
}

std::optional<Error> PocketSphinxAnalyzer::finalizeAndFinishThroughEndOfInput() {
  std::lock_guard hold(finalizing_);
  if (!recognition_)
    return Error{kDomain, 7, "the analyzer was not started"};
  if (!finalized_) {
    thread_.join();
    finalized_ = true;
  }
  return recognition_->failure();
}

}  // namespace

std::string ownCodeModelDir() {
  return codeModelDirFor(ownExecutable());
}

std::string codeModelDirFor(const std::string& executable) {
  const size_t slash = executable.rfind('/');
  const std::string bin = slash == std::string::npos ? "." : executable.substr(0, slash);
  return bin + "/../share/tavrin-dictate";
}

int cutPoint(const std::vector<Segment>& segments, int frames, bool anywhere,
             const EngineSettings& settings) {
  const int latest = frames - settings.cutLookaheadFrames;
  int cut = -1, longest = settings.cutPauseFrames - 1;
  for (size_t i = 1; i < segments.size(); ++i) {
    const Segment& s = segments[i];
    const int middle = (s.start + s.end + 1) / 2;
    if (s.filler && s.end < latest && middle >= settings.cutKeepFrames &&
        frames - middle <= settings.cutTailFrames && s.end - s.start >= longest) {
      longest = s.end - s.start + 1;
      cut = middle;
    }
  }
  if (cut >= 0 || !anywhere)
    return cut;
  for (size_t i = 1; i < segments.size(); ++i) {
    if (segments[i].end < latest && segments[i].end + 1 >= settings.cutKeepFrames)
      cut = segments[i].end + 1;
  }
  return cut;
}

PocketSphinxSpeech::PocketSphinxSpeech(std::string modelDir, EngineSettings settings)
    : modelDir_(std::move(modelDir)), settings_(settings) {}

std::shared_ptr<Transcriber> PocketSphinxSpeech::makeTranscriber(const std::string&, Preset) {
  return std::make_shared<PocketSphinxTranscriber>();
}

std::vector<std::string> PocketSphinxSpeech::supportedLocales() {
  return {"en-US"};
}

AssetQuery PocketSphinxSpeech::assetInstallationRequest(const TranscriberList&) {
  if (modelInstalled(modelPaths(modelDir_, settings_)))
    return {};
  return {std::make_unique<MissingModelRequest>(), std::nullopt};
}

// Nothing on Linux reserves a model for a program.
std::vector<std::string> PocketSphinxSpeech::reservedLocales() {
  return {};
}

std::optional<Error> PocketSphinxSpeech::reserve(const std::string&) {
  return std::nullopt;
}

std::optional<AudioFormat> PocketSphinxSpeech::bestAvailableAudioFormat(const TranscriberList&) {
  return AudioFormat{SampleType::int16, 16000, 1, true};
}

std::unique_ptr<Analyzer> PocketSphinxSpeech::makeAnalyzer(const TranscriberList& modules) {
  std::shared_ptr<PocketSphinxTranscriber> transcriber;
  if (!modules.empty())
    transcriber = std::dynamic_pointer_cast<PocketSphinxTranscriber>(modules.front());
  return std::make_unique<PocketSphinxAnalyzer>(modelPaths(modelDir_, settings_), settings_,
                                                std::move(transcriber));
}

// Linux has no speech permission: recognition is allowed when the model is
// installed and loads, and restricted otherwise.
void PocketSphinxSpeech::requestAuthorization(std::function<void(int status)> handler) {
  auto answer = [paths = modelPaths(modelDir_, settings_), settings = settings_,
                 handler = std::move(handler)] {
    const bool usable = modelInstalled(paths) && loadDecoder(paths, settings).decoder != nullptr;
    handler(usable ? 3 : 2);
  };
  try {
    std::thread(answer).detach();
  } catch (const std::system_error&) {
    answer();
  }
}

}  // namespace tavrin::platform
