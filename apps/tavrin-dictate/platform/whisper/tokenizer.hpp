// Whisper's byte-level BPE tokenizer, read from the model's own files
// (vocab.json, merges.txt and added_tokens.json).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace tavrin::platform::whisper {

// Bounds on the tokenizer's files, read whole.
inline constexpr size_t kMaxTokenizerFileBytes = 8 * 1024 * 1024;

// The words GPT-2 splits text into before their byte pairs are merged: a
// contraction ('s 't 're 've 'm 'll 'd), an optional space and a run of
// letters, of digits or of other non-space characters, a run of white space
// that leaves its last character to the word that follows, or white space.
// Letters and digits are Unicode's; bytes that are no UTF-8 count as other
// characters. The words, joined, are the text.
std::vector<std::string_view> splitWords(std::string_view text);

class Tokenizer {
 public:
  // From the texts of the files; `added` may be empty. An error description
  // when a file is malformed, a token id is out of range, given twice or
  // given to no token, the vocabulary lacks <|endoftext|> or a token of a
  // single byte, or a merge names a token the vocabulary lacks. Timestamp
  // tokens the files do not list follow <|notimestamps|> when it is last.
  static std::variant<Tokenizer, std::string> parse(std::string_view vocab, std::string_view merges,
                                                    std::string_view added);
  // From a model folder; all three files must be there.
  static std::variant<Tokenizer, std::string> load(const std::string& folder);

  // Ordinary text to tokens (no special tokens are recognised in it).
  std::vector<int> encode(std::string_view text) const;
  // The bytes of ordinary tokens joined; special and timestamp tokens are
  // left out. Not necessarily whole UTF-8 when cut mid-character.
  std::string decode(const std::vector<int>& tokens) const;
  // The raw bytes one ordinary token stands for; empty for special ones.
  std::string tokenBytes(int id) const;

  // The id of a special token by its text ("<|endoftext|>",
  // "<|startoftranscript|>", "<|en|>", "<|transcribe|>", "<|notimestamps|>",
  // "<|startofprev|>", "<|nospeech|>" or "<|nocaptions|>").
  std::optional<int> special(std::string_view text) const;
  // The first timestamp token, "<|0.00|>"; later ones step by 0.02 s up to
  // "<|30.00|>". -1 when the files know no timestamps.
  int timestampBegin() const { return timestampBegin_; }
  // Ids at or past this are special (end of text and everything after it).
  int firstSpecial() const { return firstSpecial_; }
  int size() const { return static_cast<int>(bytes_.size()); }

 private:
  struct Merge {
    int rank;
    int id;  // of the token the pair becomes
  };
  void encodeWord(std::string_view word, std::vector<int>* out) const;

  std::vector<std::string> bytes_;  // id -> bytes (ordinary) or text (special)
  std::unordered_map<std::string, int> specials_;
  std::unordered_map<uint64_t, Merge> merges_;  // (left id << 32 | right id) -> merge
  std::array<int, 256> byteToken_{};            // the token of each single byte
  int timestampBegin_ = -1;
  int firstSpecial_ = -1;
};

}  // namespace tavrin::platform::whisper
