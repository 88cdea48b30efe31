/*
 * Turns text into token ids and back by byte-level pair merging, with tables read from vocab.json,
 * merges.txt and added_tokens.json. load() reads the files and parse() checks them before a
 * Tokenizer exists, so the encoding and decoding code can index its tables without further checks.
 * Text to encode is cut into words by forEachWord(), and encodeWord() turns each word's bytes into
 * single-byte tokens and joins them by merge rank. The id of <|endoftext|> divides the id space:
 * ordinary tokens lie below it, special ones from it on, and decoding leaves the latter out.
 */
#include "platform/whisper/tokenizer.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <queue>

#include "platform/regular_file.hpp"
#include "platform/whisper/tokenizer_unicode.hpp"

namespace tavrin::platform::whisper {

namespace {

// Ids past this are refused before they size anything.
constexpr int kMaxTokens = 1 << 20;
// Timestamps <|0.00|> to <|30.00|>, in steps of 0.02 s.
constexpr int kTimestamps = 1501;

// Quotes file text for an error message as a JSON string in pure ASCII. Invalid UTF-8 is replaced,
// where the library's default would throw.
std::string shown(std::string_view text) {
  return nlohmann::json(std::string(text))
      .dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// Works in whole centiseconds, so no rounding can creep into the text: index 55 is 110
// centiseconds and gives <|1.10|>. The fraction is padded to two digits, so index 1 gives
// <|0.02|>, not <|0.2|>.
std::string timestampText(int index) {
  const int centiseconds = index * 2;
  std::string fraction = std::to_string(centiseconds % 100);
  if (fraction.size() < 2)
    fraction.insert(0, "0");
  return "<|" + std::to_string(centiseconds / 100) + "." + fraction + "|>";
}

// The byte-level alphabet: every byte is written as one printable code
// point, the printable ones as themselves, the others (control bytes, space,
// and a few of Latin-1) as 256 onwards in byte order.
struct ByteAlphabet {
  std::array<char32_t, 256> codeOf{};
  // 188 bytes are printable and stand for themselves; the other 68 take 256 to 323, hence 324
  // places. Space is the 33rd of those, so it is written as U+0120.
  std::array<int, 324> byteOf{};  // by code point; -1 where none

  ByteAlphabet() {
    byteOf.fill(-1);
    char32_t next = 256;
    for (int b = 0; b < 256; ++b) {
      const bool printable = (b >= '!' && b <= '~') || (b >= 0xa1 && b <= 0xac) || b >= 0xae;
      codeOf[b] = printable ? static_cast<char32_t>(b) : next++;
      byteOf[codeOf[b]] = b;
    }
  }
};

const ByteAlphabet& alphabet() {
  static const ByteAlphabet table;
  return table;
}

// One code point of UTF-8 text at `at`, and its length in bytes; an invalid
// or cut sequence is one byte of no class (kNone).
constexpr char32_t kNone = 0xffffffff;

// Needs `at` to be inside the text. `*length` is 1 unless a whole valid sequence was read, so a
// caller that steps by it moves on even over broken bytes.
char32_t decodeUtf8(std::string_view text, size_t at, size_t* length) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  *length = 1;
  if (lead < 0x80)
    return lead;
  size_t count = 0;
  char32_t code = 0;
  // The smallest code point that needs this many bytes. Anything lower is an overlong form and is
  // refused: c0 80 would otherwise pass for U+0000.
  char32_t least = 0;
  if ((lead & 0xe0) == 0xc0) {
    count = 2;
    code = lead & 0x1f;
    least = 0x80;
  } else if ((lead & 0xf0) == 0xe0) {
    count = 3;
    code = lead & 0x0f;
    least = 0x800;
  } else if ((lead & 0xf8) == 0xf0) {
    count = 4;
    code = lead & 0x07;
    least = 0x10000;
  } else {
    return kNone;
  }
  if (text.size() - at < count)
    return kNone;
  for (size_t i = 1; i < count; ++i) {
    if ((byte(at + i) & 0xc0) != 0x80)
      return kNone;
    code = (code << 6) | (byte(at + i) & 0x3f);
  }
  if (code < least || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
    return kNone;
  *length = count;
  return code;
}

// Unicode's White_Space.
bool isSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

enum class Class { letter, number, space, other };

// kNone is sorted out first because it is no code point and should not reach the Unicode lookups.
Class classOf(char32_t c) {
  if (c == kNone)
    return Class::other;
  if (isSpace(c))
    return Class::space;
  if (isUnicodeLetter(c))
    return Class::letter;
  if (isUnicodeNumber(c))
    return Class::number;
  return Class::other;
}

// Calls `piece` with each word of `text`, as splitWords() gives them.
template <typename Piece>
void forEachWord(std::string_view text, Piece&& piece) {
  size_t at = 0;
  while (at < text.size()) {
    // English contractions are split off, in lower case only, and only where a piece begins:
    // "don't" gives "don" and "'t". In "!'s" the apostrophe already belongs to the run of marks,
    // so the pieces are "!'" and "s".
    if (text[at] == '\'' && at + 1 < text.size()) {
      const std::string_view rest = text.substr(at + 1, 2);
      const char next = rest[0];
      size_t length = 0;
      if (next == 's' || next == 't' || next == 'm' || next == 'd')
        length = 2;
      else if (rest == "re" || rest == "ve" || rest == "ll")
        length = 3;
      if (length != 0) {
        piece(text.substr(at, length));
        at += length;
        continue;
      }
    }
    size_t length = 0;
    const char32_t first = decodeUtf8(text, at, &length);
    Class kind = classOf(first);
    size_t runStart = at;
    // One plain space joins the run that follows it, whatever its class: " Hello, you" gives "
    // Hello", "," and " you". Before more white space it stays part of the space run instead.
    if (first == ' ' && at + 1 < text.size()) {
      size_t nextLength = 0;
      const Class next = classOf(decodeUtf8(text, at + 1, &nextLength));
      if (next != Class::space) {
        kind = next;
        runStart = at + 1;
      }
    }
    size_t end = runStart;
    size_t lastStart = runStart;  // where the run's last code point begins
    while (end < text.size()) {
      const char32_t code = decodeUtf8(text, end, &length);
      if (classOf(code) != kind)
        break;
      lastStart = end;
      end += length;
    }
    // In "a   b" the three spaces give a piece of two, and the third starts " b". A run that ends
    // the text stays whole. The test against `at` matters for a single white-space character such
    // as a newline before a word: without it the piece would be empty and the loop would never
    // advance.
    if (kind == Class::space && end < text.size() && lastStart > at)
      end = lastStart;  // the last space goes with the word after the run
    piece(text.substr(at, end - at));
    at = end;
  }
}

// Reads a JSON object of token text to integer ids without building a
// document: vocab.json holds some 50000 of them.
class TokenTable : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Pairs in file order, with repeated keys kept. A map would hide them, and parse() has to see
  // them to tell a harmless repeat from a conflict.
  std::vector<std::pair<std::string, int64_t>> entries;
  std::string error;

  bool null() override { return refuse("a token id is null"); }
  bool boolean(bool) override { return refuse("a token id is true or false"); }
  bool number_integer(number_integer_t value) override { return add(value); }
  // A value above kMaxTokens becomes -1, which add() refuses, so a number too large for int64_t is
  // never cast to it.
  bool number_unsigned(number_unsigned_t value) override {
    return add(value > static_cast<number_unsigned_t>(kMaxTokens) ? -1
                                                                  : static_cast<int64_t>(value));
  }
  bool number_float(number_float_t, const string_t& text) override {
    return refuse("token id " + text + " is not an integer");
  }
  bool string(string_t&) override {
    return refuse(depth_ == 0 ? "is not a JSON object" : "a token id is a string");
  }
  bool binary(binary_t&) override { return refuse("holds binary data"); }
  // Only the outermost object is accepted, so depth_ is 1 wherever a valid id can stand, and 0
  // means the file is a bare value.
  bool start_object(std::size_t) override {
    if (++depth_ != 1)
      return refuse("a token id is an object");
    return true;
  }
  bool key(string_t& text) override {
    key_.assign(text);  // the parser keeps its buffer
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    return refuse(depth_ == 0 ? "is not a JSON object" : "a token id is a list");
  }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    return refuse(std::string("not JSON: ") + e.what());
  }

