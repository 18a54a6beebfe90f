#include "quarlo_utils/strings/Regex.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>

namespace quarlo {
namespace {

Regex compiled(const char* pattern, int options = 0) {
  Regex re;
  const char* error = nullptr;
  int offset = -1;
  EXPECT_TRUE(re.compilePattern(pattern, &error, &offset, options)) << pattern << ": " << error;
  return re;
}

// Patterns that recurse once per subject character, or backtrack without
// end, against long subjects: the match stops at its bounds and answers no
// match, on a full stack and on a small thread stack, while a pattern that
// needs no such depth still matches the same subject.
TEST(Regex, MatchesThatReachTheirBoundsAreNoMatch) {
  const std::string long_a(100000, 'a');
  std::string thirty_a_then_b(30, 'a');
  thirty_a_then_b += 'b';
  struct Case {
    const char* pattern;
    std::string subject;
    bool matches;
  } const cases[] = {
      {"^(a|b)*$", long_a, false},
      {"^(.)*$", long_a, false},
      {"(a+)+$", thirty_a_then_b, false},
      {"^a+$", long_a, true},
      {"^(a|b)*$", std::string(100, 'a'), true},
  };
  auto check_all = [&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.pattern);
      const Regex re = compiled(c.pattern);
      EXPECT_EQ(re.matchText(c.subject.c_str(), nullptr), c.matches);
    }
  };
  check_all();
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, size_t{256} << 10), 0);
  pthread_t thread;
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void* body) -> void* {
                  (*static_cast<decltype(check_all)*>(body))();
                  return nullptr;
                },
                &check_all),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(Regex, GroupsOfAMatch) {
  Regex re = compiled("^(\\w+)@(\\w+)?(?:\\.(\\w+))$");
  ExtArray<MyString> groups(1);
  ASSERT_TRUE(re.matchText("user@host.org", &groups));
  EXPECT_STREQ(groups[0].c_str(), "user@host.org");
  EXPECT_STREQ(groups[1].c_str(), "user");
  EXPECT_STREQ(groups[2].c_str(), "host");
  EXPECT_STREQ(groups[3].c_str(), "org");
}

TEST(Regex, NonParticipatingGroupsAreEmptyAlsoInAReusedArray) {
  Regex re = compiled("(a)(x)?(b)?");
  ExtArray<MyString> groups(4);
  groups[1] = "stale";
  groups[2] = "stale";
  groups[3] = "stale";
  // PCRE reports only up to the last group that took part ("a" alone: one
  // group), yet every group of the pattern is written.
  ASSERT_TRUE(re.matchText("a", &groups));
  EXPECT_STREQ(groups[0].c_str(), "a");
  EXPECT_STREQ(groups[1].c_str(), "a");
  EXPECT_STREQ(groups[2].c_str(), "");
  EXPECT_STREQ(groups[3].c_str(), "");

  ASSERT_TRUE(re.matchText("ab", &groups));
  EXPECT_STREQ(groups[2].c_str(), "");  // the middle group did not take part
  EXPECT_STREQ(groups[3].c_str(), "b");
}

TEST(Regex, NotCompiledLeavesGroupsAlone) {
  Regex re;
  EXPECT_FALSE(re.isReady());
  EXPECT_EQ(re.compiledSize(), 0u);
  ExtArray<MyString> groups(1);
  groups[0] = "kept";
  EXPECT_FALSE(re.matchText("anything", &groups));
  EXPECT_STREQ(groups[0].c_str(), "kept");
}

TEST(Regex, CompileErrorsAndOptions) {
  Regex re;
  const char* error = nullptr;
  int offset = -1;
  EXPECT_FALSE(re.compilePattern("a(b", &error, &offset, 0));
  EXPECT_NE(error, nullptr);
  EXPECT_EQ(offset, 3);
  EXPECT_FALSE(re.isReady());

  ASSERT_TRUE(re.compilePattern("abc", &error, &offset, 0));
  EXPECT_FALSE(re.matchText("ABC", nullptr));
  ASSERT_TRUE(re.compilePattern("abc", &error, &offset, PCRE_CASELESS));  // recompiling
  EXPECT_TRUE(re.matchText("xABCx", nullptr));
  EXPECT_GT(re.compiledSize(), 0u);
  // A pattern without buffer is the empty pattern: it matches everything.
  ASSERT_TRUE(re.compilePattern(MyString(), &error, &offset, 0));
  EXPECT_TRUE(re.matchText(MyString(), nullptr));
}

TEST(Regex, CopiesAreIndependent) {
  Regex* original = new Regex(compiled("b+"));
  Regex copy(*original);
  Regex assigned;
  assigned = *original;
  delete original;
  ExtArray<MyString> groups(1);
  ASSERT_TRUE(copy.matchText("abbbc", &groups));
  EXPECT_STREQ(groups[0].c_str(), "bbb");
  EXPECT_TRUE(assigned.matchText("b", nullptr));
  assigned = assigned;  // self-assignment keeps the pattern
  EXPECT_TRUE(assigned.matchText("b", nullptr));
  EXPECT_EQ(clone_compiled_pattern(nullptr), nullptr);
}

}  // namespace
}  // namespace quarlo
