#include "platform/whisper/stream_policy.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <utility>

namespace tavrin::platform::whisper {

namespace {

constexpr double kRate = 16000;
// The fixed text kept for the prompt; the recogniser takes its tail.
constexpr size_t kContextBytes = 2000;
// Audio kept before new speech when a window of silence or fixed words is
// dropped: the quiet onset of a word that the detector has not yet heard.
constexpr double kOnsetSeconds = 0.3;

// A word without case and without the marks at either end.
std::string plain(std::string_view word) {
  size_t first = 0, last = word.size();
  auto mark = [](char c) {
    return std::isspace(static_cast<unsigned char>(c)) ||
           std::ispunct(static_cast<unsigned char>(c));
  };
  while (first < last && mark(word[first]))
    ++first;
  while (last > first && mark(word[last - 1]))
    --last;
  std::string out(word.substr(first, last - first));
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The first word of a two-word command ("full stop", "new line"): fixed on
// its own it could no longer become the command.
bool startsACommand(const std::string& word) {
  const std::string p = plain(word);
  return p == "full" || p == "question" || p == "exclamation" || p == "new";
}

std::string joined(const std::vector<std::string>& words, size_t from = 0, size_t to = SIZE_MAX) {
  std::string text;
  for (size_t i = from; i < std::min(to, words.size()); ++i)
    text += words[i];
  return text;
}

}  // namespace

size_t repeatStart(const std::vector<std::string>& before, const std::vector<std::string>& words,
                   int run) {
  if (run <= 0)
    return words.size();
  const auto n = static_cast<size_t>(run);
  std::vector<std::string> all;
  for (const std::string& word : before)
    all.push_back(plain(word));
  for (const std::string& word : words)
    all.push_back(plain(word));
  for (size_t i = 0; i + n <= words.size(); ++i) {
    const size_t at = before.size() + i;  // the run's place in `all`
    for (size_t j = 0; j + n <= at; ++j) {
      if (std::equal(all.begin() + static_cast<std::ptrdiff_t>(j),
                     all.begin() + static_cast<std::ptrdiff_t>(j + n),
                     all.begin() + static_cast<std::ptrdiff_t>(at)))
        return i;
    }
  }
  return words.size();
}

size_t seamOverlap(const std::vector<std::string>& before, const std::vector<std::string>& words) {
  for (size_t k = std::min(before.size(), words.size()); k > 0; --k) {
    bool same = true;
    for (size_t i = 0; i < k && same; ++i)
      same = plain(before[before.size() - k + i]) == plain(words[i]);
    // One short word alone is too often said twice to count.
    if (same && (k >= 2 || plain(words[0]).size() >= 4))
      return k;
  }
  return 0;
}

size_t agreedWords(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  size_t n = 0;
  while (n < a.size() && n < b.size() && plain(a[n]) == plain(b[n]))
    ++n;
  return n;
}

StreamPolicy::StreamPolicy(WindowRecogniser& recogniser, const WhisperSettings& settings,
                           const WrittenForms& forms, Deliver deliver)
    : recogniser_(recogniser),
      settings_(settings),
      forms_(forms),
      deliver_(std::move(deliver)),
      detector_(settings) {
  nextDecode_ = seconds(settings_.stepSeconds);
}

int64_t StreamPolicy::seconds(double s) const {
  return std::max<int64_t>(1, static_cast<int64_t>(std::llround(s * kRate)));
}

bool StreamPolicy::windowAtBound() const {
  return received_ - windowStart_ + seconds(settings_.stepSeconds) >
         seconds(settings_.maxWindowSeconds);
}

void StreamPolicy::add(std::span<const int16_t> samples, bool decode) {
  while (!samples.empty()) {
    // Up to the next decoding point, so that each decode hears the same
    // audio however the stream was cut into pieces.
    const auto take =
        std::min<size_t>(samples.size(), static_cast<size_t>(nextDecode_ - received_));
    const std::span<const int16_t> piece = samples.first(take);
    samples = samples.subspan(take);
    for (const int16_t s : piece)
      window_.push_back(static_cast<float>(s) / 32768.0F);
    received_ += static_cast<int64_t>(take);
    const size_t speech = detector_.add(piece);
    if (speech > 0) {
      speechSinceDecode_ += speech;
      lastSpeech_ = received_;
    }
    if (received_ < nextDecode_)
      continue;
    if (decode || windowAtBound())
      step();
    else
      nextDecode_ += seconds(settings_.stepSeconds);
  }
}

void StreamPolicy::addAt(std::span<const int16_t> samples, double nowSeconds) {
  const double position = static_cast<double>(received_) / kRate;
  add(samples, nowSeconds - position <= settings_.catchUpSeconds);
}

void StreamPolicy::step() {
  nextDecode_ = received_ + seconds(settings_.stepSeconds);
  const bool heard = speechSinceDecode_ >= static_cast<size_t>(settings_.speechFrames);
  if (!heard && pending_.empty()) {
    // Nothing new to hear: once a pause has gone on long enough, every word
    // before it is fixed and its audio is of no more use.
    const bool paused =
        lastSpeech_ < 0 || received_ - lastSpeech_ >= seconds(settings_.pauseSeconds);
    if (paused || windowAtBound()) {
      seamWords_.clear();  // a pause lies between them and what follows
      for (const std::string& word : fixedInWindow_)
        context_ += word;
      fixedInWindow_.clear();
      dropBefore(received_ - seconds(kOnsetSeconds));
    }
    return;
  }
  if (received_ - windowStart_ < seconds(settings_.minWindowSeconds))
    return;
  decodeWindow(false);
}

void StreamPolicy::decodeWindow(bool last) {
  ++decodes_;
  longestWindow_ = std::max(longestWindow_, window_.size());
  speechSinceDecode_ = 0;
  const std::vector<std::string> prefix = fixedInWindow_;
  const double unheard =
      static_cast<double>(received_ - std::max(heardThrough_, windowStart_)) / kRate;
  const int budget = static_cast<int>(std::ceil(settings_.tokensPerSecond * unheard)) +
                     3 * static_cast<int>(pending_.size()) + 8;
  WindowHypothesis heard = recogniser_.decode(window_, windowStart_, context_, prefix,
                                              std::min(budget, settings_.maxTokens));
  const bool noSpeech = heard.noSpeechProbability >= settings_.noSpeechThreshold ||
                        heard.averageLogprob < settings_.logprobThreshold;
  std::vector<std::string> words;
  if (!noSpeech && heard.words.size() >= prefix.size())
    words.assign(heard.words.begin() + static_cast<std::ptrdiff_t>(prefix.size()),
                 heard.words.end());
  // The model may start again from the window's start, saying the words it
  // was made to start with a second time.
  if (!prefix.empty() && agreedWords(prefix, words) == prefix.size())
    words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(prefix.size()));
  words.resize(repeatStart(prefix, words, settings_.repeatWords));
  // A cut at a segment end that the model placed a little early leaves the
  // end of the words before it in the window, heard again after the cut.
  if (prefix.empty() && !seamWords_.empty()) {
    const size_t again = seamOverlap(seamWords_, words);
    words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(again));
    std::vector<WindowHypothesis::Boundary> kept;
    for (const WindowHypothesis::Boundary& b : heard.boundaries) {
      if (b.words > again)
        kept.push_back({b.words - again, b.seconds});
    }
    heard.boundaries = std::move(kept);
  }
  if (!noSpeech)
    heardThrough_ = received_;
  if (last) {
    // The words of a decode that heard nothing were heard by the one before.
    commit(noSpeech ? pending_ : words);
    pending_.clear();
    return;
  }
  size_t agreed = noSpeech ? 0 : agreedWords(pending_, words);
  if (agreed > 0 && startsACommand(words[agreed - 1]))
    --agreed;
  const bool atBound = windowAtBound();
  // At the bound the window must be cut even where no two decodes agreed:
  // at the model's last segment end, else after every word heard.
  size_t fixed = prefix.size() + agreed;
  const WindowHypothesis::Boundary* cut = nullptr;
  for (const WindowHypothesis::Boundary& b : heard.boundaries) {
    if (b.words > 0 && b.words <= (atBound ? prefix.size() + words.size() : fixed) && b.seconds > 0)
      cut = &b;
  }
  if (atBound) {
    fixed = cut != nullptr ? std::max(fixed, cut->words) : prefix.size() + words.size();
    agreed = fixed - prefix.size();
  }
  const WindowHypothesis::Boundary boundary = cut != nullptr ? *cut : WindowHypothesis::Boundary{};
  const bool cutAtBoundary = cut != nullptr;
  commit(
      std::vector<std::string>(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(agreed)));
  pending_.assign(words.begin() + static_cast<std::ptrdiff_t>(agreed), words.end());
  deliverVolatile();
  if (cutAtBoundary) {
    const size_t drop = std::min(boundary.words, fixedInWindow_.size());
    context_ += joined(fixedInWindow_, 0, drop);
    seamWords_.assign(
        fixedInWindow_.begin() + static_cast<std::ptrdiff_t>(drop - std::min<size_t>(drop, 4)),
        fixedInWindow_.begin() + static_cast<std::ptrdiff_t>(drop));
    fixedInWindow_.erase(fixedInWindow_.begin(),
                         fixedInWindow_.begin() + static_cast<std::ptrdiff_t>(drop));
    dropBefore(windowStart_ + static_cast<int64_t>(std::llround(boundary.seconds * kRate)));
  } else if (atBound) {
    context_ += joined(fixedInWindow_);
    seamWords_.assign(fixedInWindow_.end() -
                          static_cast<std::ptrdiff_t>(std::min<size_t>(fixedInWindow_.size(), 4)),
                      fixedInWindow_.end());
    fixedInWindow_.clear();
    dropBefore(received_);
  }
  if (context_.size() > kContextBytes)
    context_.erase(0, context_.size() - kContextBytes);
}