 private:
  // Moving key_ away is fine because the parser calls key() again before the next value.
  bool add(int64_t id) {
    if (depth_ != 1)
      return refuse("is not a JSON object");
    if (id < 0 || id >= kMaxTokens)
      return refuse("token " + shown(key_) + " has the id " + std::to_string(id) + ", not in 0.." +
                    std::to_string(kMaxTokens - 1));
    entries.emplace_back(std::move(key_), id);
    return true;
  }
  // Returning false from a callback stops the parser. The first reason is kept.
  bool refuse(std::string why) {
    if (error.empty())
      error = std::move(why);
    return false;
  }

  int depth_ = 0;
  std::string key_;
};

// Returns an empty string on success, else what is wrong, and sets `*out` only on success. The
// reserve is a rough guess from the text's size, not a limit.
std::string readTable(std::string_view text, std::vector<std::pair<std::string, int64_t>>* out) {
  TokenTable table;
  table.entries.reserve(text.size() / 16);
  const bool parsed = nlohmann::json::sax_parse(text, &table);
  if (!parsed || !table.error.empty())
    return table.error.empty() ? "not a JSON object of token ids" : table.error;
  *out = std::move(table.entries);
  return "";
}

// Both ids go through uint32_t so that no sign bits spill into the other half: left 1 and right 2
// give 0x100000002.
uint64_t pairKey(int left, int right) {
  return (static_cast<uint64_t>(static_cast<uint32_t>(left)) << 32) | static_cast<uint32_t>(right);
}

}  // namespace

