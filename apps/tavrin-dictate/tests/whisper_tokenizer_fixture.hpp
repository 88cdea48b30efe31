// A small tokenizer in the files' own format: the 256 byte tokens, a few
// merges, <|endoftext|> and Whisper's special tokens, for tests and fuzzing.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::test {

struct TokenizerFiles {
  std::string vocab;   // vocab.json
  std::string merges;  // merges.txt
  std::string added;   // added_tokens.json
};

// Bytes written in the byte-level alphabet that vocab.json and merges.txt use.
std::string byteLevel(std::string_view bytes);

// Byte b is the token b; the merges follow from 256 in order ("Ġ t" first);
// then <|endoftext|>, <|startoftranscript|>, ..., <|notimestamps|>, and the
// timestamps when `listTimestamps`.
TokenizerFiles tokenizerFixture(bool listTimestamps = false);

// The fixture's merges, in rank order, as "left right".
inline constexpr const char* kFixtureMerges[] = {
    "Ġ t", "h e", "Ġt he", "i n", "Ġ a", "o r", "Ġ w", "Ġw or", "l d", "Ġwor ld", "' t", "a a",
};

}  // namespace tavrin::test
