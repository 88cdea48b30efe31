// Turns the decoder's words into text as a person would write it: words of
// the vocabulary in their written form, "I" upper-case, and spoken
// punctuation commands as their marks. A pure function of the words, applied
// to each piece of text the engine delivers; the session sees only its
// result. One formatter serves both engines: PocketSphinx's lower-case
// words, and Whisper's text, cased and with marks attached to its words
// ("Hello,"), whose case is kept where the vocabulary has no other form.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tavrin::platform {

// Engine word to its written form, such as "json" to "JSON".
using WrittenForms = std::unordered_map<std::string, std::string>;

// Bounds on a table file: it is read whole into memory.
inline constexpr size_t kWrittenFormsMaxBytes = 1024 * 1024;
inline constexpr size_t kWrittenFormsMaxLineBytes = 256;

// A table in its file form: UTF-8 lines "engine word<TAB>written form",
// then the closing line "#<TAB>" and the number of entries, every line ended
// by a line feed. A table cut short lacks that line or its count, wherever
// the cut falls, and a cut table is refused as a whole. Empty when the
// closing line is missing, counts otherwise or is not the last, or when any
// line is malformed: empty, over the line bound, without exactly one tab,
// with an empty field, a space in the engine word, a control character, a
// space at either end of the written form, text that is not UTF-8, or an
// engine word given twice.
std::optional<WrittenForms> parseWrittenForms(std::string_view text);
// The same from a regular file of at most kWrittenFormsMaxBytes; empty when
// it cannot be read or is malformed.
std::optional<WrittenForms> loadWrittenForms(const std::string& path);

// How the transcript before a piece of text ends: what a command at the
// start of the piece attaches to, and whether its first word begins a
// sentence.
struct TranscriptEnd {
  enum class Last { nothing, word, determiner, comma, sentenceMark, lineBreak };
  Last last = Last::nothing;
  bool sentenceEnded = false;  // a sentence mark came after the last word
  std::string marks;           // the marks the engine attached to the last word
};

struct FormattedText {
  std::string text;   // with its separator from the text before it
  TranscriptEnd end;  // how the transcript ends with it
};

// An engine word without the mark of an alternative pronunciation:
// "read(2)" is the word "read".
std::string_view baseWord(std::string_view word);

// The engine's words (separated by spaces, alternative pronunciations
// marked "word(2)", marks that the engine wrote attached to a word's end) as
// written text that follows text ending as `before`. A spoken command takes
// the place of the marks the engine attached to the word before it, and
// drops its own. A word of the vocabulary takes its written form inside
// quotes or brackets ("(JSON)") and before a possessive ("TypeScript's").
FormattedText formatTranscript(std::string_view words, const WrittenForms& forms,
                               const TranscriptEnd& before);

}  // namespace tavrin::platform
