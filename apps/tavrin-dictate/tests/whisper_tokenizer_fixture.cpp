/*
 * Builds the three tokenizer files as strings in memory. One running counter numbers the tokens
 * across vocab and added, so inserting a merge or a special token shifts every later id.
 */
#include "whisper_tokenizer_fixture.hpp"

#include <nlohmann/json.hpp>
#include <vector>

namespace tavrin::test {

std::string byteLevel(std::string_view bytes) {
  // Printable bytes stand for themselves; the others take the code points
  // from 256 on, in byte order.
  std::u32string codes;
  for (unsigned char b : bytes) {
    char32_t code = 256;
    // Counts the unprintable bytes below b. A space (0x20) has 32 before it, giving 256 + 32 =
    // 288, which is "Ġ".
    for (int other = 0; other < b; ++other)
      if (!((other >= 0x21 && other <= 0x7e) || (other >= 0xa1 && other <= 0xac) || other >= 0xae))
        ++code;
    if ((b >= 0x21 && b <= 0x7e) || (b >= 0xa1 && b <= 0xac) || b >= 0xae)
      code = b;
    codes.push_back(code);
  }
  std::string text;
  for (char32_t code : codes) {
    if (code < 0x80) {
      text.push_back(static_cast<char>(code));
    } else {
      // Two bytes are enough because the codes stop at 323; 288 becomes 0xc4 0xa0.
      text.push_back(static_cast<char>(0xc0 | (code >> 6)));
      text.push_back(static_cast<char>(0x80 | (code & 0x3f)));
    }
  }
  return text;
}

TokenizerFiles tokenizerFixture(bool listTimestamps) {
  nlohmann::ordered_json vocab = nlohmann::ordered_json::object();
  for (int b = 0; b < 256; ++b)
    vocab[byteLevel(std::string(1, static_cast<char>(b)))] = b;
  TokenizerFiles files;
  files.merges = "#version: 0.2\n";
  int next = 256;
  for (const char* merge : kFixtureMerges) {
    const std::string line = merge;
    files.merges += line + "\n";
    // The token is both halves joined without the space: "Ġ t" adds "Ġt" as 256. The 12 merges end
    // at 267, so <|endoftext|> is 268.
    vocab[line.substr(0, line.find(' ')) + line.substr(line.find(' ') + 1)] = next++;
  }
  vocab["<|endoftext|>"] = next++;
  files.vocab = vocab.dump();
  nlohmann::ordered_json added = nlohmann::ordered_json::object();
  for (const char* special :
       {"<|startoftranscript|>", "<|en|>", "<|translate|>", "<|transcribe|>", "<|startoflm|>",
        "<|startofprev|>", "<|nocaptions|>", "<|notimestamps|>"})
    added[special] = next++;
  if (listTimestamps)
    for (int i = 0; i <= 1500; ++i) {
      char text[16];
      // Steps of 0.02 in integer arithmetic: i = 1 gives <|0.02|> and i = 1500 gives <|30.00|>.
      std::snprintf(text, sizeof text, "<|%d.%02d|>", i * 2 / 100, i * 2 % 100);
      added[text] = next++;
    }
  files.added = added.dump(2);
  return files;
}

}  // namespace tavrin::test
