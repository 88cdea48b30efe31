/*
 * Runs speech recognition on a local Whisper model behind the Speech interface. An analyzer loads
 * the model and the table of written forms, then starts one thread that pulls audio buffers, feeds
 * them to the streaming policy with their arrival times and delivers the policy's results to the
 * transcriber's sequence. The policy calls back into the recogniser, which encodes a window,
 * decodes tokens and turns them into words and segment ends. The transcriber is shared between the
 * caller, who reads results, and the recognition thread, which writes them. Finalization joins
 * that thread, so the input sequence must be ended first.
 */
#include "platform/whisper/whisper_speech.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "platform/pocketsphinx_speech.hpp"
#include "platform/transcript_format.hpp"
#include "platform/whisper/model.hpp"

namespace tavrin::platform::whisper {

namespace {

constexpr const char* kDomain = "TavrinWhisper";
constexpr double kTimestampSeconds = 0.02;

std::string joinedWords(const std::vector<std::string>& words) {
  std::string text;
  for (const std::string& word : words)
    text += word;
  return text;
}

// Text the model writes about the audio rather than of it: "[BLANK_AUDIO]",
// "(music)".
bool opensAnnotation(std::string_view word) {
  // Words carry the leading space that separated them, so the bracket is looked for after any
  // spaces; a word of spaces alone opens nothing.
  const size_t first = word.find_first_not_of(' ');
  return first != std::string_view::npos && (word[first] == '[' || word[first] == '(');
}
bool closesAnnotation(std::string_view word) {
  return !word.empty() && (word.back() == ']' || word.back() == ')');
}

}  // namespace

// The prompt is encoded once, since it is the same for every window. The space in front makes its
// first word tokenize as a word inside running text.
ModelRecogniser::ModelRecogniser(const Model& model, const WhisperSettings& settings)
    : model_(model), settings_(settings) {
  if (!settings_.prompt.empty())
    prompt_ = model_.tokenizer().encode(" " + settings_.prompt);
}

// Decoding runs in three passes: build the prompt and the forced prefix, decode (a second time on
// a padded window if the first result is doubtful), then split the new tokens into words and
// segment ends. The returned words always begin with the given prefix unchanged.
WindowHypothesis ModelRecogniser::decode(std::span<const float> window, int64_t,
                                         std::string_view context,
                                         const std::vector<std::string>& prefix, int maxTokens) {
  const Tokenizer& tokenizer = model_.tokenizer();
  const int timestampBegin = tokenizer.timestampBegin();
  // A tokenizer without timestamp tokens turns timestamps off whatever the settings say.
  const bool timestamps = settings_.timestamps && timestampBegin > 0;
  WindowHypothesis out;
  std::shared_ptr<const Encoded> encoded = model_.encode(window, settings_.padWindow);
  // A window that cannot be encoded yields the fixed words alone and certain silence, so no new
  // words come from it.
  if (!encoded) {
    out.words = prefix;
    out.noSpeechProbability = 1;
    return out;
  }
  DecodeOptions options;
  options.prompt = prompt_;
  if (!context.empty() && settings_.promptTokens > 0) {
    const std::vector<int> fixed = tokenizer.encode(context);
    // The limit counts only context tokens, not those of the settings' prompt, and keeps the
    // newest: with 300 tokens and a limit of 100, the last 100 are appended after the prompt.
    const size_t keep = std::min(fixed.size(), static_cast<size_t>(settings_.promptTokens));
    options.prompt.insert(options.prompt.end(), fixed.end() - static_cast<std::ptrdiff_t>(keep),
                          fixed.end());
  }
  // With timestamps on, the forced text follows the token for 0.00 seconds, so the prefix is one
  // token longer than its text. The skip of forced tokens further down relies on that full length.
  if (!prefix.empty()) {
    // The fixed words open the window's first segment.
    if (timestamps)
      options.prefix.push_back(timestampBegin);
    const std::vector<int> text = tokenizer.encode(joinedWords(prefix));
    options.prefix.insert(options.prefix.end(), text.begin(), text.end());
  }
  options.timestamps = timestamps;
  options.maxTokens = std::max(1, maxTokens);
  options.beamSize = settings_.beamSize;
  DecodeResult result = whisper::decode(model_, encoded, options);
  // The second decode uses the same options, so the forced prefix keeps its length, and its result
  // replaces the first without comparing the two. If the padded encoding fails, the first result
  // stands.
  if (settings_.padWhenDoubtful && !settings_.padWindow &&
      (result.averageLogprob < settings_.logprobThreshold ||
       result.noSpeechProbability >= settings_.noSpeechThreshold)) {
    // The unpadded window is cheaper, and some models hear it worse: a
    // decode that would be dropped is heard again as the model was trained.
    if (std::shared_ptr<const Encoded> padded = model_.encode(window, true))
      result = whisper::decode(model_, padded, options);
  }
  out.noSpeechProbability = result.noSpeechProbability;
  out.averageLogprob = result.averageLogprob;

  // The prefix is the words given; the tokens after it become words, a new
  // one at each leading space, and a segment ends at a timestamp after text.
  out.words = prefix;
  // The result's tokens begin with the forced prefix, which is skipped here because its words are
  // already in the output. The minimum keeps the index in range when the result is shorter than
  // the prefix.
  const size_t forced = std::min(result.tokens.size(), options.prefix.size());
  std::vector<std::string> heard;
  std::vector<WindowHypothesis::Boundary> ends;  // words counted in `heard`
  std::string word;
  bool text = false;
  for (size_t i = forced; i < result.tokens.size(); ++i) {
    const int token = result.tokens[i];
    // A timestamp always closes the current word. It records a segment end only if text came since
    // the last timestamp, so an opening timestamp records none, and an end followed directly by
    // the next segment's start records one.
    if (timestampBegin > 0 && token >= timestampBegin) {
      if (!word.empty())
        heard.push_back(std::move(word));
      word.clear();
      if (text)
        ends.push_back({heard.size(), (token - timestampBegin) * kTimestampSeconds});
      text = false;
      continue;
    }
    const std::string bytes = tokenizer.tokenBytes(token);
    // A token without bytes adds nothing and does not count as text, so it cannot cause a segment
    // end.
    if (bytes.empty())
      continue;
    // Tokens " hel", "lo", " world" become the words " hello" and " world". Bytes are joined
    // before anything reads them, so a UTF-8 character spread over two tokens comes out whole.
    if (bytes.front() == ' ' && !word.empty()) {
      heard.push_back(std::move(word));
      word.clear();
    }
    word += bytes;
    text = true;
  }
  if (!word.empty())
    heard.push_back(std::move(word));

  // Annotations are dropped, and the segment ends counted again without
  // them.
  std::vector<size_t> kept(heard.size() + 1, 0);  // words kept before each
  bool inAnnotation = false;
  for (size_t i = 0; i < heard.size(); ++i) {
    if (!inAnnotation && opensAnnotation(heard[i]))
      inAnnotation = true;
    // Decided between the opening and the closing test, so that the closing word is dropped with
    // the rest and a one-word annotation both opens and closes. An annotation left open drops
    // every later word of the window.
    const bool keep = !inAnnotation;
    if (inAnnotation && closesAnnotation(heard[i]))
      inAnnotation = false;
    if (keep)
      out.words.push_back(heard[i]);
    kept[i + 1] = kept[i] + (keep ? 1 : 0);
  }
  for (const WindowHypothesis::Boundary& end : ends) {
    // Boundaries count from the start of the output, prefix included. With 2 prefix words and the
    // counts 0, 1, 1, 2, an end after two heard words lands at 2 + 1 = 3. A segment that held only
    // an annotation repeats the previous count and is skipped, so the counts strictly increase.
    const size_t words = prefix.size() + kept[end.words];
    if (out.boundaries.empty() || out.boundaries.back().words < words)
      out.boundaries.push_back({words, end.seconds});
  }
  return out;
}

namespace {

class WhisperTranscriber final : public Transcriber {
 public:
  ResultSequence& results() override { return results_; }

