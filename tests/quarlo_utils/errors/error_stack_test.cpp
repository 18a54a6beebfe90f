/*
 * Exercises an error stack through its public calls: the tests push entries made of a subsystem, a
 * code and a text, then read them back as one string, by depth or through a callback. Depth 0 is
 * the newest entry, so expectations run in reverse push order. The shared two-entry stack is built
 * afresh for each test that uses it, so no state passes between tests.
 */
#include "quarlo_utils/errors/error_stack.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using quarlo::ErrorStack;

ErrorStack two_entries() {
  ErrorStack stack;
  stack.pushEntry("A", 1, "x");
  stack.pushEntry("B", 2, "y");
  return stack;
}

TEST(ErrorStack, TextListsEntriesNewestFirst) {
  const ErrorStack stack = two_entries();
  EXPECT_EQ(stack.fullText(false), "B:2:y|A:1:x");
  EXPECT_EQ(stack.fullText(true), "B:2:y\nA:1:x");
  EXPECT_EQ(ErrorStack().fullText(false), "");
}

TEST(ErrorStack, AccessByDepth) {
  const ErrorStack stack = two_entries();
  EXPECT_EQ(stack.codeAt(0), 2);
  EXPECT_EQ(stack.codeAt(1), 1);
  // Depth 2 is one past the oldest of two entries. Out of range, the code is 0 and the message an
  // empty string, but the subsystem is null, so it needs a check before use as a string.
  EXPECT_EQ(stack.codeAt(2), 0);
  EXPECT_STREQ(stack.subsystemAt(0), "B");
  EXPECT_STREQ(stack.messageAt(1), "x");
  EXPECT_EQ(stack.subsystemAt(5), nullptr);
  EXPECT_STREQ(stack.messageAt(5), "");
  EXPECT_EQ(stack.subsystemAt(-1), nullptr);
}

TEST(ErrorStack, PopRemovesOnlyTheNewest) {
  ErrorStack stack = two_entries();
  EXPECT_TRUE(stack.popNewest());
  EXPECT_EQ(stack.fullText(), "A:1:x");
  EXPECT_TRUE(stack.popNewest());
  EXPECT_TRUE(stack.isEmpty());
  EXPECT_FALSE(stack.popNewest());
}

TEST(ErrorStack, CopiesAreIndependentAndKeepOrder) {
  ErrorStack source = two_entries();
  ErrorStack copy(source);
  copy.removeAll();
  EXPECT_TRUE(copy.isEmpty());
  EXPECT_EQ(source.fullText(), "B:2:y|A:1:x");

  ErrorStack assigned;
  assigned.pushEntry("OLD", 9, "gone");
  assigned = source;
  EXPECT_EQ(assigned.fullText(), "B:2:y|A:1:x");
  // A push onto the source after the assignment shows that the two stacks share no entries.
  source.pushEntry("C", 3, "z");
  EXPECT_EQ(assigned.fullText(), "B:2:y|A:1:x");
  assigned = assigned;  // self-assignment keeps the entries
  EXPECT_EQ(assigned.fullText(), "B:2:y|A:1:x");
}

TEST(ErrorStack, PushCopiesTextsAndFormats) {
  ErrorStack stack;
  char subsystem[] = "SECMAN";
  char message[] = "no session";
  stack.pushEntry(subsystem, 2004, message);
  // Overwrites both buffers after the push; a stack that kept the pointers would print "?ECMAN"
  // and "?o session" below.
  subsystem[0] = message[0] = '?';
  stack.pushEntryf("AUTHENTICATE", 1004, "method %s failed after %d tries", "TOKEN", 3);
  stack.pushEntry("X", 5, nullptr);
  EXPECT_EQ(stack.fullText(true),
            "X:5:\nAUTHENTICATE:1004:method TOKEN failed after 3 tries\nSECMAN:2004:no session");
  EXPECT_STREQ(stack.messageAt(0), "");
}

TEST(ErrorStack, WalkVisitsNewestFirstAndStopsOnFalse) {
  ErrorStack stack = two_entries();
  stack.pushEntry("C", 3, "z");
  struct Seen {
    std::vector<std::string> entries;
    size_t stopAfter;
  } seen{{}, 2};
  stack.walk(
      [](void* data, int code, const char* subsystem, const char* message) {
        // The callback captures nothing, so its state arrives through the void pointer handed to
        // walk(). With stopAfter at 2 it returns true after "C3z" (1 < 2) and false after "B2y",
        // so "A" is never visited.
        auto* s = static_cast<Seen*>(data);
        s->entries.push_back(std::string(subsystem) + std::to_string(code) + message);
        return s->entries.size() < s->stopAfter;
      },
      &seen);
  EXPECT_EQ(seen.entries, (std::vector<std::string>{"C3z", "B2y"}));
}

}  // namespace
