// The classes of code points the tokenizer splits words by.
#pragma once

namespace tavrin::platform::whisper {

// Letters (general category L) and numbers (N) of Unicode.
bool isUnicodeLetter(char32_t code);
bool isUnicodeNumber(char32_t code);

}  // namespace tavrin::platform::whisper
