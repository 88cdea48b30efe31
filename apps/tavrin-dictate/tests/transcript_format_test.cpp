// The engine's words as written text: one table of cases, each a run of
// pieces as the engine delivers them one after another, and the table file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "platform/transcript_format.hpp"

namespace tavrin::platform {
namespace {

// Runs formatTranscript over engine pieces one by one, carrying the returned end state into the
// next call, and compares the joined text with the wanted transcript. It then checks the table of
// written forms twice: parseWrittenForms on strings held in memory, and loadWrittenForms on files
// in a scratch folder, where size and kind of file matter too. The formatting cases share kForms,
// in which "npm" and "rust" map to themselves, so a word the engine already cased, such as "Rust",
// can be seen to keep its case. The table cases build their input with closed(), which adds the
// closing count line.
const WrittenForms kForms = {{"json", "JSON"}, {"typescript", "TypeScript"},
                             {"npm", "npm"},   {"nodejs", "Node.js"},
                             {"cafe", "café"}, {"rust", "rust"}};

struct FormatCase {
  // Becomes the last part of the test's name, so it must be unique within the suite and hold only
  // letters, digits and underscores, or GoogleTest refuses the suite.
  const char* name;
  std::vector<std::string> pieces;  // engine texts, delivered in this order
  std::string text;                 // the transcript they make, joined
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FormatCase. Without it a failure would print the raw bytes of the struct.
void PrintTo(const FormatCase& c, std::ostream* os) {
  *os << c.name;
}

class Formatting : public testing::TestWithParam<FormatCase> {};

TEST_P(Formatting, GivesTheWrittenTranscript) {
  // The default value stands for the start of a transcript. It is declared outside the loop
  // because one state has to live through all the pieces of a case.
  TranscriptEnd end;
  std::string text;
  for (const std::string& piece : GetParam().pieces) {
    FormattedText formatted = formatTranscript(piece, kForms, end);
    // Nothing is put between the pieces here, so the returned texts must themselves hold the space
    // or line break that joins them: "go forward" and "ten meters" have to add up to "go forward
    // ten meters".
    text += formatted.text;
    // The next piece depends on this state. In "done period", "new line", "so it goes" the capital
    // of "So" is due to a mark two pieces earlier, so the state must outlive the line break
    // between them.
    end = formatted.end;
  }
  EXPECT_EQ(text, GetParam().text);
}

// Spoken marks are commands only where a mark can stand. In "yes comma comma done period period"
// the first comma becomes a mark, the second follows a mark and stays a word, the first period
// ends the sentence, and the last one is again a word, now with a capital: "yes, comma done.
// Period". After a determiner, at the start, after a line break or inside quotes the words stay
// words as well. A change to one rule can move several of these cases, so read them together.
INSTANTIATE_TEST_SUITE_P(
    Transcript, Formatting,
    testing::Values(
        FormatCase{"PlainWords", {"go forward ten meters"}, "go forward ten meters"},
        FormatCase{"Nothing", {"", "hello", ""}, "hello"},
        FormatCase{"PiecesJoinWithOneSpace", {"go forward", "ten meters"}, "go forward ten meters"},
        FormatCase{"WrittenForms",
                   {"open the json file in typescript with nodejs at the cafe"},
                   "open the JSON file in TypeScript with Node.js at the café"},
        FormatCase{"FirstPersonAlways",
                   {"i think i'm sure i'll see what i've done"},
                   "I think I'm sure I'll see what I've done"},
        FormatCase{
            "AlternativePronunciations", {"read(2) the json(3) file(10)"}, "read the JSON file"},
        FormatCase{"NotAPronunciationMark", {"f(x) (2) a(b)"}, "f(x) (2) a(b)"},
        FormatCase{"CommaAndPeriod", {"foo comma bar period"}, "foo, bar."},
        FormatCase{"SentenceMarksCapitalise",
                   {"is it done question mark yes exclamation point it works exclamation mark "
                    "so full stop json follows period i too"},
                   "is it done? Yes! It works! So. JSON follows. I too"},
        FormatCase{"NewLineAndParagraph",
                   {"first new line second comma new line third period new paragraph fourth"},
                   "first\nsecond,\nthird.\n\nFourth"},
        FormatCase{"LineBreaksInARow", {"a line new line new line next"}, "a line\n\nnext"},
        FormatCase{"WordAfterADeterminer",
                   {"the period of the signal is a comma or each new line per full stop"},
                   "the period of the signal is a comma or each new line per full stop"},
        FormatCase{
            "WordAtTheStart", {"period comma new line question mark"}, "period,\nquestion mark"},
        FormatCase{"MarkAfterAMarkIsAWord",
                   {"yes comma comma done period period"},
                   "yes, comma done. Period"},
        FormatCase{"MarkAfterALineBreakIsAWord", {"done new line comma"}, "done\ncomma"},
        FormatCase{"HalfACommandIsAWord",
                   {"the tank is full", "of new", "york question"},
                   "the tank is full of new york question"},
        FormatCase{
            "CommandStartsAPiece", {"foo", "comma next thing", "period"}, "foo, next thing."},
        FormatCase{"PieceAfterALineBreak",
                   {"foo new line", "bar new paragraph", "baz"},
                   "foo\nbar\n\nbaz"},
        FormatCase{"PieceAfterASentenceMark",
                   {"done period", "new line", "so it goes"},
                   "done.\nSo it goes"},
        FormatCase{"PieceAfterADeterminer",
                   {"we take the", "period of rest"},
                   "we take the period of rest"},
        FormatCase{
            "CommandAtTheStartOfTheTranscript", {"comma", "new line", "period"}, "comma\nperiod"},
        // Whisper's text: cased, its marks attached to its words, each word
        // with its leading space.
        FormatCase{"CasedTextStaysAsWritten", {" Hello, world."}, "Hello, world."},
        FormatCase{"CasedWrittenForms",
                   {" Open the Json file in typescript with NodeJS."},
                   "Open the JSON file in TypeScript with Node.js."},
        FormatCase{"CaseKeptWhereTheFormIsTheWord",
                   {" Rust is fast, rust is slow."},
                   "Rust is fast, rust is slow."},
        FormatCase{"CommandTakesThePlaceOfTheAttachedMarks",
                   {" Hello, comma, world period."},
                   "Hello, world."},
        FormatCase{"CasedQuestionMark", {" Is it done question mark? Yes."}, "Is it done? Yes."},
        FormatCase{
            "CasedNewLineKeepsTheMark", {" First line. New line. Second."}, "First line.\nSecond."},
        FormatCase{"CasedCommandAfterADeterminer",
                   {" The period of the signal."},
                   "The period of the signal."},
        FormatCase{
            "SameMarkDeliveredBeforeIsNotDoubled", {" Hello,", " comma world."}, "Hello, world."},
        FormatCase{"CasedPiecesJoin", {" It works.", " so does this"}, "It works. So does this"},
        FormatCase{"FirstPersonInCasedText", {" i think i'm right"}, "I think I'm right"},
        FormatCase{"MarksAloneJoinTheWordBefore", {" Hello", ", world", " ."}, "Hello, world."},
        FormatCase{"MarksAloneAtTheStartStay", {"?", " what"}, "? What"},
        FormatCase{"WrittenFormsInQuotesAndBrackets",
                   {" Set \"json\" in (typescript) and [nodejs], \"i said\"."},
                   "Set \"JSON\" in (TypeScript) and [Node.js], \"I said\"."},
        FormatCase{"QuotedSentenceStartsUpperCase",
                   {" Done.", " \"json\" follows. (it works)"},
                   "Done. \"JSON\" follows. (It works)"},
        FormatCase{"QuotedCommandIsAWord",
                   {" Say \"comma\" (period) twice."},
                   "Say \"comma\" (period) twice."},
        FormatCase{"QuotesAndBracketsAloneStay", {" a \" ( ) [] b"}, "a \" ( ) [] b"},
        FormatCase{"PossessiveOfAWrittenForm",
                   {" Typescript's types, json's keys and npm's cache, rust's too."},
                   "TypeScript's types, JSON's keys and npm's cache, rust's too."},
        FormatCase{"PossessiveOnlyOfAWord", {" Rust's 's cafe's caf's"}, "Rust's 's café's caf's"}),
    [](const auto& test) { return std::string(test.param.name); });

// An empty piece in the middle of a transcript must hand back the state it was given. Were it
// reset, the word after the empty piece would lose the capital that the earlier sentence mark
// calls for.
TEST(Transcript, NothingLeavesTheEndAsItWas) {
  const TranscriptEnd before{TranscriptEnd::Last::sentenceMark, true, ""};
  const FormattedText formatted = formatTranscript("", kForms, before);
  EXPECT_EQ(formatted.text, "");
  EXPECT_EQ(formatted.end.last, TranscriptEnd::Last::sentenceMark);
  EXPECT_TRUE(formatted.end.sentenceEnded);
}

// Holds the content of a table file as a string, so that malformed bytes and missing line ends can
// be written out exactly.
struct TableCase {
  const char* name;
  std::string file;
  bool valid;
};

// Prints the name alone: the content may be a line of the greatest length or bytes that are not
// UTF-8.
void PrintTo(const TableCase& c, std::ostream* os) {
  *os << c.name;
}

class TableFile : public testing::TestWithParam<TableCase> {};

TEST_P(TableFile, IsTakenWholeOrNotAtAll) {
  const std::optional<WrittenForms> forms = parseWrittenForms(GetParam().file);
  // Only acceptance is compared here; what an accepted table holds is checked by
  // TableFileKeepsEveryEntry.
  ASSERT_EQ(forms.has_value(), GetParam().valid);
}

// A table as the build ends it: its entries, then the closing count.
std::string closed(const std::string& entries, size_t count) {
  // The count is taken as given and not worked out from the entries, so that a case can pass a
  // wrong one. For example, closed("json\tJSON\n", 1) gives the entry line followed by "#", a tab,
  // "1" and a line end.
  return entries + "#\t" + std::to_string(count) + "\n";
}

// Apart from the cases about the closing line itself, each refused table carries the right count,
// so its own defect is the only ground for refusal. The line bound leaves out the line end: "w"
// and the tab take 2 bytes, so kWrittenFormsMaxLineBytes - 2 more make the longest line allowed,
// and one more byte is too many. The UTF-8 cases accept sequences of two, three and four bytes,
// and refuse a lone Latin-1 byte, an overlong slash, the surrogate U+D800 and a sequence cut after
// its first byte.
INSTANTIATE_TEST_SUITE_P(
    Transcript, TableFile,
    testing::Values(
        TableCase{"NoEntries", closed("", 0), true},
        TableCase{"OneLine", closed("json\tJSON\n", 1), true},
        TableCase{"SpaceInsideTheWrittenForm", closed("vscode\tVS Code\n", 1), true},
        TableCase{"Utf8",
                  closed("cafe\tcaf\xc3\xa9\nsnowman\t\xe2\x98\x83\nemoji\t\xf0\x9f\x98\x80\n", 3),
                  true},
        TableCase{"LongestLine",
                  closed("w\t" + std::string(kWrittenFormsMaxLineBytes - 2, 'x') + "\n", 1), true},
        // Cut short, wherever the cut falls: after a line, inside a written
        // form, inside the closing line, or nothing left at all.
        TableCase{"Empty", "", false}, TableCase{"CutAfterALine", "json\tJSON\nssh\tSSH\n", false},
        TableCase{"CutInsideAWrittenForm", "json\tJSON\nssh\tSS", false},
        TableCase{"CutInsideTheClosingLine", "json\tJSON\n#\t", false},
        TableCase{"ClosingLineUnended", "json\tJSON\n#\t1", false},
        TableCase{"CountTooHigh", closed("json\tJSON\n", 2), false},
        TableCase{"CountTooLow", closed("json\tJSON\nnpm\tnpm\n", 1), false},
        TableCase{"CountNotANumber", "json\tJSON\n#\tone\n", false},
        TableCase{"ClosingLineNotLast", closed("json\tJSON\n", 1) + "npm\tnpm\n", false},
        TableCase{"OverlongLine",
                  closed("w\t" + std::string(kWrittenFormsMaxLineBytes - 1, 'x') + "\n", 1), false},
        TableCase{"EmptyLine", closed("json\tJSON\n\nnpm\tnpm\n", 2), false},
        TableCase{"NoTab", closed("json JSON\n", 1), false},
        TableCase{"TwoTabs", closed("json\tJSON\textra\n", 1), false},
        TableCase{"EmptyEngineWord", closed("\tJSON\n", 1), false},
        TableCase{"EmptyWrittenForm", closed("json\t\n", 1), false},
        TableCase{"SpaceInTheEngineWord", closed("type script\tTypeScript\n", 1), false},
        TableCase{"SpaceAroundTheWrittenForm", closed("json\t JSON\n", 1), false},
        TableCase{"CarriageReturn", closed("json\tJSON\r\n", 1), false},
        TableCase{"ControlCharacter", closed("json\tJS\x01ON\n", 1), false},
        TableCase{"NotUtf8", closed("cafe\tcaf\xe9\n", 1), false},
        TableCase{"OverlongUtf8", closed("slash\t\xc0\xaf\n", 1), false},
        TableCase{"Surrogate", closed("half\t\xed\xa0\x80\n", 1), false},
        TableCase{"CutUtf8", closed("cafe\tcaf\xc3\n", 1), false},
        TableCase{"WordTwice", closed("json\tJSON\njson\tJson\n", 2), false}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(Transcript, TableFileKeepsEveryEntry) {
  const std::optional<WrittenForms> forms =
      parseWrittenForms(closed("json\tJSON\ntypescript\tTypeScript\ncafe\tcaf\xc3\xa9\n", 3));
  // Has to be fatal, since the next statement dereferences the optional, which is undefined when
  // it is empty.
  ASSERT_TRUE(forms);
  // The parentheses around the braced table are needed: the preprocessor does not treat braces as
  // grouping and would split the macro's arguments at the commas inside them.
  EXPECT_EQ(*forms, (WrittenForms{
                        {"json", "JSON"}, {"typescript", "TypeScript"}, {"cafe", "caf\xc3\xa9"}}));
}

// Gives each test a new folder of its own, so the fixed file names used below cannot meet those of
// another test or run.
class TableOnDisk : public testing::Test {
 protected:
  void SetUp() override {
    // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the
    // X's.
    char folder[] = "/tmp/tavrin-written-forms-XXXXXX";
    // On failure SetUp returns here with dir_ still empty, and GoogleTest skips the test's body.
    ASSERT_NE(mkdtemp(folder), nullptr);
    dir_ = folder;
  }
  void TearDown() override {
    // TearDown also runs after a SetUp that failed, when there is no folder to remove.
    if (!dir_.empty())
      std::filesystem::remove_all(dir_);
  }
  // Writes `content` under the scratch folder and returns the full path, ready to pass to
  // loadWrittenForms.
  std::string file(const std::string& name, const std::string& content) {
    const std::string path = dir_ + "/" + name;
    // The stream is a temporary that is destroyed at the end of this statement, which flushes and
    // closes the file before its path is handed out.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  std::string dir_;
};

// One good table loads; a malformed one, a missing one and a folder in place of a file each give
// an empty result, not an exception.
TEST_F(TableOnDisk, LoadsARegularFileWithinTheBound) {
  const std::optional<WrittenForms> forms =
      loadWrittenForms(file("ok.tsv", closed("json\tJSON\n", 1)));
  ASSERT_TRUE(forms);
  EXPECT_EQ(*forms, (WrittenForms{{"json", "JSON"}}));
  EXPECT_FALSE(loadWrittenForms(file("bad.tsv", closed("json JSON\n", 1))));
  EXPECT_FALSE(loadWrittenForms(dir_ + "/missing.tsv"));
  EXPECT_FALSE(loadWrittenForms(dir_));
}

// Lines that are each well formed, in a file past the bound.
TEST_F(TableOnDisk, RefusesAFileOverTheBound) {
  // Grows until it is just past the bound. The number in each engine word keeps the words
  // distinct, so the table cannot be refused for holding a word twice.
  std::string text;
  size_t n = 0;
  for (; text.size() <= kWrittenFormsMaxBytes; ++n)
    text += "w" + std::to_string(n) + "\tW\n";
  // The loop counted its entries in n, so the closing line is right and only the size is left as a
  // reason to refuse.
  EXPECT_FALSE(loadWrittenForms(file("big.tsv", closed(text, n))));
  std::string within;
  for (n = 0; within.size() + 32 <= kWrittenFormsMaxBytes; ++n)
    within += "w" + std::to_string(n) + "\tW\n";
  EXPECT_TRUE(loadWrittenForms(file("within.tsv", closed(within, n))));
}

// A pipe that no one writes is refused at once, not waited on.
TEST_F(TableOnDisk, RefusesAPipeWithoutWaiting) {
  const std::string path = dir_ + "/pipe.tsv";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  // Runs in a thread of its own so that a load that blocks can be noticed. The future of
  // std::async waits for that thread in its destructor, so leaving the test while the load still
  // blocks would hang it; `path` is declared earlier and so outlives the thread that refers to it.
  auto loaded = std::async(std::launch::async, [&] { return loadWrittenForms(path); });
  if (loaded.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // Let the load go on, so that the test ends rather than hangs.
    const int writer = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    // Opening the write end lets a reader stuck in open go on, and closing it gives that reader
    // the end of input, so the thread can finish.
    if (writer >= 0)
      close(writer);
    // Returns from the test, after which the destructor of `loaded` waits for the released thread.
    FAIL() << "the load waited on the pipe";
  }
  EXPECT_FALSE(loaded.get());
}

}  // namespace
}  // namespace tavrin::platform
