/*
 * Checks how physical lines are joined into logical ones: continuations, trimming, the two comment
 * styles, embedded NUL bytes and the line counter. The helpers read a text to its end and collect
 * each logical line with the counter as it stood after the read. The same rows are run through a
 * memory buffer and through a file, and both must give the same result. The remaining tests cover
 * a very long line, the option meaning of config_read_line and a buffer of unstated size.
 */
#include "quarlo_utils/config/language/logical_line_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace quarlo {
namespace {

// The counter counts physical lines, so "A = 1 \" followed by "2" is one ReadLine with counter 2.
// The defaulted comparison lets whole vectors be checked at once.
struct ReadLine {
  std::string text;
  int counter;  // the line counter after the read
  bool operator==(const ReadLine&) const = default;
};

// GoogleTest finds this function by its name and argument type and uses it to show a readable
// value in a failure.
void PrintTo(const ReadLine& line, std::ostream* os) {
  *os << "{\"" << line.text << "\", " << line.counter << "}";
}

// Reads until the reader returns null, which marks the end of input; an empty line is a non-null
// empty string and is kept. Each line is copied into a std::string before the next read.
std::vector<ReadLine> read_lines(PhysicalLineInput& input, int options) {
  std::vector<ReadLine> lines;
  int counter = 0;
  // 4096 is no limit on the line length: rows below read lines of 5000 characters, and another
  // test one of ten mebibytes, with the same argument.
  while (const char* line = read_logical_line(input, 4096, options, &counter)) {
    lines.push_back({line, counter});
  }
  return lines;
}

// Passes the size explicitly, so bytes after an embedded NUL still reach the reader.
std::vector<ReadLine> read_lines(const std::string& text, int options) {
  BufferLineInput input(text.data(), static_cast<int64_t>(text.size()));
  return read_lines(input, options);
}

// The same text read from a file.
std::vector<ReadLine> read_file_lines(const std::string& text, int options) {
  quarlo_test::TempDir dir;
  quarlo_test::write_file(dir / "f", text);
  FILE* file = fopen((dir / "f").c_str(), "r");
  EXPECT_NE(file, nullptr);
  // The function returns a value, so a GoogleTest assertion, which returns void, can't be used to
  // leave it.
  if (!file) return {};
  FileLineInput input(file);
  std::vector<ReadLine> lines = read_lines(input, options);
  fclose(file);
  return lines;
}

class LogicalLineReaderTest : public ::testing::Test {
 protected:
  void TearDown() override { reset_logical_line_buffer(); }
};

// The text is a std::string because some rows hold NUL bytes.
struct ReaderCase {
  const char* what;
  int options;
  std::string text;
  std::vector<ReadLine> lines;
};

// In these rows options 3 selects the new comment style and 0 the old one. For "A = x \", "# c \",
// "y" the new style drops the comment's text but honours its backslash, giving "A = x y", while
// the old style gives "A = x # c y"; both end at counter 3. Rows with a NUL pass a length to the
// string constructor, which would otherwise stop at that NUL. A backslash behind a NUL no longer
// continues the line, so "2" and "B" stay apart.
TEST_F(LogicalLineReaderTest, JoinsTrimsAndHandlesCommentsInBothStyles) {
  const ReaderCase cases[] = {
      {"continuation keeps the blank before the backslash", 3, "A = 1 \\\n  2\n", {{"A = 1 2", 2}}},
      {"new style: a comment never continues",
       3,
       "# note \\\nB = 1\n",
       {{"# note ", 1}, {"B = 1", 2}}},
      {"new style: a comment inside contributes only its continuation",
       3,
       "A = x \\\n# c \\\ny\n",
       {{"A = x y", 3}}},
      {"new style: a comment ending the line contributes nothing",
       3,
       "A = x \\\n# c\nB = 2\n",
       {{"A = x ", 2}, {"B = 2", 3}}},
      {"old style: a comment swallows the next line",
       0,
       "# note \\\nB = 1\n",
       {{"# note B = 1", 2}}},
      {"old style: a comment inside stays in full",
       0,
       "A = x \\\n# c \\\ny\n",
       {{"A = x # c y", 3}}},
      {"old style: continuation", 0, "A = 1 \\\n  2\n", {{"A = 1 2", 2}}},
      {"empty lines are returned and counted",
       3,
       "a\n\n \t \n  b\n",
       {{"a", 1}, {"", 2}, {"", 3}, {"b", 4}}},
      {"a last line without newline", 3, "a\nb", {{"a", 1}, {"b", 2}}},
      {"a backslash at the very end", 3, "A = 1 \\", {{"A = 1 ", 1}}},
      {"a continuation into the end of input", 3, "A = 1 \\\n", {{"A = 1 ", 1}}},
      {"carriage returns are white space", 3, "A = 1\r\nB = 2\r\n", {{"A = 1", 1}, {"B = 2", 2}}},
      {"nothing at all", 3, "", {}},
      // A NUL byte ends its physical line; the next line is its own.
      {"a NUL ends its line",
       3,
       std::string("NUL = x\0y\nAFTER = z\n", 20),
       {{"NUL = x", 1}, {"AFTER = z", 2}}},
      {"a NUL before a continuation ends it",
       3,
       std::string("A = 1 \\\n2\0 \\\nB\n", 14),
       {{"A = 1 2", 2}, {"B", 3}}},
      {"a NUL in a line longer than one read",
       3,
       std::string(5000, 'x') + std::string(1, '\0') + std::string(5000, 'y') + "\nN\n",
       {{std::string(5000, 'x'), 1}, {"N", 2}}},
      {"a NUL in a last line without newline", 3, std::string("a\nb\0c", 5), {{"a", 1}, {"b", 2}}},
  };
  for (const ReaderCase& c : cases) {
    EXPECT_EQ(read_lines(c.text, c.options), c.lines) << c.what;
    EXPECT_EQ(read_file_lines(c.text, c.options), c.lines) << c.what << " (file)";
  }
}

// The blank before the backslash stays and the indent of the next line goes, so the joined line is
// the ten mebibytes plus the five characters of " tail". It uses up two physical lines, which puts
// "next" at counter 3.
TEST_F(LogicalLineReaderTest, ReadsATenMebibyteLineWhole) {
  std::string text(10 << 20, 'x');
  text += " \\\n  tail\nnext\n";
  const std::vector<ReadLine> lines = read_lines(text, 3);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text.size(), (10u << 20) + 5);
  EXPECT_EQ(lines[0].text.substr(lines[0].text.size() - 6), "x tail");
  EXPECT_EQ(lines[1], (ReadLine{"next", 3}));
}

