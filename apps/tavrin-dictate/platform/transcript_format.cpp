#include "platform/transcript_format.hpp"

#include <array>
#include <vector>

#include "platform/regular_file.hpp"

namespace tavrin::platform {

namespace {

// Spoken punctuation. The decoder cannot tell the command "period" from the
// word, so the rule is one of position, simple enough to predict while
// speaking: a mark command (comma, period, full stop, question mark,
// exclamation mark or point) is a command only right after a word that is
// not a determiner ("the period of the signal", "a comma" keep the word),
// and a line command (new line, new paragraph) also right after a mark or a
// line break. Anywhere else, at the very start of the transcript included,
// the words stay words.
struct Command {
  std::array<std::string_view, 2> words;  // the second empty for one word
  std::string_view mark;
  TranscriptEnd::Last kind;
};

constexpr Command kCommands[] = {
    {{"comma", ""}, ",", TranscriptEnd::Last::comma},
    {{"period", ""}, ".", TranscriptEnd::Last::sentenceMark},
    {{"full", "stop"}, ".", TranscriptEnd::Last::sentenceMark},
    {{"question", "mark"}, "?", TranscriptEnd::Last::sentenceMark},
    {{"exclamation", "mark"}, "!", TranscriptEnd::Last::sentenceMark},
    {{"exclamation", "point"}, "!", TranscriptEnd::Last::sentenceMark},
    {{"new", "line"}, "\n", TranscriptEnd::Last::lineBreak},
    {{"new", "paragraph"}, "\n\n", TranscriptEnd::Last::lineBreak},
};

constexpr std::string_view kDeterminers[] = {
    "a",   "an",    "the",   "this",  "that", "these",   "those", "each", "every",
    "per", "any",   "no",    "some",  "my",   "your",    "his",   "her",  "its",
    "our", "their", "whose", "which", "what", "another", "one"};

// The first person is written upper-case wherever it stands.
constexpr std::pair<std::string_view, std::string_view> kPronouns[] = {
    {"i", "I"}, {"i'm", "I'm"}, {"i'd", "I'd"}, {"i'll", "I'll"}, {"i've", "I've"}};

bool isDeterminer(std::string_view word) {
  for (std::string_view d : kDeterminers) {
    if (word == d)
      return true;
  }
  return false;
}

bool allowedAfter(TranscriptEnd::Last command, TranscriptEnd::Last last) {
  using Last = TranscriptEnd::Last;
  if (command == Last::lineBreak)
    return last == Last::word || last == Last::comma || last == Last::sentenceMark ||
           last == Last::lineBreak;
  return last == Last::word;
}

std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> words;
  size_t at = 0;
  while (at < text.size()) {
    const size_t start = text.find_first_not_of(" \t\n", at);
    if (start == std::string_view::npos)
      break;
    const size_t end = std::min(text.find_first_of(" \t\n", start), text.size());
    words.push_back(baseWord(text.substr(start, end - start)));
    at = end;
  }
  return words;
}

std::string lowerCase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// One word as the engine wrote it: the word itself, its lower-case form
// (what the vocabulary and the commands are looked up by) and the marks
// attached to its end.
struct Token {
  std::string_view word;
  std::string lower;
  std::string marks;
};

constexpr std::string_view kAttachedMarks = ",.?!;:";

Token tokenOf(std::string_view text) {
  size_t end = text.size();
  while (end > 0 && kAttachedMarks.find(text[end - 1]) != std::string_view::npos)
    --end;
  return {text.substr(0, end), lowerCase(text.substr(0, end)), std::string(text.substr(end))};
}

// Quotes and brackets that Whisper writes around a word ("(JSON)"): the
// word inside is looked up without them, and they stay around its form.
constexpr std::string_view kOpening = "\"([";
constexpr std::string_view kClosing = "\")]";
constexpr std::string_view kPossessive = "'s";

// The form of a bare word: a word of the vocabulary in its written form,
// also before a possessive ("TypeScript's"); any other word as the engine
// wrote it, so that Whisper's case stays where the vocabulary says nothing
// else ("Rust" at a sentence's start, or the word "rust").
std::string bareForm(std::string_view word, const WrittenForms& forms) {
  const std::string lower = lowerCase(word);
  for (const auto& [spoken, written] : kPronouns) {
    if (lower == spoken)
      return std::string(written);
  }
  const auto found = forms.find(lower);
  if (found != forms.end() && found->second != lower)
    return found->second;
  if (lower.size() > kPossessive.size() && lower.ends_with(kPossessive)) {
    const std::string_view stem = word.substr(0, word.size() - kPossessive.size());
    const auto owner = forms.find(lower.substr(0, stem.size()));
    if (owner != forms.end() && owner->second != owner->first)
      return owner->second + std::string(word.substr(stem.size()));
  }
  return std::string(word);
}

std::string writtenForm(const Token& token, const WrittenForms& forms) {
  const std::string_view word = token.word;
  const size_t first = std::min(word.find_first_not_of(kOpening), word.size());
  const size_t last = word.find_last_not_of(kClosing);
  if (last == std::string_view::npos || last < first)
    return std::string(word);  // nothing but quotes and brackets
  return std::string(word.substr(0, first)) +
         bareForm(word.substr(first, last + 1 - first), forms) + std::string(word.substr(last + 1));
}

// Checks one field of a table line: UTF-8, and no control character.
bool validField(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f)
      return false;
    if (byte < 0x80) {
      ++i;
      continue;
    }
    size_t length;
    uint32_t code;
    if (byte >= 0xc2 && byte <= 0xdf) {
      length = 2;
      code = byte & 0x1fU;
    } else if (byte >= 0xe0 && byte <= 0xef) {
      length = 3;
      code = byte & 0x0fU;
    } else if (byte >= 0xf0 && byte <= 0xf4) {
      length = 4;
      code = byte & 0x07U;
    } else {
      return false;
    }
    if (i + length > text.size())
      return false;
    for (size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xc0U) != 0x80U)
        return false;
      code = (code << 6) | (next & 0x3fU);
    }
    // Over-long forms, surrogates and values past the last code point.
    if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) ||
        (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff)
      return false;
    i += length;
  }
  return true;
}

}  // namespace

