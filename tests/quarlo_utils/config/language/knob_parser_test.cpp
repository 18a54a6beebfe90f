/*
 * Feeds short knob sources from memory to parse_knob_stream and checks what comes out: the return
 * value, the stored items and their metas, the newest error-stack entry, the errmsg text and the
 * log. The fixture owns the table, source record, lookup context and errmsg, and its parse() sets
 * the table up again before a run, so one fixture can serve a whole list of cases. Control runs
 * from init_knob_table to add_knob_source to a MacroStreamBuffer to the parser, and the checks
 * then read the table. Two tests build that chain by hand, one to remove the error stack and one
 * to pass a line handler.
 */
#include "quarlo_utils/config/language/knob_parser.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quarlo_utils/config/language/logical_line_reader.h"
#include "quarlo_utils/config/language/macro_stream.h"
#include "quarlo_utils/errors/error_stack.h"
#include "tests/support/log_capture.h"

namespace quarlo {
namespace knob_parser_test {
namespace {

using Knobs = std::vector<std::pair<const char*, std::optional<std::string>>>;

// One row of the parser table. The knobs list is not the whole expected content: a stored knob
// that a row doesn't name goes unnoticed, so list a name with nullopt when its absence matters.
struct ParseCase {
  const char* what;
  unsigned table_options;
  unsigned parse_options;
  const char* text;
  int result;
  // A pair whose value is an empty string means the knob is stored with empty text, which differs
  // from nullopt.
  Knobs knobs;          // value, or nullopt for "not stored"
  const char* message;  // newest error-stack entry, "" for none
  // Code of that same newest entry. It is 0 for a warning and for an empty stack, so the message
  // is what tells these two apart.
  int code;
};

class KnobParserTest : public ::testing::Test {
 protected:
  // The line buffer is reset without naming a stream, so it is state that outlives the stream
  // objects. Resetting it here keeps one test's buffer from carrying over to the next.
  void TearDown() override { reset_logical_line_buffer(); }

  int parse(const char* text, unsigned table_options, unsigned parse_options = 0) {
    init_knob_table(table, table_options);
    add_knob_source("test.conf", table, source);
    // A length of -1 makes the stream read up to the terminating NUL.
    MacroStreamBuffer stream(text, -1, source);
    // Cleared so that the text compared afterwards comes from this run and not from an earlier
    // case.
    errmsg.clear();
    return parse_knob_stream(stream, table, parse_options, context, errmsg);
  }
  const KnobItem* item(const char* name) { return find_knob_item(name, nullptr, table); }

