// The written forms of the vocabulary of code: how a word that the decoder
// writes in lower case is written in a transcript ("json" is "JSON").
#pragma once

#include <map>
#include <optional>
#include <string>

namespace tavrin::platform {

// Engine word to written form.
using WrittenForms = std::map<std::string, std::string>;

// The table of a file of "engine word<TAB>written form" lines, UTF-8, each
// ending in a line feed. Empty when the file cannot be read, holds no line,
// or any line is not two non-empty fields without spaces in the engine word
// (a file cut short ends inside a line, or is empty), or names a word twice.
std::optional<WrittenForms> parseWrittenForms(const std::string& text);
std::optional<WrittenForms> readWrittenForms(const std::string& path);

}  // namespace tavrin::platform
