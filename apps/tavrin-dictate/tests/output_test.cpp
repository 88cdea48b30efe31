// The JSON text of one output line.
#include <gtest/gtest.h>

#include <string>

#include "output.hpp"

namespace tavrin {
namespace {

struct SerializeCase {
  const char* name;
  OutputObject object;
  std::string text;
};

void PrintTo(const SerializeCase& c, std::ostream* os) {
  *os << c.name;
}

class Serialize : public testing::TestWithParam<SerializeCase> {};

TEST_P(Serialize, GivesCompactUtf8Json) {
  EXPECT_EQ(serialize(GetParam().object), GetParam().text);
}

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
        SerializeCase{"InvalidUtf8BecomesReplacement",
                      {{"text", std::string("a\xff"
                                            "b\xc3")}},
                      "{\"text\":\"a\uFFFDb\uFFFD\"}"},
        SerializeCase{"TwoKeys",
                      {{"type", std::string("interim")}, {"text", std::string("hi")}},
                      R"({"text":"hi","type":"interim"})"}),
    [](const auto& test) { return std::string(test.param.name); });

}  // namespace
}  // namespace tavrin