 private:
  ResultSequence results_;
};

std::string writtenFormsPath(const WhisperSettings& settings) {
  const std::string dir = settings.codeModelDir.empty() ? ownCodeModelDir() : settings.codeModelDir;
  return dir + "/written-forms.tsv";
}

// Either the error is set, or both the model and the forms are filled.
struct Loaded {
  std::unique_ptr<Model> model;
  WrittenForms forms;
  std::optional<Error> error;
};

// The checks that need no model in memory come first. Both starting an analyzer and answering an
// authorization request go through here, so they agree on what counts as usable.
Loaded loadEngine(const std::optional<ModelSource>& source, const HubEnvironment& hub,
                  const WhisperSettings& settings) {
  Loaded out;
  if (!source) {
    out.error = Error{kDomain, 3, "no speech model is named"};
    return out;
  }
  const std::optional<std::string> folder = installedModelFolder(*source, hub);
  if (!folder) {
    out.error = Error{kDomain, 4, "the speech model is not installed"};
    return out;
  }
  const int threads = settings.threads > 0 ? settings.threads : affinityCpus();
  auto loaded = Model::load(*folder, std::max(1, threads));
  if (std::string* what = std::get_if<std::string>(&loaded)) {
    out.error = Error{kDomain, 5, "the speech model could not be loaded: " + *what};
    return out;
  }
  std::optional<WrittenForms> forms = loadWrittenForms(writtenFormsPath(settings));
  // The build writes a table of some hundred words; an empty one was cut.
  if (!forms || forms->empty()) {
    out.error = Error{kDomain, 6,
                      "the vocabulary of code could not be loaded; reinstall the Debian package "
                      "tavrin-dictate"};
    return out;
  }
  // The get cannot throw: the string alternative, which carries the load error, has already
  // returned above.
  out.model = std::move(std::get<std::unique_ptr<Model>>(loaded));
  out.forms = std::move(*forms);
  return out;
}

class InstallRequest final : public AssetInstallationRequest {
 public:
  InstallRequest(ModelSource source, HubEnvironment hub)
      : source_(std::move(source)), hub_(std::move(hub)) {}
  std::optional<Error> downloadAndInstall() override {
    const InstallResult result = installModel(source_, hub_);
    // An empty error text is how the installer reports success.
    if (!result.error.empty())
      return Error{kDomain, 1, result.error};
    return std::nullopt;
  }

