// The JSON text of one output line.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "output.hpp"

namespace tavrin {
namespace {

// Checks the JSON line made from an output object in two ways over one table of cases. Each case
// runs through both parameterised tests: one compares the string that serialize returns, the other
// redirects standard output into a pipe, calls emit and compares the bytes that arrive. The
// redirection changes a descriptor shared by the whole process, so it is undone before the bytes
// are read back.
struct SerializeCase {
  const char* name;
  OutputObject object;
  // Empty means that serialize gives no text for this object and emit must write nothing.
  std::string text;
};

void PrintTo(const SerializeCase& c, std::ostream* os) {
  *os << c.name;
}

class Serialize : public testing::TestWithParam<SerializeCase> {};

TEST_P(Serialize, GivesCompactUtf8Json) {
  EXPECT_EQ(serialize(GetParam().object), GetParam().text);
}

// What emit hands to standard output, read back through a pipe.
std::string emitted(const OutputObject& object) {
  // Text already waiting in stdio's buffer could otherwise be flushed into the pipe and be counted
  // as emit's.
  std::fflush(stdout);
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0)
    return "pipe failed";
  const int saved = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
  dup2(ends[1], STDOUT_FILENO);
  // Standard output is now the only write end, so restoring it below closes the pipe for writing
  // and lets the read loop reach end of file.
  close(ends[1]);
  // Nothing reads until emit returns, so its output has to fit in the pipe's buffer or the write
  // would block.
  emit(object);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  std::string bytes;
  char block[4096];
  ssize_t got = 0;
  while ((got = read(ends[0], block, sizeof block)) > 0)
    bytes.append(block, static_cast<size_t>(got));
  close(ends[0]);
  return bytes;
}

// The line is the text and one line end; an object without text writes nothing.
TEST_P(Serialize, EmitWritesTheLineOrNothing) {
  const std::string& text = GetParam().text;
  EXPECT_EQ(emitted(GetParam().object), text.empty() ? "" : text + "\n");
}

// The keys of "TwoKeys" go in as type, text and are expected sorted. "NulInsideText" passes a
// length of 3, as the string would otherwise end at the NUL after "a". In "InvalidByte" the
// literal is split because "\xffb" would be read as one hex escape.
INSTANTIATE_TEST_SUITE_P(
    Output, Serialize,
    testing::Values(
        SerializeCase{"Probe", {{"supported", true}}, R"({"supported":true})"},
        SerializeCase{"Stopped", {{"type", std::string("stopped")}}, R"({"type":"stopped"})"},
        SerializeCase{"False", {{"b", false}}, R"({"b":false})"},
        SerializeCase{"QuoteBackslashLineBreak",
                      {{"text", std::string("a\"b\\c\nd\re")}},
                      R"({"text":"a\"b\\c\nd\re"})"},
        SerializeCase{"ControlCharacters",
                      {{"text", std::string("\x01\t\x1f\x7f", 4)}},
                      "{\"text\":\"\\u0001\\t\\u001f\x7f\"}"},
        SerializeCase{
            "NulInsideText", {{"text", std::string("a\0b", 3)}}, R"({"text":"a\u0000b"})"},
        SerializeCase{"NonAsciiAsUtf8",
                      {{"text", std::string("gr\u00fc\u00df \u20ac \U0001F600")}},
                      "{\"text\":\"gr\u00fc\u00df \u20ac \U0001F600\"}"},
        SerializeCase{"SlashUnescaped", {{"text", std::string("a/b")}}, R"({"text":"a/b"})"},
        // A string that is not valid UTF-8 cannot be serialised: no text.
        SerializeCase{"InvalidByte",
                      {{"text", std::string("a\xff"
                                            "b")}},
                      ""},
        SerializeCase{"TruncatedSequence", {{"text", std::string("b\xc3")}}, ""},
        SerializeCase{"LoneContinuation", {{"text", std::string("\x80")}}, ""},
        SerializeCase{"OverlongSlash", {{"text", std::string("\xc0\xaf")}}, ""},
        SerializeCase{"EncodedSurrogate", {{"text", std::string("\xed\xa0\x80")}}, ""},
        SerializeCase{"BeyondUnicode", {{"text", std::string("\xf4\x90\x80\x80")}}, ""},
        SerializeCase{"InvalidKey", {{"a\xfe", std::string("ok")}}, ""},
        SerializeCase{"InvalidBesideValidKey",
                      {{"type", std::string("interim")}, {"text", std::string("\xe2\x82")}},
                      ""},
        SerializeCase{"LargestCodePoint",
                      {{"text", std::string("\xf4\x8f\xbf\xbf")}},
                      "{\"text\":\"\xf4\x8f\xbf\xbf\"}"},
        SerializeCase{"TwoKeys",
                      {{"type", std::string("interim")}, {"text", std::string("hi")}},
                      R"({"text":"hi","type":"interim"})"}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace tavrin
