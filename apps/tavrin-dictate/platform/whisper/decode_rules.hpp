// The rules decode() applies to each step's scores, apart from the network
// so that each can be checked on scores made by hand.
#pragma once

#include <cstddef>
#include <vector>

#include "platform/whisper/model.hpp"

namespace tavrin::platform::whisper {

// Sets to -inf, in the scores of the next token after `seq` (the tokens
// after the start sequence, prefix included), every timestamp that would
// break the pairs: the first token opens a segment within the first second;
// text follows an opening; a closing is followed by an opening or the end;
// timestamps never decrease, a segment is never empty, none passes the
// `positions` of the window and none opens at its end; and where the
// timestamps together outweigh the best other token, only they remain.
void applyTimestampRules(std::vector<float>& scores, const std::vector<int>& seq, int eot,
                         int timestampBegin, int positions);

// How many tokens at the end of `text` repeat an earlier run (1 to 64
// tokens, at least three copies in a row, 16 tokens or more in all): all
// copies but the first. 0 when there is no loop.
size_t loopExcess(const std::vector<int>& text);

// The segments of decoded tokens: text between an opening and a closing
// timestamp; text before any timestamp starts where the last segment ended
// (or at 0), and text left open at the end runs to the window's end.
std::vector<DecodedSegment> segmentsOf(const std::vector<int>& tokens, int timestampBegin,
                                       double windowSeconds);

}  // namespace tavrin::platform::whisper