 private:
  ModelSource source_;
  HubEnvironment hub_;
};

// Audio through the policy on a thread of its own. Steps are taken by audio
// position; only a stream that has fallen behind real time by more than the
// settings allow skips them, so that audio given faster than real time (a
// file, a backlog that the analyzer keeps up with) gives the results it
// would give live.
class Recognition {
 public:
  Recognition(std::unique_ptr<Model> model, WrittenForms forms, InputSequence input,
              std::shared_ptr<WhisperTranscriber> out, const WhisperSettings& settings)
      : model_(std::move(model)),
        forms_(std::move(forms)),
        input_(std::move(input)),
        out_(std::move(out)),
        settings_(settings) {}

  // No exception may leave this function, since one escaping a thread ends the process. The
  // sequence is closed either by end, after the policy has finished, or by fail.
  void run() {
    try {
      recognise();
      out_->results().end();
    } catch (const std::exception& thrown) {
      fail(thrown.what());
    } catch (...) {
      fail("an unknown failure");
    }
  }
  const std::optional<Error>& failure() const { return failure_; }

 private:
  void recognise() {
    ModelRecogniser recogniser(*model_, settings_);
    StreamPolicy policy(recogniser, settings_, forms_, [this](StreamResult result) {
      out_->results().deliver({std::move(result.text), result.isFinal});
    });
    std::optional<std::chrono::steady_clock::time_point> first;
    while (std::optional<AnalyzerInput> input = input_.next()) {
      const PcmBuffer* buffer = input->buffer.get();
      if (buffer == nullptr || buffer->int16ChannelData() == nullptr)
        continue;
      const auto now = std::chrono::steady_clock::now();
      // Arrival times count from the first usable buffer, not from the thread's start: one that
      // comes 0.3 seconds later is passed with 0.3. The steady clock keeps them from running
      // backwards.
      if (!first)
        first = now;
      policy.addAt(std::span<const int16_t>(buffer->int16ChannelData(), buffer->frameLength()),
                   std::chrono::duration<double>(now - *first).count());
    }
    policy.finish();
  }

  void fail(const char* what) {
    // Written on the recognition thread without a lock; the analyzer reads it only after joining
    // that thread.
    failure_ = Error{kDomain, 2, std::string("recognition failed: ") + what};
    out_->results().fail(*failure_);
  }

  std::unique_ptr<Model> model_;
  WrittenForms forms_;
  InputSequence input_;
  std::shared_ptr<WhisperTranscriber> out_;
  const WhisperSettings settings_;
  std::optional<Error> failure_;
};

class WhisperAnalyzer final : public Analyzer {
 public:
  WhisperAnalyzer(std::optional<ModelSource> source, HubEnvironment hub,
                  const WhisperSettings& settings, std::shared_ptr<WhisperTranscriber> transcriber)
      : source_(std::move(source)),
        hub_(std::move(hub)),
        settings_(settings),
        transcriber_(std::move(transcriber)) {}
  ~WhisperAnalyzer() override {
    // Only reached when the thread was never started or has been joined by
    // finalization; a running one must not lose its model.
    if (thread_.joinable())
      thread_.detach();
  }
  WhisperAnalyzer(const WhisperAnalyzer&) = delete;
  WhisperAnalyzer& operator=(const WhisperAnalyzer&) = delete;