  KnobTable table;
  KnobSource source;
  KnobLookupContext context;
  std::string errmsg;
};

// Runs the parser over small sources, one per row. A failed parse doesn't undo what came before
// it: in the "no operator" row A = 1 stays stored although the result is -1, while B after the bad
// line is never reached.
TEST_F(KnobParserTest, SourcesBecomeKnobsOrErrors) {
  const char* const obsolete_x =
      "\"test.conf\", Line %d: obsolete use of ':' for parameter assignment at X : 1\n";
  const auto obsolete = [&](const char* kind, int line) {
    char buffer[200];
    snprintf(buffer, sizeof buffer, obsolete_x, line);
    return std::string(kind) + " " + buffer;
  };
  // These strings are named variables because the rows keep only their c_str() pointers. A
  // temporary would be gone before the loop compares the messages.
  const std::string warning1 = obsolete("Warning", 1);
  const std::string warning2 = obsolete("Warning", 2);
  const std::string error2 = obsolete("Error", 2);
  const std::string bench_warning =
      "Warning \"test.conf\", Line 2: obsolete use of ':' for parameter assignment at "
      "RunBenchmarks : 5\n";

  const ParseCase cases[] = {
      {"self-append", 0, 0, "A = a\nA = $(A) b\n", 0, {{"A", "a b"}}, "", 0},
      {"self-reference with no earlier value", 0, 0, "A = $(A)\n", 0, {{"A", ""}}, "", 0},
      {"other references stay raw", 0, 0, "B = 2\nA = $(B)\n", 0, {{"A", "$(B)"}}, "", 0},
      {"full expansion on request",
       0,
       KNOB_PARSE_EXPAND_FULLY,
       "B = 2\nA = $(B)$(DOLLAR)\n",
       0,
       {{"A", "2$"}},
       "",
       0},
      {"names are expanded", 0, 0, "N = X\n$(N)Y = 3\n", 0, {{"XY", "3"}}, "", 0},
      {"here-document",
       0,
       0,
       "TEXT @=END\nline one\n  line two  \n# dropped\n@END\nB = 1\n",
       0,
       {{"TEXT", "line one\nline two"}, {"B", "1"}},
       "",
       0},
      {"a here-document operator glued to the name",
       0,
       0,
       "TEXT@=END\nx\n@END\n",
       -1,
       {},
       "Error \"test.conf\", Line 1: Illegal Identifier: <TEXT@>\n",
       -1},
      {"empty here-document", 0, 0, "TEXT @=END\n@END\n", 0, {{"TEXT", ""}}, "", 0},
      {"end of file inside a here-document",
       0,
       0,
       "TEXT @=END\nline\n@ENDX\n",
       -1,
       {{"TEXT", std::nullopt}},
       "Found end-of-file while scanning for '@END' in test.conf\n",
       -1},
      {"no operator",
       0,
       0,
       "A = 1\nFOO BAR\nB = 2\n",
       -1,
       {{"A", "1"}, {"B", std::nullopt}},
       "",
       0},
      {"a section line is ignored", 0, 0, "[Section]\nA = 1\n", 0, {{"A", "1"}}, "", 0},
      {"keyword text is ignored", 0, 0, "A B = 1\n", 0, {{"A", "1"}, {"B", std::nullopt}}, "", 0},
      {"illegal identifier",
       0,
       0,
       "A-B = 1\n",
       -1,
       {},
       "Error \"test.conf\", Line 1: Illegal Identifier: <A-B>\n",
       -1},
      {"'#' inside a value is kept",
       0,
       0,
       "A = x # not a comment\n",
       0,
       {{"A", "x # not a comment"}},
       "",
       0},
      {"colon is quietly '='", 0, 0, "X : 1\n", 0, {{"X", "1"}}, "", 0},
      {"colon warned under 0x10",
       KNOB_TABLE_WARN_COLON,
       0,
       "X : 1\n",
       0,
       {{"X", "1"}},
       warning1.c_str(),
       0},
      {"strict pragma needs 0x8",
       KNOB_TABLE_WARN_COLON,
       0,
       "#opt:strict\nX : 1\n",
       0,
       {{"X", "1"}},
       warning2.c_str(),
       0},
      {"strict colon is an error",
       KNOB_TABLE_PRAGMAS,
       0,
       "#OPT:Strict\nX : 1\n",
       -1,
       {{"X", std::nullopt}},
       error2.c_str(),
       -1},
      {"RunBenchmarks silences the warnings",
       KNOB_TABLE_WARN_COLON,
       0,
       "runbenchmarks : 5\nX : 1\n",
       0,
       {{"RunBenchmarks", "5"}, {"X", "1"}},
       "",
       0},
      {"RunBenchmarks under strict is only warned",
       KNOB_TABLE_PRAGMAS,
       0,
       "#opt:strict\nRunBenchmarks : 5\n",
       0,
       {{"RunBenchmarks", "5"}},
       bench_warning.c_str(),
       0},
      {"old comment pragma",
       KNOB_TABLE_PRAGMAS,
       0,
       "#opt:oldcomment\n# c \\\nA = 1\nB = 2\n",
       0,
       {{"A", std::nullopt}, {"B", "2"}},
       "",
       0},
      {"new comment pragma",
       KNOB_TABLE_PRAGMAS | KNOB_TABLE_OLD_COMMENTS,
       0,
       "#opt:newcomment\n# c \\\nA = 1\n",
       0,
       {{"A", "1"}},
       "",
       0},
      {"old comments from the table",
       KNOB_TABLE_OLD_COMMENTS,
       0,
       "# c \\\nA = 1\n",
       0,
       {{"A", std::nullopt}},
       "",
       0},
      {"pragmas are comments without 0x8",
       KNOB_TABLE_OLD_COMMENTS,
       0,
       "#opt:newcomment\n# c \\\nA = 1\n",
       0,
       {{"A", std::nullopt}},
       "",
       0},
      {"a leading ':' is kept outside an if",
       0,
       0,
       ":A = 1\n",
       -1,
       {},
       "Error \"test.conf\", Line 1: Illegal Identifier: <>\n",
       -1},
  };
  for (const ParseCase& c : cases) {
    // Puts the row's description into each failure message, since the checks below share the same
    // line numbers for all rows.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(parse(c.text, c.table_options, c.parse_options), c.result);
    for (const auto& [name, value] : c.knobs) {
      const KnobItem* found = item(name);
      if (!value) {
        EXPECT_EQ(found, nullptr) << name;
      } else {
        EXPECT_NE(found, nullptr) << name;
        // EXPECT_NE doesn't leave the loop, so a missing knob must be kept from being dereferenced
        // here.
        if (found) {
          // The right side is a std::string, so this compares characters and not pointers.
          EXPECT_EQ(found->text, *value) << name;
        }
      }
    }
    // Index 0 is the newest entry. Rows that expect no report rely on an empty stack answering ""
    // here and 0 for the code.
    EXPECT_STREQ(table.error_stack->messageAt(0), c.message);
    EXPECT_EQ(table.error_stack->codeAt(0), c.code);
  }
}

TEST_F(KnobParserTest, StoredKnobsCarryTheirSourceAndLastLine) {
  ASSERT_EQ(parse("A = 1\n\nB = 2 \\\n 3\nT @=E\nx\ny\n@E\n", KNOB_TABLE_KEEP_META), 0);
  EXPECT_EQ(table.metas[0].line, 1);
  EXPECT_EQ(table.metas[1].line, 4);
  EXPECT_EQ(table.metas[2].line, 8);
  EXPECT_TRUE(table.metas[2].bits & KNOB_MULTILINE);
  EXPECT_FALSE(table.metas[1].bits & KNOB_MULTILINE);
  EXPECT_STREQ(table.items[1].text, "2 3");
  // The first source added by the test gets index 4, not 0, so a source index can't be used as a
  // count of the files read.
  EXPECT_EQ(table.metas[0].source, 4);
}

// A source without any text counts as success: the result is 0 and the error stack stays empty.
// The notice goes to the log alone.
TEST_F(KnobParserTest, AnEmptySourceOnlyWarns) {
  // The capture has to exist before parse() runs, or the warning would be missed.
  quarlo_test::LogCapture log;
  EXPECT_EQ(parse("", 0), 0);
  EXPECT_EQ(table.count, 0);
  EXPECT_TRUE(table.error_stack->isEmpty());
  const std::vector<std::string> lines = log.lines();
  // An assertion rather than an expectation, because the next line reads the first element.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "WARNING: Config source is empty: test.conf");
}

// A line that is no statement ends the parse; the caller's report gets the
// line and what is wrong with it.
TEST_F(KnobParserTest, ALineWithoutAnOperatorIsShownInTheErrorText) {
  // The reported text is the offending line itself without its newline. In the last row the bell
  // character comes back as '?', so control characters don't reach the caller's report.
  const struct {
    const char* text;
    const char* errmsg;
  } cases[] = {
      {"A = 1\nFOO BAR\n", "\"FOO BAR\" has no '=' or ':'; a setting is written NAME = VALUE"},
      {"JUSTONEWORD\n", "\"JUSTONEWORD\" has no '=' or ':'; a setting is written NAME = VALUE"},
      {"bell\a here\n", "\"bell? here\" has no '=' or ':'; a setting is written NAME = VALUE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse(c.text, 0), -1);
    EXPECT_EQ(errmsg, c.errmsg);
  }
}

// A reference the value never closes is no reference: it is kept as text,
// and the log says where, once per line.
TEST_F(KnobParserTest, AnUnclosedReferenceIsKeptAndWarned) {
  // The quoted part runs from the first unclosed reference to the end of the value. In the second
  // row the only ')' closes $(C), which leaves $(B: open, so the warning starts there and $(D gets
  // no warning of its own. $(A-B) is closed and a lone $ opens nothing, so neither is reported,
  // and $$( is not reported either. $(Y) with no earlier value becomes empty, leaving "more".
  const struct {
    const char* text;
    const char* kept;     // the value of Y
    const char* warning;  // "" for none
  } cases[] = {
      {"Y = $(X\n", "$(X",
       "WARNING: Config source \"test.conf\", Line 1: the reference \"$(X\" has no closing ')'; "
       "it is kept as text"},
      {"A = 1\nY = a $(B:$(C) $(D\n", "a $(B:$(C) $(D",
       "WARNING: Config source \"test.conf\", Line 2: the reference \"$(B:$(C) $(D\" has no "
       "closing ')'; it is kept as text"},
      {"Y = $ENV(HOME\n", "$ENV(HOME",
       "WARNING: Config source \"test.conf\", Line 1: the reference \"$ENV(HOME\" has no closing "
       "')'; it is kept as text"},
      {"Y = $(A-B) $ x\n", "$(A-B) $ x", ""},
      {"Y = $$(LATER\n", "$$(LATER", ""},
      {"Y = $(Y)more\n", "more", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Made anew for each row, so the lines checked below belong to this parse.
    quarlo_test::LogCapture log;
    // An unclosed reference is no parse failure, so even the warned rows must return 0.
    ASSERT_EQ(parse(c.text, 0), 0);
    ASSERT_NE(item("Y"), nullptr);
    EXPECT_STREQ(item("Y")->text, c.kept);
    const std::vector<std::string> lines = log.lines();
    if (*c.warning) {
      EXPECT_EQ(lines, std::vector<std::string>{c.warning});
    } else {
      // The streamed text is evaluated only when the check fails, so front() is not called on an
      // empty vector.
      EXPECT_TRUE(lines.empty()) << lines.front();
    }
  }
}

// With a null error stack the parser writes the same message to standard error. The test can't use
// parse(), because that would set the table up again and bring the stack back.
TEST_F(KnobParserTest, ErrorsGoToStandardErrorWithoutAnErrorStack) {
  init_knob_table(table, 0);
  delete table.error_stack;
  // The pointer must be cleared after the delete: null is what selects standard error, and a
  // dangling pointer would be used as a stack.
  table.error_stack = nullptr;
  add_knob_source("plain.conf", table, source);
  MacroStreamBuffer stream("A-B = 1\n", -1, source);
  testing::internal::CaptureStderr();
  EXPECT_EQ(parse_knob_stream(stream, table, 0, context, errmsg), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Error \"plain.conf\", Line 1: Illegal Identifier: <A-B>\n");
}

// Records the line in the vector passed as user data and refuses only the exact text "stop". It
// leaves the error text alone, so the wording checked in the test comes from the parser.
int queue_handler(void* user, KnobSource&, KnobTable&, const char* line, std::string&) {
  static_cast<std::vector<std::string>*>(user)->push_back(line);
  return std::string(line) == "stop" ? -1 : 0;
}

// With a handler present, only plain NAME = VALUE lines and the '+' and '-' forms are stored;
// "queue = 3", "X : 4" and "A B = 5" go to the handler although they contain an operator. "+Extra"
// becomes MY.Extra, and "-Gone = 2" becomes MY.Gone with an empty value, its 2 being dropped.
TEST_F(KnobParserTest, ALineHandlerTakesWhatIsNoAssignment) {
  std::vector<std::string> handled;
  KnobLineHandler handler;
  handler.handle = queue_handler;
  // The vector is passed by address and must outlive the parse call.
  handler.user = &handled;
  init_knob_table(table, 0);
  add_knob_source("job.sub", table, source);
  MacroStreamBuffer stream(
      "+Extra = 1\n-Gone = 2\nqueue = 3\nX : 4\nA B = 5\nqueue 10\nstop\nZ = 1\n", -1, source);
  EXPECT_EQ(parse_knob_stream(stream, table, 0, context, errmsg, 0, &handler), -1);
  EXPECT_EQ(handled,
            (std::vector<std::string>{"queue = 3", "X : 4", "A B = 5", "queue 10", "stop"}));
  EXPECT_STREQ(find_knob_item("MY.Extra", nullptr, table)->text, "1");
  EXPECT_STREQ(find_knob_item("MY.Gone", nullptr, table)->text, "");
  EXPECT_EQ(find_knob_item("Z", nullptr, table), nullptr);
  EXPECT_EQ(errmsg, "invalid queue statement.");
  EXPECT_STREQ(table.error_stack->messageAt(0), "Error \"job.sub\", Line 7: cannot parse: stop\n");
}

}  // namespace
}  // namespace knob_parser_test
}  // namespace quarlo