std::string_view baseWord(std::string_view word) {
  if (word.size() < 4 || word.back() != ')')
    return word;
  const size_t open = word.rfind('(');
  if (open == std::string_view::npos || open == 0 || open + 2 >= word.size())
    return word;
  for (size_t i = open + 1; i + 1 < word.size(); ++i) {
    if (word[i] < '0' || word[i] > '9')
      return word;
  }
  return word.substr(0, open);
}

std::optional<WrittenForms> parseWrittenForms(std::string_view text) {
  if (text.size() > kWrittenFormsMaxBytes)
    return std::nullopt;
  WrittenForms forms;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos)
      return std::nullopt;
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    const size_t tab = line.find('\t');
    if (line.size() > kWrittenFormsMaxLineBytes || tab == std::string_view::npos)
      return std::nullopt;
    if (line.substr(0, tab) == "#") {
      if (!text.empty() || line.substr(tab + 1) != std::to_string(forms.size()))
        return std::nullopt;
      return forms;
    }
    const std::string_view spoken = line.substr(0, tab);
    const std::string_view written = line.substr(tab + 1);
    if (spoken.empty() || written.empty() || spoken.find(' ') != std::string_view::npos ||
        written.front() == ' ' || written.back() == ' ' || !validField(spoken) ||
        !validField(written))
      return std::nullopt;
    if (!forms.emplace(spoken, written).second)
      return std::nullopt;
  }
  return std::nullopt;  // no closing line: cut short
}

std::optional<WrittenForms> loadWrittenForms(const std::string& path) {
  const std::optional<std::string> text = readRegularFile(path, kWrittenFormsMaxBytes);
  if (!text)
    return std::nullopt;
  return parseWrittenForms(*text);
}

FormattedText formatTranscript(std::string_view words, const WrittenForms& forms,
                               const TranscriptEnd& before) {
  using Last = TranscriptEnd::Last;
  FormattedText out{{}, before};
  TranscriptEnd& end = out.end;
  // Where the marks attached to the last word start in out.text; npos when
  // they are in text delivered before, which stays as it is.
  size_t marksAt = std::string::npos;
  std::vector<Token> tokens;
  for (std::string_view piece : split(words))
    tokens.push_back(tokenOf(piece));
  for (size_t i = 0; i < tokens.size();) {
    const Command* command = nullptr;
    for (const Command& c : kCommands) {
      const bool two = !c.words[1].empty();
      if (tokens[i].lower == c.words[0] &&
          (!two || (i + 1 < tokens.size() && tokens[i + 1].lower == c.words[1])) &&
          allowedAfter(c.kind, end.last)) {
        command = &c;
        break;
      }
    }
    if (command != nullptr) {
      if (command->kind != Last::lineBreak && !end.marks.empty()) {
        // The command says which mark the word takes: it replaces the
        // engine's own, or, delivered before, stays if it is the same.
        if (marksAt != std::string::npos)
          out.text.erase(marksAt);
        if (marksAt != std::string::npos || end.marks != command->mark)
          out.text += command->mark;
      } else {
        out.text += command->mark;
      }
      end.marks.clear();
      marksAt = std::string::npos;
      end.last = command->kind;
      if (command->kind == Last::sentenceMark)
        end.sentenceEnded = true;
      i += command->words[1].empty() ? 1 : 2;
      continue;
    }
    const Token& token = tokens[i];
    if (token.word.empty() && end.last != Last::nothing && end.last != Last::lineBreak) {
      // Marks alone, as Whisper writes them after a word it had ended:
      // they belong to that word.
      if (marksAt == std::string::npos)
        marksAt = out.text.size();
      out.text += token.marks;
      end.marks += token.marks;
      end.sentenceEnded =
          end.sentenceEnded || token.marks.find_first_of(".?!") != std::string::npos;
      ++i;
      continue;
    }
    std::string written = writtenForm(token, forms);
    // A sentence starts upper-case, inside a quote or bracket too.
    const size_t initial = written.find_first_not_of(kOpening);
    if (end.sentenceEnded && initial != std::string::npos && written[initial] >= 'a' &&
        written[initial] <= 'z')
      written[initial] = static_cast<char>(written[initial] - 'a' + 'A');
    if (end.last != Last::nothing && end.last != Last::lineBreak)
      out.text += ' ';
    out.text += written;
    marksAt = token.marks.empty() ? std::string::npos : out.text.size();
    out.text += token.marks;
    end.marks = token.marks;
    end.last = isDeterminer(token.lower) ? Last::determiner : Last::word;
    end.sentenceEnded = token.marks.find_first_of(".?!") != std::string::npos;
    ++i;
  }
  return out;
}

}  // namespace tavrin::platform