// The views point into `text` and must not outlive it. Joined in order they give the whole text
// again, since every byte goes into exactly one piece.
std::vector<std::string_view> splitWords(std::string_view text) {
  std::vector<std::string_view> words;
  forEachWord(text, [&](std::string_view word) { words.push_back(word); });
  return words;
}

// The order of the stages matters: both tables are placed first, then the first special id is
// found, because the checks on byte tokens and merges compare against it. The first problem found
// ends the parse with its description. An empty `added` means there are no added tokens.
std::variant<Tokenizer, std::string> Tokenizer::parse(std::string_view vocab,
                                                      std::string_view merges,
                                                      std::string_view added) {
  if (vocab.size() > kMaxTokenizerFileBytes || merges.size() > kMaxTokenizerFileBytes ||
      added.size() > kMaxTokenizerFileBytes)
    return "a tokenizer file is larger than " + std::to_string(kMaxTokenizerFileBytes) + " bytes";
  std::vector<std::pair<std::string, int64_t>> ordinary;
  std::vector<std::pair<std::string, int64_t>> extra;
  if (std::string error = readTable(vocab, &ordinary); !error.empty())
    return "vocab.json: " + error;
  if (!added.empty())
    if (std::string error = readTable(added, &extra); !error.empty())
      return "added_tokens.json: " + error;

  Tokenizer t;
  const ByteAlphabet& letters = alphabet();
  // Text in the byte-level alphabet to id, looked up by views.
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, int, Hash, std::equal_to<>> idOfText;
  idOfText.reserve(ordinary.size());
  // Ids are dense: none can be past the number of entries the files hold.
  const size_t entries = ordinary.size() + extra.size();
  t.bytes_.resize(entries);
  std::vector<bool> given(entries);
  // Gives one entry its id, and returns an empty string or the conflict. A free id with a new text
  // is taken. A used id passes only if the same text already holds it with the same bytes; a new
  // text on a used id, or a known text with another id, is an error. Ids are not negative here,
  // since TokenTable refused those, so the cast in the range check is harmless.
  const auto place = [&](const std::string& text, int64_t id, std::string bytes,
                         const char* file) -> std::string {
    if (static_cast<uint64_t>(id) >= entries)
      return std::string(file) + ": token " + shown(text) + " has the id " + std::to_string(id) +
             ", past the " + std::to_string(entries) + " tokens of the files";
    const auto [it, inserted] = idOfText.emplace(text, static_cast<int>(id));
    if (given[id]) {
      // The same entry in both files is no conflict.
      if (!inserted && it->second == id && t.bytes_[id] == bytes)
        return "";
    } else if (inserted) {
      given[id] = true;
      t.bytes_[id] = std::move(bytes);
      return "";
    }
    return std::string(file) + ": token " + shown(text) + " or the id " + std::to_string(id) +
           " is given twice";
  };

  // idOfText keeps the text as the file writes it, while bytes_ gets what it stands for: a token
  // written as U+0120 followed by "the" is stored as the bytes of " the". A literal space is
  // refused, as the alphabet never uses it for a byte.
  for (auto& [text, id] : ordinary) {
    // The token's bytes: each code point of its text is one byte.
    std::string bytes;
    bytes.reserve(text.size());
    for (size_t at = 0; at < text.size();) {
      size_t length = 0;
      const char32_t code = decodeUtf8(text, at, &length);
      if (code == kNone || code >= letters.byteOf.size() || letters.byteOf[code] < 0)
        return "vocab.json: token " + shown(text) + " is not byte-level text";
      bytes.push_back(static_cast<char>(letters.byteOf[code]));
      at += length;
    }
    if (std::string error = place(text, id, std::move(bytes), "vocab.json"); !error.empty())
      return error;
  }
  // Added tokens are plain text, not byte-level text, so their bytes are the text itself. Each of
  // them counts as special.
  for (auto& [text, id] : extra) {
    if (std::string error = place(text, id, text, "added_tokens.json"); !error.empty())
      return error;
    t.specials_[text] = static_cast<int>(id);
  }

  const auto endOfText = idOfText.find("<|endoftext|>");
  if (endOfText == idOfText.end())
    return std::string("vocab.json: no token is <|endoftext|>");
  // <|endoftext|> may come from either file, so it is entered among the specials here even when
  // only vocab.json lists it.
  t.firstSpecial_ = endOfText->second;
  t.specials_["<|endoftext|>"] = t.firstSpecial_;
  for (const auto& [text, id] : t.specials_)
    if (id < t.firstSpecial_)
      return "added_tokens.json: " + shown(text) + " has an id before <|endoftext|>'s";
  // Trailing ids that no entry took (a file listing one entry twice).
  while (!t.bytes_.empty() && !given[t.bytes_.size() - 1]) {
    t.bytes_.pop_back();
    given.pop_back();
  }
  // After this loop each id has a token, and those above firstSpecial_ are all special, so one
  // comparison with firstSpecial_ tells the two kinds apart.
  for (size_t id = 0; id < t.bytes_.size(); ++id) {
    if (!given[id])
      return "no token has the id " + std::to_string(id);
    if (static_cast<int>(id) > t.firstSpecial_ && !t.specials_.contains(t.bytes_[id]))
      return "vocab.json: the ordinary token " + shown(t.bytes_[id]) + " follows <|endoftext|>";
  }

  // Timestamps follow <|notimestamps|>: newer files list them, older ones
  // leave them to be known.
  const auto noTimestamps = t.specials_.find("<|notimestamps|>");
  const auto firstTimestamp = t.specials_.find(timestampText(0));
  // When the file lists timestamps, all 1501 must have consecutive ids, so that an id's distance
  // from timestampBegin_ gives its time. When it lists none, they are appended only if
  // <|notimestamps|> has the last id: as id 9 of 10 tokens, it is followed by timestamps 10 to
  // 1510. In other cases timestampBegin_ keeps its initial value.
  if (firstTimestamp != t.specials_.end()) {
    t.timestampBegin_ = firstTimestamp->second;
    for (int i = 1; i < kTimestamps; ++i) {
      const std::string text = timestampText(i);
      const auto it = t.specials_.find(text);
      if (it == t.specials_.end() || it->second != t.timestampBegin_ + i)
        return "added_tokens.json: " + text + " is not the id " +
               std::to_string(t.timestampBegin_ + i);
    }
  } else if (noTimestamps != t.specials_.end() &&
             noTimestamps->second == static_cast<int>(t.bytes_.size()) - 1) {
    t.timestampBegin_ = static_cast<int>(t.bytes_.size());
    for (int i = 0; i < kTimestamps; ++i) {
      t.bytes_.push_back(timestampText(i));
      t.specials_[t.bytes_.back()] = t.timestampBegin_ + i;
    }
  }

  // Finds the token for each single byte, so that encodeWord() can start from any input, even
  // invalid UTF-8, without a case for unknown bytes.
  for (int b = 0; b < 256; ++b) {
    char text[5] = {};
    const char32_t code = letters.codeOf[b];
    if (code < 0x80) {
      text[0] = static_cast<char>(code);
    } else {
      // Two bytes of UTF-8 are enough, as no code in the alphabet is above 323. The space's U+0120
      // becomes c4 a0. No code is 0 either, so the zeroed array ends the string properly.
      text[0] = static_cast<char>(0xc0 | (code >> 6));
      text[1] = static_cast<char>(0x80 | (code & 0x3f));
    }
    const auto it = idOfText.find(text);
    if (it == idOfText.end() || it->second >= t.firstSpecial_) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02x", b);
      return std::string("vocab.json: no token stands for the byte ") + hex;
    }
    t.byteToken_[b] = it->second;
  }

  // merges.txt: "left right" a line, ranked by their order; a first line
  // "#version: ..." is a comment.
  size_t lineNumber = 0;
  // Goes up with each merge line, even one that repeats a pair. Only the order of ranks counts, so
  // the gaps this leaves change nothing.
  int rank = 0;
  t.merges_.reserve(ordinary.size());
  std::string joined;
  for (size_t at = 0; at < merges.size();) {
    size_t end = merges.find('\n', at);
    if (end == std::string_view::npos)
      end = merges.size();
    std::string_view line = merges.substr(at, end - at);
    at = end + 1;
    ++lineNumber;
    if (!line.empty() && line.back() == '\r')
      line.remove_suffix(1);
    // Only the first line can be the comment, since # is itself a character that tokens may start
    // with. Empty lines are skipped but still counted, to keep the line numbers in messages right.
    if (line.empty() || (lineNumber == 1 && line.starts_with("#version")))
      continue;
    const auto where = [lineNumber] {
      return "merges.txt line " + std::to_string(lineNumber) + ": ";
    };
    // Exactly one space is allowed, with text on both sides. It can't be part of a token, because
    // byte-level text writes the space byte as another character.
    const size_t space = line.find(' ');
    if (space == 0 || space == std::string_view::npos || space + 1 == line.size() ||
        line.find(' ', space + 1) != std::string_view::npos)
      return where() + "not two tokens parted by a space";
    const std::string_view parts[2] = {line.substr(0, space), line.substr(space + 1)};
    int ids[3] = {};
    joined.assign(parts[0]).append(parts[1]);
    const std::string_view names[3] = {parts[0], parts[1], joined};
    // Both halves and the joined text must be ordinary tokens. Merging can therefore never produce
    // a special token, and the bytes of a merged token are those of its halves in order.
    for (int i = 0; i < 3; ++i) {
      const auto it = idOfText.find(names[i]);
      if (it == idOfText.end() || it->second >= t.firstSpecial_)
        return where() + shown(names[i]) + " is no ordinary token of the vocabulary";
      ids[i] = it->second;
    }
    // A pair listed twice keeps its first rank.
    t.merges_.try_emplace(pairKey(ids[0], ids[1]), Merge{rank++, ids[2]});
  }
  return t;
}

