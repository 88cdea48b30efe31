// Whisper's byte-level BPE tokenizer, read from the model's own files
// (vocab.json, merges.txt and added_tokens.json, or tokenizer.json).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

namespace tavrin::platform::whisper {

// Bounds on the tokenizer's files, read whole.
inline constexpr size_t kMaxTokenizerFileBytes = 8 * 1024 * 1024;

class Tokenizer {
 public:
  // From the texts of the files; `added` may be empty. An error description
  // when a file is malformed, a token id is out of range or given twice, or
  // a merge names a token the vocabulary lacks.
  static std::variant<Tokenizer, std::string> parse(std::string_view vocab, std::string_view merges,
                                                    std::string_view added);
  // From a model folder.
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
  // The first timestamp token, "<|0.00|>"; later ones step by 0.02 s.
  int timestampBegin() const { return timestampBegin_; }
  // Ids at or past this are special (end of text and everything after it).
  int firstSpecial() const { return firstSpecial_; }
  int size() const { return static_cast<int>(bytes_.size()); }

 private:
  std::vector<std::string> bytes_;  // id -> bytes (ordinary) or text (special)
  std::unordered_map<std::string, int> ids_;
  std::unordered_map<std::string, int> mergeRank_;  // "left right" -> rank
  std::unordered_map<std::string, int> specials_;
  int timestampBegin_ = -1;
  int firstSpecial_ = -1;
};

}  // namespace tavrin::platform::whisper
