// The record language's patterns: no pattern switches PCRE into a mode the
// language does not offer, a compile is charged for what it builds, a
// pattern is compiled once a call whatever the subject's length, and a
// global substitution's work grows with its subject, never with the square.
#include "jovalin/functions/metered_pattern.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "jovalin/expressions/evaluation_bounds.h"
#include "jovalin/expressions/jovalin.h"
#include "jovalin/expressions/unparse.h"
#include "jovalin/text_forms/parser.h"

namespace jovalin {
namespace metered_pattern_test {
namespace {

std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The expression's value in an empty record, printed, with the steps it took.
struct Outcome {
  std::string printed;
  uint64_t steps;
};

Outcome Evaluate(const std::string& expression) {
  JovalinParser parser;
  const std::unique_ptr<Jovalin> record(parser.ParseRecordString("[ ]", true));
  const MeteredEvaluation evaluation;
  Value value;
  std::string printed = "failed";
  if (record->ComputeExprText(expression, value)) {
    printed.clear();
    JovalinUnParser printer;
    printer.UnparseValue(printed, value);
  }
  return {printed, const_cast<MeteredEvaluation&>(evaluation).Meter().StepsTaken()};
}

// Each setting a pattern could open with to change how PCRE works, and so
// what its compile or its matches cost: none compiles, through the
// language or directly; the same pattern without it does, and the
// backtracking verbs, which are part of the patterns the language offers,
// still work.
TEST(MeteredPattern, APatternCannotSetAModeOfItsOwn) {
  const char* refused[] = {
      "(*UTF8)",
      "(*UTF)",
      "(*UCP)",
      "(*NO_START_OPT)",
      "(*NO_AUTO_POSSESS)",
      "(*LIMIT_MATCH=5)",
      "(*LIMIT_RECURSION=5)",
      "(*CR)",
      "(*LF)",
      "(*CRLF)",
      "(*ANYCRLF)",
      "(*ANY)",
      "(*BSR_ANYCRLF)",
      "(*BSR_UNICODE)",
      "(*CRLF)(*UCP)",
      "(*LF)(*UTF8)",
  };
  for (const char* head : refused) {
    SCOPED_TRACE(head);
    MeteredPattern pattern;
    const std::string text = std::string(head) + "a";
    EXPECT_FALSE(pattern.Compile(text, 0));
    EXPECT_EQ(Evaluate("regexp(" + Quoted(std::string(head) + "a") + ", \"a\")").printed, "error");
    EXPECT_EQ(
        Evaluate("replaceall(" + Quoted(std::string(head) + "a") + ", \"aa\", \"b\")").printed,
        "error");
  }
  for (const char* kept : {"a", "(*COMMIT)a", "(*FAIL)|a", "(*MARK:m)a", "(?i)A", "(?x) a"}) {
    SCOPED_TRACE(kept);
    EXPECT_EQ(Evaluate("regexp(" + Quoted(kept) + ", \"a\")").printed, "true");
  }
}

// The UTF-8 class range that walked every code point under "i" (3.75 ms a
// compile, charged 9 steps) does not compile, and costs its length; a
// counted repeat that copies its group thousands of times is charged for
// the copies.
TEST(MeteredPattern, ACompileIsChargedForWhatItBuilds) {
  const Outcome range = Evaluate("regexp(\"(*UTF8)[ -\xF4\x8F\xBF\xBF]\", \"b\", \"i\")");
  EXPECT_EQ(range.printed, "error");
  EXPECT_LT(range.steps, 100U);

  const Outcome few = Evaluate("regexp(\"(?:ab){9}\", \"x\")");
  const Outcome many = Evaluate("regexp(\"(?:ab){3000}\", \"x\")");
  EXPECT_EQ(few.printed, "false");
  EXPECT_EQ(many.printed, "false");
  // The group, copied 3,000 times in some ten bytes of code each, at
  // kBytesPerStep bytes a step.
  EXPECT_GE(many.steps - few.steps, 3000U);
}

// One compile a call, whether the subject is tried, counted from the start,
// or tried at its tail after counted matches; a list of items compiles
// once too.
TEST(MeteredPattern, ACallCompilesItsPatternOnce) {
  struct Row {
    const char* name;
    std::string expression;
    std::string printed;
  };
  const Row rows[] = {
      {"36 bytes", "regexp(\"^worker-[0-9]*[13579]\", " + Quoted(std::string(36, '1')) + ")",
       "false"},
      {"89 bytes", "regexp(\"b$\", " + Quoted(std::string(88, 'a') + "b") + ")", "true"},
      {"475 bytes, caseless",
       "regexp(\"(^|,)HOST7(,|$)\", " + Quoted(std::string(469, 'x') + ",host7") + ", \"i\")",
       "true"},
      {"64 KiB", "regexp(\"b$\", " + Quoted(std::string(65535, 'a') + "b") + ")", "true"},
      {"replaceall over 4 KiB",
       "size(replaceall(\"a\", " + Quoted(std::string(4096, 'a')) + ", \"bb\"))", "8192"},
      {"regexpmember of 100",
       "regexpmember(\"z\", { " +
           [] {
             std::string items;
             for (int i = 0; i < 100; ++i) items += std::string(i ? ", " : "") + "\"abc\"";
             return items;
           }() +
           " })",
       "false"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const uint64_t before = PatternsCompiled();
    EXPECT_EQ(Evaluate(row.expression).printed, row.printed);
    EXPECT_EQ(PatternsCompiled() - before, 1U);
  }
}

// A global substitution over n and 4n bytes: its processor time grows about
// fourfold (16-fold if each match validated or scanned the whole subject, as
// one did in UTF-8 mode), for plain bytes and UTF-8 text alike. The subject
// is read once, outside the time measured; the least of seven tries (what
// other work on the machine adds only lengthens a try); the factor is
// generous, halfway to the quadratic 16.
TEST(MeteredPattern, AGlobalSubstitutionGrowsWithItsSubject) {
  auto nanoseconds = [](const std::string& unit, std::size_t bytes) {
    std::string subject;
    while (subject.size() < bytes) subject += unit;
    JovalinParser parser;
    const std::unique_ptr<Jovalin> record(
        parser.ParseRecordString("[ S = " + Quoted(subject) + " ]", true));
    std::vector<uint64_t> times;
    for (int i = 0; i < 7; ++i) {
      Value value;
      const uint64_t started = ThreadProcessorNanoseconds();
      EXPECT_TRUE(record->ComputeExprText("size(replaceall(\"a\", S, \"b\"))", value));
      times.push_back(ThreadProcessorNanoseconds() - started);
      EXPECT_FALSE(value.IsErrorValue());
    }
    return static_cast<double>(*std::min_element(times.begin(), times.end()));
  };
  for (const std::string unit : {"a", "a\xC3\xA9"}) {
    SCOPED_TRACE(unit);
    const double small = nanoseconds(unit, 16 * 1024);
    const double large = nanoseconds(unit, 64 * 1024);
    EXPECT_LT(large / small, 10.0);
  }
}

}  // namespace
}  // namespace metered_pattern_test
}  // namespace jovalin
