/*
 * Exercises string helpers: printf-style formatting into several kinds of target, bounded copies,
 * comparison and search, in-place edits, path and token splitting, random strings and line
 * reading. Tables and direct calls cover the helpers that depend only on their arguments. Other
 * helpers carry state from call to call: the global token functions work on the text last given to
 * start_global_tokens, and a TokenIterator keeps its own position. The FileUtils fixture gives its
 * tests a file in a temporary directory, which open_with() refills and hands back ready to read.
 */
#include "quarlo_utils/strings/stl_string_utils.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quarlo_utils/files/paths/filename_tools.h"
#include "quarlo_utils/random/random_numbers.h"
#include "tests/support/temp_dir.h"

namespace quarlo {
namespace {

TEST(SprintfInto, LocalBufferAndHeapPathGiveTheWholeText) {
  // A printf width is a minimum, so width 0 still prints one character and the expected length is
  // max(width, 1). Widths 499 to 501 step across 500, with the terminating NUL needing one byte
  // more each time.
  for (int width : {0, 1, 499, 500, 501, 5000}) {
    std::string s = "old";
    EXPECT_EQ(sprintf_into(s, "%*s", width, "x"), std::max(width, 1)) << width;
    EXPECT_EQ(s.size(), static_cast<size_t>(std::max(width, 1)));
    // The padding is on the left, so the last character shows both that nothing was cut and that
    // no NUL was counted into the size.
    EXPECT_EQ(s.back(), 'x');
    std::string a = "ab";
    EXPECT_EQ(sprintf_append(a, "%*s", width, "y"), std::max(width, 1));
    EXPECT_EQ(a.size(), 2u + static_cast<size_t>(std::max(width, 1)));
    EXPECT_EQ(a.substr(0, 2), "ab");
  }
  std::string s;
  sprintf_into(s, "%s=%d", "n", 500);
  EXPECT_EQ(s, "n=500");
}

TEST(SprintfInto, MyStringTargets) {
  MyString m("keep");
  // The result counts only the four characters added, not the eight now in the target.
  EXPECT_EQ(sprintf_append(m, "-%03d", 7), 4);
  EXPECT_STREQ(m.c_str(), "keep-007");
  // The temporary string lives until the end of the full expression, so its c_str() stays valid
  // during the call.
  EXPECT_EQ(sprintf_into(m, "%s", std::string(600, 'z').c_str()), 600);
  EXPECT_EQ(m.length(), 600);
  EXPECT_EQ(printf_length("%d-%s", 12345, "ab"), 8);
}

TEST(SprintfRealloc, GrowsExactlyAndReportsMisuse) {
  char* buffer = nullptr;
  // Position is the text length and size the allocation including the NUL: 3 and 4 after "abc",
  // then 8 and 9 after five more digits. The buffer starts as null, grows on demand and is
  // released by the caller with free.
  size_t position = 0, size = 0;
  EXPECT_EQ(sprintf_realloc(&buffer, &position, &size, "%s", "abc"), 3);
  EXPECT_EQ(size, 4u);
  EXPECT_EQ(sprintf_realloc(&buffer, &position, &size, "%d", 12345), 5);
  EXPECT_EQ(position, 8u);
  EXPECT_EQ(size, 9u);
  EXPECT_STREQ(buffer, "abc12345");
  // Clearing errno first proves that EINVAL comes from this call. The failure must also leave the
  // existing text as it was.
  errno = 0;
  EXPECT_EQ(sprintf_realloc(&buffer, nullptr, &size, "x"), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_STREQ(buffer, "abc12345");
  std::free(buffer);
}

TEST(CopyTextBounded, Table) {
  struct Case {
    const char* source;
    int count;
    int result;
    const char* written;
  };
  // The count includes the NUL. A source that does not fit returns the count itself: "abcdef" with
  // 4 writes "abc" and returns 4, while "abc" with 4 fits and returns 3. A result equal to the
  // count therefore means the text was cut.
  const Case cases[] = {
      {"abcdef", 4, 4, "abc"},
      {"abc", 4, 3, "abc"},
      {"abc", 10, 3, "abc"},
      {"", 1, 0, ""},
  };
  for (const Case& c : cases) {
    char out[16];
    // Filling with '#' ensures that the terminator found by the comparison was written by the call
    // and is not a leftover zero.
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(copy_text_bounded(out, c.source, c.count), c.result) << c.source;
    EXPECT_STREQ(out, c.written);
  }
  // With a count of 0 there is no room even for the NUL, so the buffer must stay untouched.
  char untouched[2] = {'#', '#'};
  EXPECT_EQ(copy_text_bounded(untouched, "abc", 0), 0);
  EXPECT_EQ(untouched[0], '#');
}

TEST(StringTests, PrefixSuffixAndBlank) {
  // An empty prefix or suffix is no match, even for an empty text, unlike the usual convention
  // where it matches everything.
  EXPECT_FALSE(has_prefix("abc", ""));
  EXPECT_FALSE(has_prefix("", ""));
  EXPECT_FALSE(has_suffix("abc", ""));
  EXPECT_FALSE(has_suffix("", ""));
  EXPECT_FALSE(has_prefix("ab", "abc"));
  EXPECT_TRUE(has_prefix("abc", "ab"));
  EXPECT_TRUE(has_suffix("abc", "bc"));
  EXPECT_FALSE(has_suffix("bc", "abc"));
  EXPECT_TRUE(has_prefix_nocase("HeLLo world", "hello"));
  EXPECT_FALSE(has_prefix_nocase("@x", "`"));  // 0x40 and 0x60 are not letters
  EXPECT_FALSE(has_prefix_nocase("he", "hello"));
  EXPECT_TRUE(is_blank_text(""));
  EXPECT_TRUE(is_blank_text(" \t\r\n"));
  EXPECT_FALSE(is_blank_text(" x "));
}

TEST(StringTests, StrRefComparisonsTreatNullAsEmpty) {
  const std::string empty, b = "b";
  EXPECT_TRUE(empty == StrRef(nullptr));
  EXPECT_TRUE(StrRef(nullptr) == empty);
  EXPECT_TRUE(b != StrRef("a"));
  EXPECT_TRUE(StrRef("a") < b);
  EXPECT_TRUE(b > StrRef("a"));
  EXPECT_TRUE(b >= StrRef("b"));
  EXPECT_TRUE(StrRef("b") <= b);
  EXPECT_TRUE(std::string("\xe9") > StrRef("z"));  // unsigned bytes
  EXPECT_TRUE(std_string_less_nocase("ABC", "abd"));
  EXPECT_TRUE(std_string_not_less_nocase("abc", "ABC"));
}

TEST(StringTests, FindNoCase) {
  const char* hay = "Hello World";
  EXPECT_EQ(find_substring_nocase(hay, "WORLD"), hay + 6);
  // An empty needle is found at the start of a text, but an empty text contains nothing, not even
  // the empty needle.
  EXPECT_EQ(find_substring_nocase(hay, ""), hay);
  EXPECT_EQ(find_substring_nocase("", ""), nullptr);
  EXPECT_EQ(find_substring_nocase(hay, "worlds"), nullptr);

  const char* list = "one,TWO, three";
  // The result points just past the word, not at its start: "TWO" covers offsets 4 to 6, so list +
  // 7 is expected. Parts of a word such as "tw" do not count.
  EXPECT_EQ(find_word_nocase("two", list), list + 7);
  EXPECT_EQ(find_word_nocase("tw", list), nullptr);
  EXPECT_EQ(find_word_nocase("three", list), list + 14);
  EXPECT_EQ(find_word_nocase("one", list), list + 3);
  EXPECT_EQ(find_word_nocase("on", list), nullptr);
  EXPECT_EQ(find_word_nocase("x", ""), nullptr);
}

TEST(StringTests, ExitCodes) {
  for (uint32_t code : {0xC0000005u, 0xC0000094u, 0xC00000FDu, 0xC000008Cu, 0xC0000096u,
                        0x80000001u, 0x80000004u, 0xC000001Du}) {
    EXPECT_TRUE(exit_code_is_exception(code)) << std::hex << code;
  }
  // Several of these sit right beside accepted codes: 0xC000008B is one below 0xC000008C, and
  // 0xC0000097 one above 0xC0000096. Code 1 shows that normal means only "no exception", not
  // success.
  for (uint32_t code : {1u, 0u, 0xC000008Bu, 0xC0000097u, 0x80000005u, 0xC00000FCu}) {
    EXPECT_FALSE(exit_code_is_exception(code)) << std::hex << code;
    EXPECT_TRUE(exit_code_is_normal(code));
  }
}

TEST(StringEdits, InPlace) {
  struct Case {
    void (*edit)(std::string&);
    const char* in;
    const char* out;
  };
  // Case changes touch ASCII letters only: \xc9 and \xe9 stay as they are, although they are a
  // case pair in Latin-1.
  const Case cases[] = {
      {trim_whitespace, "  a b \t\n", "a b"}, {trim_whitespace, " \t ", ""},
      {trim_whitespace, "ab", "ab"},          {ascii_lower, "AbC-\xc9", "abc-\xc9"},
      {ascii_upper, "aBc-\xe9", "ABC-\xe9"},
  };
  for (const Case& c : cases) {
    std::string s = c.in;
    c.edit(s);
    EXPECT_EQ(s, c.out) << c.in;
  }
  std::string line = "text\r\n";
  // The result tells whether a '\n' was found; "\r\n" goes as a unit, while a lone '\r' gives
  // false.
  EXPECT_TRUE(strip_trailing_newline(line));
  EXPECT_EQ(line, "text");
  line = "text\r";
  EXPECT_FALSE(strip_trailing_newline(line));
  std::string words = "hELLO wORLD";
  // The result is no success flag: it is false for the text that was converted and true for the
  // empty one.
  EXPECT_FALSE(title_case(words));
  EXPECT_EQ(words, "Hello World");
  std::string blank;
  EXPECT_TRUE(title_case(blank));
  EXPECT_EQ(escape_chars("a\"b\\c", "\"\\", '\\'), "a\\\"b\\\\c");
}

TEST(Paths, Basename) {
  // Both slash kinds separate, also when mixed in one path, and a trailing slash leaves an empty
  // name.
  EXPECT_STREQ(path_basename_ptr("/a/b\\c"), "c");
  EXPECT_STREQ(path_basename_ptr("plain"), "plain");
  EXPECT_STREQ(path_basename_ptr("dir/"), "");
  EXPECT_EQ(path_basename_offset("/a/b\\c"), 5u);
  EXPECT_EQ(path_basename_offset("plain"), 0u);
}

TEST(Tokens, JoinAndGlobalTokens) {
  std::string out = "pre";
  // A target that already holds text gets a separator before the first item; an empty target does
  // not.
  join_string_vector({"a", "b"}, ", ", out);
  EXPECT_EQ(out, "pre, a, b");
  std::string fresh;
  join_string_vector({"a", "b"}, ",", fresh);
  EXPECT_EQ(fresh, "a,b");

  // With false as the second argument empty fields are returned too, so "a,,b," yields four
  // tokens, the last one after the final comma. Null marks the end and is distinct from the empty
  // token.
  start_global_tokens("a,,b,");
  EXPECT_STREQ(next_global_token(",", false), "a");
  EXPECT_STREQ(next_global_token(",", false), "");
  EXPECT_STREQ(next_global_token(",", false), "b");
  EXPECT_STREQ(next_global_token(",", false), "");
  EXPECT_EQ(next_global_token(",", false), nullptr);
  start_global_tokens(static_cast<const char*>(nullptr));
  EXPECT_EQ(next_global_token(",", true), nullptr);
  start_global_tokens(std::string("x y"));
  EXPECT_STREQ(next_global_token(" ", true), "x");
}

TEST(Tokens, TokenIteratorSkipsRunsOfDelimiters) {
  TokenIterator it(",,one, two,,", ", ");
  int length = -1;
  // The result is the offset of the token in the text: two commas precede "one", hence 2. The
  // following next() continues from the same position, and at the end the pair is -1 and length 0.
  EXPECT_EQ(it.nextBounds(length), 2);
  EXPECT_EQ(length, 3);
  const std::string* token = it.next();
  ASSERT_NE(token, nullptr);
  EXPECT_EQ(*token, "two");
  EXPECT_EQ(it.next(), nullptr);
  EXPECT_EQ(it.nextBounds(length), -1);
  EXPECT_EQ(length, 0);

  TokenIterator into("a b", " ");
  MyString m;
  EXPECT_TRUE(into.nextInto(m));
  EXPECT_STREQ(m.c_str(), "a");
  EXPECT_TRUE(into.nextInto(m));
  // Running out of tokens also clears the target, so the previous token cannot be mistaken for a
  // new one.
  EXPECT_FALSE(into.nextInto(m));
  EXPECT_STREQ(m.c_str(), "");

  TokenIterator none(nullptr, ",");
  EXPECT_EQ(none.nextBounds(length), -1);
}

TEST(RandomStrings, AlphabetAndLength) {
  seed_random(5);
  std::string s = "old";
  random_hex_string(s, 0);
  EXPECT_EQ(s, "");
  random_hex_string(s, 64);
  // The size needs its own check, since find_first_not_of also gives npos for an empty string.
  EXPECT_EQ(s.size(), 64u);
  EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos);
  // A null alphabet gives an empty result whatever length is asked for.
  random_string_from(s, nullptr, 5);
  EXPECT_EQ(s, "");
  random_printable_string(s, 200);
  EXPECT_EQ(s.size(), 200u);
  // The cast matters because isgraph is undefined for negative char values. It rejects the space,
  // so printable here excludes blanks.
  for (char c : s) EXPECT_TRUE(std::isgraph(static_cast<unsigned char>(c))) << c;
}

class FileUtils : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_ / "lines";
    // O_EXCL makes open fail if the file already exists, so passing SetUp proves that the test
    // starts with a new file.
    fd_ = open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override { close(fd_); }
  // Opening with "w+" drops what an earlier call wrote, and the rewind is required between writing
  // and reading on one stream. The caller closes the stream.
  FILE* open_with(const std::string& content) {
    FILE* f = std::fopen(path_.c_str(), "w+");
    std::fwrite(content.data(), 1, content.size(), f);
    std::rewind(f);
    return f;
  }
  quarlo_test::TempDir dir_;
  int fd_ = -1;
  std::string path_;
};

TEST_F(FileUtils, ReadLineIntoLongLinesAndTheLastLine) {
  const std::string long_line(3000, 'q');
  FILE* f = open_with(long_line + "\nlast");
  std::string s = "x";
  EXPECT_TRUE(read_line_into(s, f));
  EXPECT_EQ(s, long_line + "\n");
  EXPECT_TRUE(read_line_into(s, f));  // replace mode: true without '\n'
  EXPECT_EQ(s, "last");
  // At the end of the file the call returns false and leaves the string alone, so it still holds
  // the previous line.
  EXPECT_FALSE(read_line_into(s, f));
  EXPECT_EQ(s, "last");
  std::fclose(f);

  f = open_with("a\nb");
  s = ">";
  // In append mode a caller that looks only at the result would miss a last line without a
  // newline.
  EXPECT_TRUE(read_line_into(s, f, true));
  EXPECT_FALSE(read_line_into(s, f, true));  // append mode: false, text kept
  EXPECT_EQ(s, ">a\nb");
  std::fclose(f);
}

TEST_F(FileUtils, ReadLineIntoKeepsNulBytesAndEndsAtTheNewline) {
  // A NUL byte once cut the line where it stood and ran it into the next:
  // "#\0\n" and "B = 2\n" came back as the one line "#B = 2\n".
  const std::string nul_line("#\0x\n", 4);
  const std::string long_nul_line = std::string(1500, 'a') + std::string(1, '\0') + "b\n";
  FILE* f = open_with(nul_line + "B = 2\n" + long_nul_line + std::string(1, '\0'));
  std::string s;
  EXPECT_TRUE(read_line_into(s, f));
  EXPECT_EQ(s, nul_line);
  EXPECT_TRUE(read_line_into(s, f));
  EXPECT_EQ(s, "B = 2\n");
  EXPECT_TRUE(read_line_into(s, f));
  EXPECT_EQ(s, long_nul_line);
  EXPECT_TRUE(read_line_into(s, f));  // a last line of one NUL byte
  EXPECT_EQ(s, std::string(1, '\0'));
  EXPECT_FALSE(read_line_into(s, f));
  std::fclose(f);
}

TEST_F(FileUtils, AccessTriesTheOtherExecutableName) {
  // "dir\name" names the same file as "dir/name" here.
  const std::string dir = path_ + ".d";
  ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
  const std::string file = dir + "/prog";
  FILE* f = std::fopen(file.c_str(), "w");
  std::fclose(f);
  const std::string backslashed = dir + "\\prog";
  // POSIX treats a backslash as an ordinary name character, so the path as given does not exist
  // and success can come only from the retry.
  EXPECT_EQ(access_with_exe_suffix(backslashed.c_str(), 4), 0);
  EXPECT_EQ(access_with_exe_suffix(backslashed.c_str(), 0), -1);  // no read bit: no retry
  EXPECT_EQ(access_with_exe_suffix((dir + "/missing").c_str(), 4), -1);
  EXPECT_EQ(errno, ENOENT);
  unlink(file.c_str());
  rmdir(dir.c_str());
}

TEST(ReadLineIntoDeathTest, NullStreamIsAnAssertion) {
  std::string s;
  // The call runs in a child process, which must end with exit code 4 and print a matching
  // message. The parentheses are escaped because the text is a regular expression.
  EXPECT_EXIT(read_line_into(s, nullptr), ::testing::ExitedWithCode(4),
              "Assertion ERROR on \\(fp\\)");
}

}  // namespace
}  // namespace quarlo
