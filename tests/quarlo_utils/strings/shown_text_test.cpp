/*
 * Checks that shown_text turns control characters into '?', keeps bytes past ASCII, and cuts text
 * over the limit, adding "..." beyond that limit.
 */
#include "quarlo_utils/strings/shown_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ShownText, ControlCharactersBecomeQuestionMarksAndLongTextIsCut) {
  struct Case {
    std::string text;
    size_t longest;
    std::string shown;
  };
  // One literal is split after \x7f because the hex escape would otherwise take the following 'd'
  // as a further digit.
  const Case cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc..."},
      {"a\nb\rc\x7f"
       "d\te",
       80, "a?b?c?d?e"},
      {"\x1b[31mred", 80, "?[31mred"},
      {"caf\xc3\xa9", 80, "caf\xc3\xa9"},  // bytes past ASCII are kept
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.shown, quarlo::shown_text(c.text, c.longest)) << c.text;
  }
}

}  // namespace