void StreamPolicy::commit(std::vector<std::string> words) {
  if (words.empty())
    return;
  FormattedText formatted = formatTranscript(joined(words), forms_, end_);
  seamWords_.clear();  // words after the seam are fixed: it is behind them
  for (std::string& word : words)
    fixedInWindow_.push_back(std::move(word));
  if (!formatted.text.empty()) {
    deliver_({std::move(formatted.text), true});
    end_ = formatted.end;
  } else if (volatileShown_) {
    deliver_({"", true});  // clears the volatile text it replaces
  }
  lastVolatile_.clear();
  volatileShown_ = false;
}

void StreamPolicy::deliverVolatile() {
  const std::string text =
      pending_.empty() ? "" : formatTranscript(joined(pending_), forms_, end_).text;
  if (text == lastVolatile_)
    return;
  lastVolatile_ = text;
  volatileShown_ = !text.empty();
  deliver_({text, false});
}

void StreamPolicy::dropBefore(int64_t position) {
  position = std::clamp(position, windowStart_, received_);
  window_.erase(window_.begin(),
                window_.begin() + static_cast<std::ptrdiff_t>(position - windowStart_));
  windowStart_ = position;
}

void StreamPolicy::finish() {
  const bool heard = speechSinceDecode_ >= static_cast<size_t>(settings_.speechFrames);
  if (heard || !pending_.empty()) {
    if (heard)
      decodeWindow(true);
    else
      commit(std::move(pending_));
    pending_.clear();
  }
  if (volatileShown_) {
    deliver_({"", true});
    volatileShown_ = false;
  }
}

}  // namespace tavrin::platform::whisper
