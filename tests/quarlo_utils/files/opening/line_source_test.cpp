/*
 * Checks reading lines into a MyString from two kinds of source, a text in memory and a stdio
 * stream. Both hand out one line per call with its newline kept, and report failure once nothing
 * is left. The flag on each constructor says whether the source takes over the text or stream.
 */
#include "quarlo_utils/files/opening/line_source.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quarlo {
namespace {

TEST(MyStringCharSource, LinesThenEnd) {
  // The strdup() copy passes to the source, so the test does not free it. The array on the stack
  // in the next test is passed with false.
  MyStringCharSource source(strdup("first\nsecond"), true);
  MyString line("old");
  EXPECT_FALSE(source.atEnd());
  EXPECT_TRUE(line.readLineFromSource(source, false));
  EXPECT_STREQ(line.c_str(), "first\n");
  EXPECT_TRUE(line.readLineFromSource(source, false));
  EXPECT_STREQ(line.c_str(), "second");
  EXPECT_TRUE(source.atEnd());
  EXPECT_FALSE(line.readLineFromSource(source, false));
  EXPECT_STREQ(line.c_str(), "");  // a replacing read at the end empties
}

TEST(MyStringCharSource, AppendModeKeepsTheTargetAtTheEnd) {
  char text[] = "a\nb\n";
  MyStringCharSource source(text, false);
  MyString all;
  // The last, failing read must leave the target alone; in replacing mode it would empty it.
  while (all.readLineFromSource(source, true)) {
  }
  EXPECT_STREQ(all.c_str(), "a\nb\n");
}

TEST(MyStringCharSource, NullTextIsAtItsEnd) {
  MyStringCharSource source(nullptr, false);
  EXPECT_TRUE(source.atEnd());
  MyString line("x");
  EXPECT_FALSE(source.nextLine(line, true));
  EXPECT_STREQ(line.c_str(), "x");
}

TEST(MyStringFpSource, ReadsTheStreamAndClosesWhenOwning) {
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  std::fputs("one\ntwo", f);
  // Writing left the position at the end, and stdio also requires repositioning between writing
  // and reading.
  std::rewind(f);
  MyStringFpSource* source = new MyStringFpSource(f, true);
  MyString line;
  EXPECT_TRUE(line.readLineFromSource(*source, false));
  EXPECT_STREQ(line.c_str(), "one\n");
  EXPECT_FALSE(source->atEnd());
  EXPECT_TRUE(line.readLineFromSource(*source, false));
  EXPECT_STREQ(line.c_str(), "two");
  // "two" has no newline, so reading it already ran into the end of the file.
  EXPECT_TRUE(source->atEnd());
  delete source;  // closes the stream (a leak would show under the sanitizer)
}

}  // namespace
}  // namespace quarlo