// All three files must be readable, though added_tokens.json may be empty. Each is limited in size
// as it is read, before any parsing starts.
std::variant<Tokenizer, std::string> Tokenizer::load(const std::string& folder) {
  std::string texts[3];
  const char* names[3] = {"vocab.json", "merges.txt", "added_tokens.json"};
  for (int i = 0; i < 3; ++i) {
    const std::string path = folder + "/" + names[i];
    std::optional<std::string> text = readRegularFile(path, kMaxTokenizerFileBytes);
    if (!text)
      return path + ": cannot be read, or is no regular file of at most " +
             std::to_string(kMaxTokenizerFileBytes) + " bytes";
    texts[i] = std::move(*text);
  }
  auto parsed = parse(texts[0], texts[1], texts[2]);
  if (auto* error = std::get_if<std::string>(&parsed))
    return folder + "/" + *error;
  return parsed;
}

// Appends to `out` and leaves what it holds. With the merges "b c" at rank 0 and "a b" at rank 1,
// "abc" first becomes a, bc. The queued pair a, b is then stale, as its right side is now bc, and
// the result stays a, bc unless a merge joins those two.
void Tokenizer::encodeWord(std::string_view word, std::vector<int>* out) const {
  // The word's bytes as a list of symbols, and every adjacent pair that a
  // merge joins in a queue by rank, then by place: the pair of the lowest
  // rank is merged first, leftmost first. A merge makes a token that no
  // earlier merge names, so the pairs it forms come later in the order.
  struct Symbol {
    int id;
    int prev;
    int next;  // -1 at the ends; a merged-away symbol is skipped by both
  };
  struct Candidate {
    int rank;
    int left;  // the left symbol's index
    int leftId;
    int rightId;
    int merged;  // the token the pair becomes
    // The queue uses std::greater, so its top is the smallest candidate: lowest rank, then
    // leftmost.
    bool operator>(const Candidate& other) const {
      return rank != other.rank ? rank > other.rank : left > other.left;
    }
  };
  const int count = static_cast<int>(word.size());
  std::vector<Symbol> symbols(word.size());
  for (int i = 0; i < count; ++i)
    symbols[i] = {byteToken_[static_cast<unsigned char>(word[i])], i - 1,
                  i + 1 < count ? i + 1 : -1};
  std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
  // Queues the pair that starts at `left` if a merge joins it. Both ids are recorded as they are
  // now, because outdated entries are not removed from the queue but recognised when popped.
  const auto offer = [&](int left) {
    if (left < 0 || symbols[left].next < 0)
      return;
    const int right = symbols[left].next;
    const auto it = merges_.find(pairKey(symbols[left].id, symbols[right].id));
    if (it != merges_.end())
      queue.push({it->second.rank, left, symbols[left].id, symbols[right].id, it->second.id});
  };
  for (int i = 0; i + 1 < count; ++i)
    offer(i);
  while (!queue.empty()) {
    const Candidate pair = queue.top();
    queue.pop();
    Symbol& left = symbols[pair.left];
    // Stale when either side has merged since: ids only ever change to
    // tokens made later.
    if (left.id != pair.leftId || left.next < 0 || symbols[left.next].id != pair.rightId)
      continue;
    const int right = left.next;
    // The left symbol takes over the merged token and the right one is unlinked. Indices never
    // shift, so the places held by queued candidates remain valid.
    left.id = pair.merged;
    left.next = symbols[right].next;
    if (left.next >= 0)
      symbols[left.next].prev = pair.left;
    // No candidate holds the id -1, so entries that start at this dead symbol fail the stale test.
    symbols[right].id = -1;
    // Only the two pairs that touch the new token can have changed, so only these are looked up
    // again.
    offer(left.prev);
    offer(pair.left);
  }
  // Symbol 0 is never merged away, since a merge keeps its left side, so the list always starts
  // there. An empty word adds nothing.
  for (int i = count > 0 ? 0 : -1; i >= 0; i = symbols[i].next)
    out->push_back(symbols[i].id);
}