  std::optional<Error> start(InputSequence input) override {
    // An analyzer starts once, and only with a transcriber of this engine. A start that failed
    // leaves recognition_ empty, so finalization then reports that nothing was started.
    if (recognition_ || !transcriber_)
      return Error{kDomain, 7, "the analyzer cannot be started"};
    Loaded loaded = loadEngine(source_, hub_, settings_);
    if (loaded.error)
      return loaded.error;
    auto recognition =
        std::make_shared<Recognition>(std::move(loaded.model), std::move(loaded.forms),
                                      std::move(input), transcriber_, settings_);
    try {
      // The thread shares ownership of the recognition, so the model and the input stay alive even
      // if the analyzer is destroyed and the thread detached.
      thread_ = std::thread([recognition] { recognition->run(); });
    } catch (const std::system_error&) {
      return Error{kDomain, 8, "the analyzer thread could not be started"};
    }
    // Set only once the thread exists: finalization takes a non-null recognition_ to mean that
    // there is a thread to join.
    recognition_ = std::move(recognition);
    return std::nullopt;
  }

  std::optional<Error> finalizeAndFinishThroughEndOfInput() override {
    // Held across the join, so a second caller waits for it and then gets the same outcome;
    // joining a thread twice would throw.
    std::lock_guard hold(finalizing_);
    if (!recognition_)
      return Error{kDomain, 9, "the analyzer was not started"};
    if (!finalized_) {
      thread_.join();
      finalized_ = true;
    }
    return recognition_->failure();
  }

 private:
  std::optional<ModelSource> source_;
  HubEnvironment hub_;
  const WhisperSettings settings_;
  std::shared_ptr<WhisperTranscriber> transcriber_;
  std::shared_ptr<Recognition> recognition_;
  std::thread thread_;
  std::mutex finalizing_;
  bool finalized_ = false;
};

}  // namespace

// A model text that does not parse is not an error here. It leaves source_ empty, which is
// reported when installation is asked for or the engine is loaded.
WhisperSpeech::WhisperSpeech(const std::string& model, WhisperSettings settings)
    : modelText_(model.empty() ? kDefaultModel : model),
      source_(parseModelSource(modelText_)),
      hub_(hubEnvironment()),
      settings_(std::move(settings)) {}

std::shared_ptr<Transcriber> WhisperSpeech::makeTranscriber(const std::string&, Preset) {
  return std::make_shared<WhisperTranscriber>();
}

std::vector<std::string> WhisperSpeech::supportedLocales() {
  return {"en-US"};
}

// Three answers: an error when no model is named, an empty query when it is already installed, and
// otherwise a request that owns copies of what it needs.
AssetQuery WhisperSpeech::assetInstallationRequest(const TranscriberList&) {
  if (!source_)
    return {nullptr, Error{kDomain, 10, "TAVRIN_DICTATE_MODEL names no model: " + modelText_}};
  if (installedModelFolder(*source_, hub_))
    return {};
  return {std::make_unique<InstallRequest>(*source_, hub_), std::nullopt};
}

// Nothing on Linux reserves a model for a program.
std::vector<std::string> WhisperSpeech::reservedLocales() {
  return {};
}

std::optional<Error> WhisperSpeech::reserve(const std::string&) {
  return std::nullopt;
}

std::optional<AudioFormat> WhisperSpeech::bestAvailableAudioFormat(const TranscriberList&) {
  return AudioFormat{SampleType::int16, kSampleRate, 1, true};
}

// Only the first module is used. An empty list or a transcriber of another kind gives a null
// pointer here, and the analyzer then refuses to start.
std::unique_ptr<Analyzer> WhisperSpeech::makeAnalyzer(const TranscriberList& modules) {
  std::shared_ptr<WhisperTranscriber> transcriber;
  if (!modules.empty())
    transcriber = std::dynamic_pointer_cast<WhisperTranscriber>(modules.front());
  return std::make_unique<WhisperAnalyzer>(source_, hub_, settings_, std::move(transcriber));
}

// Linux has no speech permission: recognition is allowed when the model is
// installed and loads, and restricted otherwise.
void WhisperSpeech::requestAuthorization(std::function<void(int status)> handler) {
  // Captures copies, because the detached thread may outlive this object. The engine is loaded in
  // full just to learn whether it can be, then discarded; 3 stands for allowed and 2 for
  // restricted.
  auto answer = [source = source_, hub = hub_, settings = settings_, handler = std::move(handler)] {
    handler(loadEngine(source, hub, settings).error ? 2 : 3);
  };
  // The thread is given a copy of the closure, so it is still intact if the thread cannot start;
  // the handler then runs on the caller's thread before this returns.
  try {
    std::thread(answer).detach();
  } catch (const std::system_error&) {
    answer();
  }
}

}  // namespace tavrin::platform::whisper
