/*
 * Answers each request with the stored reason as an Error under one domain and code, except for
 * transcribers, which are real objects whose result sequence nothing here ever fills.
 */
#include "platform/unavailable_speech.hpp"

namespace tavrin::platform {

namespace {

constexpr const char* kDomain = "TavrinDictateEngine";

class NoResults final : public Transcriber {
 public:
  ResultSequence& results() override { return results_; }

 private:
  ResultSequence results_;
};

class NoAnalysis final : public Analyzer {
 public:
  explicit NoAnalysis(std::string why) : why_(std::move(why)) {}
  std::optional<Error> start(InputSequence) override { return Error{kDomain, 1, why_}; }
  std::optional<Error> finalizeAndFinishThroughEndOfInput() override {
    return Error{kDomain, 1, why_};
  }

 private:
  std::string why_;
};

}  // namespace

// The return type has no room for an error, so the failure surfaces later, from the asset request,
// reserve or the analyzer's start.
std::shared_ptr<Transcriber> UnavailableSpeech::makeTranscriber(const std::string&, Preset) {
  return std::make_shared<NoResults>();
}

AssetQuery UnavailableSpeech::assetInstallationRequest(const TranscriberList&) {
  return {nullptr, Error{kDomain, 1, why_}};
}

std::optional<Error> UnavailableSpeech::reserve(const std::string&) {
  return Error{kDomain, 1, why_};
}

std::unique_ptr<Analyzer> UnavailableSpeech::makeAnalyzer(const TranscriberList&) {
  return std::make_unique<NoAnalysis>(why_);
}

}  // namespace tavrin::platform