// Never gives a special token: the text "<|endoftext|>" is encoded as ordinary characters, and a
// caller that wants the token itself asks special(). With a negative firstSpecial_ there is no
// vocabulary to use, and the result is empty.
std::vector<int> Tokenizer::encode(std::string_view text) const {
  std::vector<int> tokens;
  if (firstSpecial_ < 0)
    return tokens;
  forEachWord(text, [&](std::string_view word) { encodeWord(word, &tokens); });
  return tokens;
}

// Special tokens, timestamps and ids out of range are skipped without an error. Tokens are joined
// as bytes because one may hold just part of a UTF-8 character, so the result is valid text only
// if the tokens together complete each character.
std::string Tokenizer::decode(const std::vector<int>& tokens) const {
  std::string text;
  for (int id : tokens)
    if (id >= 0 && id < firstSpecial_)
      text += bytes_[static_cast<size_t>(id)];
  return text;
}

// Gives an empty string for special or unknown ids, as decode() does, so the two agree on what a
// token adds to the text.
std::string Tokenizer::tokenBytes(int id) const {
  if (id < 0 || id >= firstSpecial_)
    return "";
  return bytes_[static_cast<size_t>(id)];
}

// Needs the exact text, marks included. It also finds <|endoftext|> and the timestamps that
// parse() appended itself.
std::optional<int> Tokenizer::special(std::string_view text) const {
  const auto it = specials_.find(std::string(text));
  if (it == specials_.end())
    return std::nullopt;
  return it->second;
}

}  // namespace tavrin::platform::whisper
