// Greedy decoding of one window, with the rules that keep timestamps in
// increasing pairs.
#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/whisper/decode_rules.hpp"
#include "platform/whisper/model.hpp"

namespace tavrin::platform::whisper {

namespace {

constexpr float kNever = -std::numeric_limits<float>::infinity();
// The first timestamp at most 1 s into the window, as in training.
constexpr int kMaxInitialTimestamp = 50;
constexpr double kTimestampSeconds = 0.02;
// A loop: the last 1 to kLoopLongest text tokens (timestamps between them
// not counted) repeated at least kLoopCopies times in a row, kLoopTokens
// tokens or more in all. A short phrase said twice ("no, no"), or even three
// times, stays; a sentence said over and over does not.
constexpr int kLoopLongest = 64;
constexpr int kLoopCopies = 3;
constexpr int kLoopTokens = 16;

void suppress(std::vector<float>& scores, int from, int to) {
  from = std::clamp(from, 0, static_cast<int>(scores.size()));
  to = std::clamp(to, from, static_cast<int>(scores.size()));
  std::fill(scores.begin() + from, scores.begin() + to, kNever);
}

// log sum exp over scores[from, to); -inf when all are -inf or empty.
double logSumExp(const std::vector<float>& scores, int from, int to) {
  float top = kNever;
  for (int i = from; i < to; ++i)
    top = std::max(top, scores[static_cast<size_t>(i)]);
  if (top == kNever)
    return kNever;
  double sum = 0;
  for (int i = from; i < to; ++i)
    sum += std::exp(static_cast<double>(scores[static_cast<size_t>(i)]) - top);
  return top + std::log(sum);
}

}  // namespace

// The rules that keep timestamps in increasing pairs, for the next token
// after `seq` (the tokens after the start sequence, prefix included).
void applyTimestampRules(std::vector<float>& scores, const std::vector<int>& seq, int eot,
                         int timestampBegin, int positions) {
  const int vocab = static_cast<int>(scores.size());
  const auto isTimestamp = [&](int token) { return token >= timestampBegin; };
  // Never past the end of the audio the window holds: a timestamp step is
  // one encoder position.
  suppress(scores, timestampBegin + positions + 1, vocab);
  if (seq.empty()) {
    // The first token opens a segment, within the first second and before
    // the end of the audio.
    suppress(scores, 0, timestampBegin);
    suppress(scores, timestampBegin + std::min(kMaxInitialTimestamp + 1, positions), vocab);
  } else {
    const bool last = isTimestamp(seq.back());
    const bool penultimate = seq.size() < 2 || isTimestamp(seq[seq.size() - 2]);
    if (last && penultimate) {
      // An opening timestamp (alone, or after a closing one): text follows.
      suppress(scores, timestampBegin, vocab);
    } else if (last) {
      // A segment just closed: the next one opens, or the text ends. None
      // opens at the end of the audio: on a window cut where speech goes
      // on, the model would say the window's text once more.
      suppress(scores, 0, eot);
      suppress(scores, timestampBegin + positions, vocab);
    }
    const auto previous = std::find_if(seq.rbegin(), seq.rend(), isTimestamp);
    if (previous != seq.rend()) {
      // An opening may repeat the closing before it; a closing must come
      // after its opening, so that no segment is empty.
      const bool justClosed = last && !penultimate;
      suppress(scores, timestampBegin, *previous + (justClosed ? 0 : 1));
    }
  }
  // Where the timestamps together are likelier than any one other token,
  // take a timestamp.
  const double timestamps = logSumExp(scores, timestampBegin, vocab);
  float bestOther = kNever;
  for (int i = 0; i < timestampBegin; ++i)
    bestOther = std::max(bestOther, scores[static_cast<size_t>(i)]);
  if (timestamps != kNever && timestamps > bestOther)
    suppress(scores, 0, timestampBegin);
}

// The number of tokens to drop from the end of `tokens` when they end in a
// loop: all copies of the repeated run but the first.
size_t loopExcess(const std::vector<int>& tokens) {
  const size_t size = tokens.size();
  for (size_t n = 1; n <= kLoopLongest && n * kLoopCopies <= size; ++n) {
    size_t copies = 1;
    while ((copies + 1) * n <= size &&
           std::equal(tokens.end() - static_cast<long>(n), tokens.end(),
                      tokens.end() - static_cast<long>((copies + 1) * n)))
      ++copies;
    if (copies >= kLoopCopies && copies * n >= kLoopTokens)
      return (copies - 1) * n;
  }
  return 0;
}

std::vector<DecodedSegment> segmentsOf(const std::vector<int>& tokens, int timestampBegin,
                                       double windowSeconds) {
  std::vector<DecodedSegment> segments;
  DecodedSegment current;
  bool open = false;
  double lastEnd = 0;
  for (const int token : tokens) {
    if (timestampBegin > 0 && token >= timestampBegin) {
      const double at = (token - timestampBegin) * kTimestampSeconds;
      if (open && !current.tokens.empty()) {
        current.end = at;
        lastEnd = at;
        segments.push_back(std::move(current));
        current = {};
        open = false;
      } else {
        current.start = at;
        open = true;
      }
    } else {
      if (!open) {
        current.start = lastEnd;
        open = true;
      }
      current.tokens.push_back(token);
    }
  }
  if (!current.tokens.empty()) {
    current.end = std::max(windowSeconds, current.start);
    segments.push_back(std::move(current));
  }
  return segments;
}

DecodeResult decode(const Model& model, std::shared_ptr<const Encoded> encoded,
                    const DecodeOptions& options) {
  DecodeResult result;
  if (!encoded || encoded->positions <= 0)
    return result;
  const ModelConfig& c = model.config();
  const Tokenizer& tokenizer = model.tokenizer();
  const int vocab = c.vocabSize;
  const int eot = c.eosTokenId;
  const auto special = [&](const char* name) { return tokenizer.special(name).value_or(-1); };
  const int timestampBegin = tokenizer.timestampBegin();
  const bool timestamps = options.timestamps && timestampBegin > eot && timestampBegin < vocab;
  // Ids past the text and timestamps are never generated.
  const int specialEnd = timestampBegin > eot ? timestampBegin : vocab;
  const auto isText = [&](int token) { return token >= 0 && token < eot; };
  const auto isTimestamp = [&](int token) {
    return timestamps && token >= timestampBegin && token < vocab;
  };
  int noSpeech = special("<|nospeech|>");
  if (noSpeech < 0)
    noSpeech = special("<|nocaptions|>");

  DecoderState state = model.startDecoding(encoded);
  std::vector<int> head;
  const int startOfPrev = special("<|startofprev|>");
  if (startOfPrev >= 0) {
    std::vector<int> prompt;
    std::copy_if(options.prompt.begin(), options.prompt.end(), std::back_inserter(prompt), isText);
    // At most half the decoder's positions, the latest text kept.
    const size_t keep = static_cast<size_t>(std::max(0, c.maxTargetPositions / 2 - 1));
    if (prompt.size() > keep)
      prompt.erase(prompt.begin(), prompt.end() - static_cast<long>(keep));
    if (!prompt.empty()) {
      head.push_back(startOfPrev);
      head.insert(head.end(), prompt.begin(), prompt.end());
    }
  }
  head.push_back(c.decoderStartTokenId);
  std::vector<int> rest;
  if (c.multilingual) {
    for (const char* name : {"<|en|>", "<|transcribe|>"})
      if (const int token = special(name); token >= 0)
        rest.push_back(token);
  }
  if (!timestamps)
    if (const int token = special("<|notimestamps|>"); token >= 0)
      rest.push_back(token);
  std::vector<int> seq;
  for (const int token : options.prefix)
    if (isText(token) || isTimestamp(token))
      seq.push_back(token);
  rest.insert(rest.end(), seq.begin(), seq.end());

  // The start sequence and the rest in one pass, with the logits after the
  // start (for the no-speech probability) and after the last token. Where
  // together they pass the decoder's positions, the start goes alone, and
  // the rest is refused after it.
  const bool together =
      !rest.empty() && head.size() + rest.size() <= static_cast<size_t>(c.maxTargetPositions);
  std::span<const float> logits;
  if (together) {
    std::vector<int> all = head;
    all.insert(all.end(), rest.begin(), rest.end());
    const int rows[] = {static_cast<int>(head.size()) - 1, static_cast<int>(all.size()) - 1};
    logits = state.feedAt(all, rows);
  } else {
    logits = state.feed(head);
  }
  if (logits.empty())
    return result;
  if (noSpeech >= 0 && noSpeech < vocab) {
    std::vector<float> scores(logits.begin(), logits.begin() + vocab);
    result.noSpeechProbability =
        std::exp(scores[static_cast<size_t>(noSpeech)] - logSumExp(scores, 0, vocab));
  }
  if (together) {
    logits = logits.subspan(static_cast<size_t>(vocab));
  } else if (!rest.empty()) {
    logits = state.feed(rest);
    if (logits.empty())
      return result;
  }

  // Each hypothesis: its decoder state and the logits of its next token,
  // its tokens, and its text tokens with their places in those tokens (for
  // the loop guard). With a beam of 1 this is greedy decoding: the one
  // hypothesis moves on, never copied.
  struct Hypothesis {
    DecoderState state;
    std::vector<float> logits;
    std::vector<int> seq, text;
    std::vector<size_t> textAt;
    double sumLogprob = 0;
    int scored = 0;
    bool endedWithEot = false, loopStopped = false;
  };
  const size_t beam = static_cast<size_t>(std::clamp(options.beamSize, 1, 16));
  std::vector<Hypothesis> live(1);
  live[0].state = std::move(state);
  live[0].logits.assign(logits.begin(), logits.end());
  live[0].seq = std::move(seq);
  std::vector<Hypothesis> finished;
  std::vector<float> scores(static_cast<size_t>(vocab));
  const int budget = std::min(options.maxTokens, c.maxTargetPositions - live[0].state.length());
  for (int step = 0; step < budget && !live.empty() && finished.size() < beam; ++step) {
    struct Candidate {
      size_t parent;
      int token;
      double sumLogprob;
    };
    std::vector<Candidate> candidates;
    std::vector<size_t> stuck;
    for (size_t h = 0; h < live.size(); ++h) {
      const Hypothesis& hyp = live[h];
      std::copy(hyp.logits.begin(), hyp.logits.end(), scores.begin());
      for (const int token : c.suppressTokens)
        if (token >= 0 && token < vocab)
          scores[static_cast<size_t>(token)] = kNever;
      if (hyp.seq.empty())
        for (const int token : c.beginSuppressTokens)
          if (token >= 0 && token < vocab)
            scores[static_cast<size_t>(token)] = kNever;
      suppress(scores, eot + 1, specialEnd);
      if (timestamps)
        applyTimestampRules(scores, hyp.seq, eot, timestampBegin, encoded->positions);
      else
        suppress(scores, specialEnd, vocab);
      const double total = logSumExp(scores, 0, vocab);
      if (total == kNever) {
        stuck.push_back(h);  // nothing may follow: it ends here
        continue;
      }
      // The best beam + 1 of each: enough for beam live ones after some end.
      std::vector<int> order(static_cast<size_t>(vocab));
      for (int i = 0; i < vocab; ++i)
        order[static_cast<size_t>(i)] = i;
      const size_t take = std::min(beam + 1, order.size());
      std::partial_sort(
          order.begin(), order.begin() + static_cast<long>(take), order.end(), [&](int a, int b) {
            return scores[static_cast<size_t>(a)] > scores[static_cast<size_t>(b)] ||
                   (scores[static_cast<size_t>(a)] == scores[static_cast<size_t>(b)] && a < b);
          });
      for (size_t i = 0; i < take; ++i) {
        const float score = scores[static_cast<size_t>(order[i])];
        if (score == kNever)
          break;
        candidates.push_back({h, order[i], hyp.sumLogprob + (score - total)});
      }
    }
    std::stable_sort(
        candidates.begin(), candidates.end(),
        [](const Candidate& a, const Candidate& b) { return a.sumLogprob > b.sumLogprob; });
    // Which candidates go on, and how many children each parent has, so
    // that the last child moves its parent's state instead of copying it.
    std::vector<Candidate> chosen;
    std::vector<int> children(live.size(), 0);
    for (const Candidate& candidate : candidates) {
      if (chosen.size() >= beam)
        break;
      chosen.push_back(candidate);
      ++children[candidate.parent];
    }
    for (const size_t h : stuck)
      finished.push_back(live[h]);
    std::vector<Hypothesis> next;
    for (const Candidate& candidate : chosen) {
      Hypothesis child = --children[candidate.parent] == 0 ? std::move(live[candidate.parent])
                                                           : live[candidate.parent];
      child.sumLogprob = candidate.sumLogprob;
      ++child.scored;
      if (candidate.token == eot) {
        child.endedWithEot = true;
        finished.push_back(std::move(child));
        continue;
      }
      child.seq.push_back(candidate.token);
      if (isText(candidate.token)) {
        child.textAt.push_back(child.seq.size() - 1);
        child.text.push_back(candidate.token);
        if (const size_t excess = loopExcess(child.text); excess > 0) {
          child.seq.resize(child.textAt[child.textAt.size() - excess]);
          child.loopStopped = true;
          finished.push_back(std::move(child));
          continue;
        }
      }
      if (step + 1 == budget) {
        finished.push_back(std::move(child));
        continue;
      }
      const int token[] = {candidate.token};
      const std::span<const float> stepLogits = child.state.feed(token);
      if (stepLogits.empty()) {
        finished.push_back(std::move(child));
        continue;
      }
      child.logits.assign(stepLogits.begin(), stepLogits.end());
      next.push_back(std::move(child));
    }
    live = std::move(next);
  }
  // The likeliest per token of those that ended at <|endoftext|>; else of
  // those cut short (a loop, the budget), and the unfinished ones only when
  // nothing finished. A loop's copies are likely, so they must not outrank
  // an answer that ended.
  if (finished.empty())
    for (Hypothesis& hyp : live)
      finished.push_back(std::move(hyp));
  const auto perToken = [](const Hypothesis& h) {
    return h.scored > 0 ? h.sumLogprob / h.scored : 0.0;
  };
  Hypothesis* best = nullptr;
  for (Hypothesis& hyp : finished)
    if (best == nullptr || hyp.endedWithEot > best->endedWithEot ||
        (hyp.endedWithEot == best->endedWithEot && perToken(hyp) > perToken(*best)))
      best = &hyp;
  if (best == nullptr)
    return result;
  result.averageLogprob = perToken(*best);
  result.endedWithEot = best->endedWithEot;
  result.loopStopped = best->loopStopped;
  seq = std::move(best->seq);
  result.tokens = std::move(seq);
  const double windowSeconds = encoded->positions * kTimestampSeconds;
  if (timestamps) {
    result.segments = segmentsOf(result.tokens, timestampBegin, windowSeconds);
  } else if (!result.tokens.empty()) {
    result.segments.push_back({0, windowSeconds, result.tokens});
  }
  return result;
}

}  // namespace tavrin::platform::whisper
