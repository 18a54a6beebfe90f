/*
 * Exercises the streams that hand lines to the knob parser: text held by the stream, a caller's
 * file, a caller's buffer, and files or commands the stream opens itself. Most checks drain a
 * stream and compare each line with the line number in its source record, because that number is
 * what error messages show. The test for owned sources follows the order open_source,
 * parse_knob_stream, close_source and looks at the table afterwards. A last test covers
 * report_knob_error, with and without an error stack.
 */
#include "quarlo_utils/config/language/macro_stream.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "quarlo_utils/config/language/knob_errors.h"
#include "quarlo_utils/config/language/knob_parser.h"
#include "quarlo_utils/errors/error_stack.h"
#include "tests/support/temp_dir.h"

namespace quarlo {
namespace {

using Lines = std::vector<std::pair<std::string, int>>;

// Reads the stream to its end, pairing each line with the record's line number right after the
// read. The record changes with the next read, so the number has to be taken here.
Lines drain(MacroStream& stream, int options = LINE_NEW_COMMENTS) {
  Lines lines;
  while (const char* line = stream.next_line(options)) {
    lines.emplace_back(line, stream.source_record().line);
  }
  return lines;
}

class MacroStreamTest : public ::testing::Test {
 protected:
  void TearDown() override { reset_logical_line_buffer(); }
  quarlo_test::TempDir dir;
};

TEST_F(MacroStreamTest, TextStreamsFollowLineNumberPragmas) {
  MacroStreamText stream;
  KnobSource source;
  source.source = 7;
  stream.attach("a\n\n\nb \\\n#opt:lineno:40\nc\n#opt:lineno:x\nd\n", source);
  stream.restart();
  EXPECT_EQ(drain(stream), (Lines{{"a", 1}, {"b \\", 2}, {"c", 41}, {"d", 1}}));
  EXPECT_EQ(stream.source_record().source, 7);
  // Restarting goes back to the beginning of the attached text, so the same four lines can be read
  // again.
  stream.restart();
  EXPECT_EQ(drain(stream).size(), 4u);
}

TEST_F(MacroStreamTest, ReadAllKeepsTheOriginalLineNumbers) {
  quarlo_test::write_file(dir / "c", "A = 1\n\nB = 2 \\\n  3\n# c\nC = 4\n");
  FILE* file = fopen((dir / "c").c_str(), "r");
  ASSERT_NE(file, nullptr);
  MacroStreamText stream;
  KnobSource source;
  source.line = 10;  // the file starts after line 10 of its source
  stream.read_all(file, source, true);
  fclose(file);
  EXPECT_EQ(drain(stream), (Lines{{"A = 1", 11}, {"B = 2 3", 13}, {"# c", 15}, {"C = 4", 16}}));

  file = fopen((dir / "c").c_str(), "r");
  MacroStreamText plain;
  EXPECT_EQ(plain.read_all(file, KnobSource{}, false), 4);
  fclose(file);
  EXPECT_EQ(drain(plain), (Lines{{"A = 1", 1}, {"B = 2 3", 2}, {"# c", 3}, {"C = 4", 4}}));
}

// These two streams count in the record passed to them, so the caller sees source.line move on to
// 3. Joined lines get the number of their last physical line: "A = 1 2" is at 2.
TEST_F(MacroStreamTest, FileAndBufferStreamsCountInTheCallersRecord) {
  quarlo_test::write_file(dir / "f", "A = 1 \\\n 2\nB = 3");
  FILE* file = fopen((dir / "f").c_str(), "r");
  ASSERT_NE(file, nullptr);
  KnobTable table;
  KnobSource source;
  add_knob_source("f.conf", table, source);
  MacroStreamYourFile stream(file, source);
  EXPECT_EQ(drain(stream), (Lines{{"A = 1 2", 2}, {"B = 3", 3}}));
  EXPECT_EQ(source.line, 3);
  EXPECT_STREQ(stream.display_name(table), "f.conf");
  // MacroStreamYourFile leaves closing the file to the caller.
  fclose(file);

  KnobSource buffer_source;
  const char text[] = "X = 1\nY = 2\n";
  // Six characters cover "X = 1" and its newline, so Y is out of reach and the final position is
  // 6.
  MacroStreamBuffer buffer(text, 6, buffer_source);  // the first line only
  EXPECT_EQ(drain(buffer), (Lines{{"X = 1", 1}}));
  EXPECT_EQ(buffer.position(), 6);
}

// A trailing '|' in the name, or true as the second argument, makes the source a command whose
// output is parsed. The stream object can be opened again after it has been closed.
TEST_F(MacroStreamTest, OwnFilesAndCommandsOpenParseAndClose) {
  KnobTable table;
  init_knob_table(table, 0);
  KnobLookupContext context;
  std::string errmsg;
  quarlo_test::write_file(dir / "own.conf", "A = 1\n");
  MacroStreamOwnFile stream;
  ASSERT_TRUE(stream.open_source((dir / "own.conf").c_str(), false, table, errmsg));
  EXPECT_FALSE(stream.source_record().command);
  EXPECT_EQ(parse_knob_stream(stream, table, 0, context, errmsg), 0);
  // close_source takes the parse result and hands it on when the source itself ended well.
  EXPECT_EQ(stream.close_source(table, 0), 0);
  EXPECT_STREQ(find_knob_item("A", nullptr, table)->text, "1");
  EXPECT_STREQ(stream.display_name(table), (dir / "own.conf").c_str());

  ASSERT_TRUE(stream.open_source("/bin/printf B=2\\nC=3\\n |", false, table, errmsg)) << errmsg;
  EXPECT_TRUE(stream.source_record().command);
  EXPECT_EQ(parse_knob_stream(stream, table, 0, context, errmsg), 0);
  EXPECT_EQ(stream.close_source(table, 0), 0);
  EXPECT_STREQ(find_knob_item("C", nullptr, table)->text, "3");

  // A command that fails after its output was read turns success into -1.
  ASSERT_TRUE(stream.open_source("/bin/false", true, table, errmsg));
  // The name was given without a '|', which the display name adds to mark a command.
  EXPECT_STREQ(stream.display_name(table), "/bin/false |");
  EXPECT_EQ(parse_knob_stream(stream, table, 0, context, errmsg), 0);
  // The parse succeeded on empty output, so the exit code becomes known only when the source is
  // closed. Callers must use this result and not just the parser's.
  EXPECT_EQ(stream.close_source(table, 0), -1);
  EXPECT_STREQ(table.error_stack->messageAt(0),
               "Error \"/bin/false |\": command terminated with exit code 1\n");

  // A '|' anywhere but at the end is refused, and a missing program is reported with its errno
  // already on opening.
  const struct {
    const char* name;
    const char* message;
  } refused[] = {
      {"/no/such/file", "can't open file (No such file or directory)"},
      {"/bin/printf x | more", "not a valid command, | must be at the end\n"},
      {"/no/such/program |", "not a valid command, errno=2 : No such file or directory"},
  };
  for (const auto& r : refused) {
    errmsg.clear();
    EXPECT_FALSE(stream.open_source(r.name, false, table, errmsg)) << r.name;
    EXPECT_EQ(errmsg, r.message) << r.name;
    // A refused name is still remembered, so an error report can show it.
    EXPECT_STREQ(stream.display_name(table), r.name);
  }
}

// With an error stack the message is pushed and the prefix is not used; without one the prefix and
// message go to the given file. The subsystem is chosen from the option bits at the time of the
// report, which is why setting them after init_knob_table is enough to turn "Config" into
// "Submit".
TEST(KnobErrorReport, PushesOntoTheErrorStackOrWritesWithItsPrefix) {
  KnobTable table;
  init_knob_table(table, 0);
  report_knob_error(table, stderr, -3, "ignored", "bad %s at %d\n", "thing", 4);
  EXPECT_STREQ(table.error_stack->subsystemAt(0), "Config");
  EXPECT_EQ(table.error_stack->codeAt(0), -3);
  EXPECT_STREQ(table.error_stack->messageAt(0), "bad thing at 4\n");
  table.option_bits = KNOB_TABLE_SUBMIT_MODE;
  report_knob_error(table, stderr, 0, nullptr, "w");
  EXPECT_STREQ(table.error_stack->subsystemAt(0), "Submit");

  // A table that was never passed to init_knob_table has no error stack, so its reports are
  // written out. An ordinary prefix is followed by a blank, a newline prefix is not, and null adds
  // nothing.
  KnobTable plain;
  const struct {
    const char* prefix;
    const char* written;
  } cases[] = {{"Config source", "Config source msg 1"}, {"\n", "\nmsg 1"}, {nullptr, "msg 1"}};
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    report_knob_error(plain, stderr, -1, c.prefix, "msg %d", 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.written);
  }
}

}  // namespace
}  // namespace quarlo