// For config_read_line an odd option joins a continued comment with the next line and an even one
// doesn't. Mind the difference from read_logical_line: there 3 is the new style, here it behaves
// like the old one.
TEST_F(LogicalLineReaderTest, FileVariantsPickTheCommentStyleByParity) {
  quarlo_test::TempDir dir;
  quarlo_test::write_file(dir / "f", "# c \\\nA = 1\n");
  for (int options : {0, 1, 2, 3}) {
    // Opened again for each option, since the previous pass has read the file to its end.
    FILE* file = fopen((dir / "f").c_str(), "r");
    ASSERT_NE(file, nullptr);
    int counter = 0;
    std::vector<std::string> lines;
    while (const char* line = config_read_line(file, &counter, options)) lines.emplace_back(line);
    fclose(file);
    if (options & 1) {
      EXPECT_EQ(lines, std::vector<std::string>{"# c A = 1"}) << options;
    } else {
      EXPECT_EQ(lines, (std::vector<std::string>{"# c ", "A = 1"})) << options;
    }
    // Both styles use up the same two physical lines, however many logical lines they return.
    EXPECT_EQ(counter, 2);
  }
}

// Size -1 means the text ends at its first NUL, so "C = 3" is never seen. With a stated size a NUL
// ends only its own line and reading goes on after it.
TEST_F(LogicalLineReaderTest, BufferWithNegativeSizeStopsAtTheFirstNul) {
  const char text[] = "A = 1\nB = 2\0C = 3\n";
  BufferLineInput input(text, -1);
  int counter = 0;
  std::vector<std::string> lines;
  while (const char* line = read_logical_line(input, 4096, 3, &counter)) lines.emplace_back(line);
  EXPECT_EQ(lines, (std::vector<std::string>{"A = 1", "B = 2"}));
}

}  // namespace
}  // namespace quarlo
