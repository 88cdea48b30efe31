#include "platform/pocketsphinx_speech.hpp"

#include <pocketsphinx.h>
#include <sphinxbase/err.h>
#include <sys/stat.h>

#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/model_check.hpp"

namespace tavrin::platform {

namespace {

constexpr const char* kDomain = "TavrinPocketSphinx";
constexpr const char* kModelPackage = "pocketsphinx-en-us";

struct ModelPaths {
  std::string acoustic;
  std::string language;
  std::string dictionary;
};

ModelPaths modelPaths(const std::string& dir) {
  return {dir + "/en-us", dir + "/en-us.lm.bin", dir + "/cmudict-en-us.dict"};
}

bool isRegularFile(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool modelInstalled(const ModelPaths& paths) {
  for (const char* name : {"mdef", "means", "variances", "transition_matrices", "feat.params"}) {
    if (!isRegularFile(paths.acoustic + "/" + name))
      return false;
  }
  return isRegularFile(paths.language) && isRegularFile(paths.dictionary);
}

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

Decoder loadDecoder(const ModelPaths& paths) {
  silenceDecoderLog();
  // The flat-lexicon second pass runs over the whole utterance once it has
  // ended, which would hold back every final result by a large share of the
  // utterance's length; without it, and with the active models per frame
  // bounded, the decoder keeps ahead of live audio on this model.
  cmd_ln_t* config = cmd_ln_init(nullptr, ps_args(), TRUE, "-hmm", paths.acoustic.c_str(), "-lm",
                                 paths.language.c_str(), "-dict", paths.dictionary.c_str(),
                                 "-fwdflat", "no", "-maxhmmpf", "4000", nullptr);
  if (config == nullptr)
    return nullptr;
  Decoder decoder(ps_init(config));
  cmd_ln_free_r(config);  // the decoder keeps its own reference
  return decoder;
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
// end of an utterance (the decoder's own speech detection) is final.
class Recognition {
 public:
  Recognition(Decoder decoder, InputSequence input, std::shared_ptr<PocketSphinxTranscriber> out)
      : decoder_(std::move(decoder)), input_(std::move(input)), out_(std::move(out)) {}

  void run();
  const std::optional<Error>& failure() const { return failure_; }

 private:
  void process(const PcmBuffer& buffer);
  void deliverPartial();
  void endUtterance();
  void fail(const char* what);
  // Later texts carry their own leading space so that joined texts read as
  // words separated by single spaces.
  std::string withSeparator(const char* hypothesis) const {
    return (anyFinalText_ ? " " : "") + std::string(hypothesis);
  }

  Decoder decoder_;
  InputSequence input_;
  std::shared_ptr<PocketSphinxTranscriber> out_;
  std::optional<Error> failure_;
  bool inUtterance_ = false;
  bool partialDelivered_ = false;
  bool anyFinalText_ = false;
  std::string lastPartial_;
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
  out_->results().deliver({text.empty() ? "" : withSeparator(text.c_str()), false});
}

void Recognition::endUtterance() {
  if (ps_end_utt(decoder_.get()) < 0) {
    fail("the decoder could not end an utterance");
    return;
  }
  const char* hypothesis = ps_get_hyp(decoder_.get(), nullptr);
  if (hypothesis != nullptr && hypothesis[0] != '\0') {
    out_->results().deliver({withSeparator(hypothesis), true});
    anyFinalText_ = true;
  } else if (partialDelivered_) {
    out_->results().deliver({"", true});  // clears the partial text it replaces
  }
  inUtterance_ = false;
  partialDelivered_ = false;
  lastPartial_.clear();
}

void Recognition::process(const PcmBuffer& buffer) {
  const int16_t* samples = buffer.int16ChannelData();
  if (samples == nullptr || buffer.frameLength() == 0)
    return;
  if (ps_process_raw(decoder_.get(), samples, buffer.frameLength(), FALSE, FALSE) < 0) {
    fail("the decoder could not process audio");
    return;
  }
  const bool speech = ps_get_in_speech(decoder_.get()) != 0;
  if (speech)
    inUtterance_ = true;
  if (!inUtterance_)
    return;
  deliverPartial();
  if (speech)
    return;
  endUtterance();
  if (!failure_ && ps_start_utt(decoder_.get()) < 0)
    fail("the decoder could not start an utterance");
}

void Recognition::run() {
  while (std::optional<AnalyzerInput> input = input_.next()) {
    if (!failure_ && input->buffer)
      process(*input->buffer);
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
  PocketSphinxAnalyzer(ModelPaths paths, std::shared_ptr<PocketSphinxTranscriber> transcriber)
      : paths_(std::move(paths)), transcriber_(std::move(transcriber)) {}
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
  std::shared_ptr<PocketSphinxTranscriber> transcriber_;
  std::shared_ptr<Recognition> recognition_;
  std::thread thread_;
  std::mutex finalizing_;
  bool finalized_ = false;
};

std::optional<Error> PocketSphinxAnalyzer::start(InputSequence input) {
  if (recognition_ || !transcriber_)
    return Error{kDomain, 3, "the analyzer cannot be started"};
  Decoder decoder = modelLoadsApart(paths_.acoustic, paths_.language, paths_.dictionary)
                        ? loadDecoder(paths_)
                        : nullptr;
  if (!decoder)
    return Error{kDomain, 4,
                 std::string("the US English speech model could not be loaded; reinstall the "
                             "Debian package ") +
                     kModelPackage};
  if (ps_start_utt(decoder.get()) < 0)
    return Error{kDomain, 5, "the decoder could not start an utterance"};
  auto recognition =
      std::make_shared<Recognition>(std::move(decoder), std::move(input), transcriber_);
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

PocketSphinxSpeech::PocketSphinxSpeech(std::string modelDir) : modelDir_(std::move(modelDir)) {}

std::shared_ptr<Transcriber> PocketSphinxSpeech::makeTranscriber(const std::string&, Preset) {
  return std::make_shared<PocketSphinxTranscriber>();
}

std::vector<std::string> PocketSphinxSpeech::supportedLocales() {
  return {"en-US"};
}

AssetQuery PocketSphinxSpeech::assetInstallationRequest(const TranscriberList&) {
  if (modelInstalled(modelPaths(modelDir_)))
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
  return std::make_unique<PocketSphinxAnalyzer>(modelPaths(modelDir_), std::move(transcriber));
}

// Linux has no speech permission: recognition is allowed when the model is
// installed and loads, and restricted otherwise.
void PocketSphinxSpeech::requestAuthorization(std::function<void(int status)> handler) {
  auto answer = [paths = modelPaths(modelDir_), handler = std::move(handler)] {
    const bool usable = modelInstalled(paths) &&
                        modelLoadsApart(paths.acoustic, paths.language, paths.dictionary) &&
                        loadDecoder(paths) != nullptr;
    handler(usable ? 3 : 2);
  };
  try {
    std::thread(answer).detach();
  } catch (const std::system_error&) {
    answer();
  }
}

}  // namespace tavrin::platform
