// Cleaning texts into attribute names, and name lists, sets and texts.
#include "quarlo_utils/records/edits/attr_name_sets.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "quarlo_utils/strings/string_list.h"

namespace quarlo {
namespace {

using jovalin::NameSet;

// Cleans raw texts into attribute names in place, then moves names between sets, separated texts
// and string lists. Names that differ only in case count as one, and the spelling stored first
// stays. The set tests reuse one set, list or string across calls, so an expectation depends on
// the calls above it and reordering the lines changes the results.
TEST(AttrNameSafe, CleanedTable) {
  // A '\0' replacement drops unwanted characters: "  my attr-name  " is trimmed and gives
  // "myattrname", 10 characters, against 12 with '_'. The control-character text is split into two
  // literals because "\x01c" would be read as one hex escape.
  struct Case {
    const char* text;
    char replacement;
    bool collapse;
    const char* cleaned;
  } cases[] = {
      {"  my attr-name  ", '_', true, "my_attr_name"},
      {"  my attr-name  ", '\0', false, "myattrname"},
      {"a--b", '_', false, "a__b"},
      {"a---b", '_', true, "a__b"},  // one pass over pairs
      {"a b", ' ', false, "a b"},
      {"a\tb\x01"
       "c",
       ' ', true, "abc"},
      {"ok_Name9", '_', true, "ok_Name9"},
      {" -x- ", '.', false, ".x."},
      {"", '_', true, ""},
      {"***", '\0', false, ""},
  };
  for (const Case& c : cases) {
    MyString name(c.text);
    EXPECT_EQ(make_attr_name_safe(name, c.replacement, c.collapse),
              static_cast<int>(strlen(c.cleaned)))
        << c.text;
    EXPECT_STREQ(name.c_str(), c.cleaned) << c.text;
  }
}

TEST(NameSets, TokensListsAndJoins) {
  NameSet names;
  EXPECT_TRUE(insert_tokens_into_name_set(names, ", a ,,b"));
  EXPECT_EQ(names, (NameSet{"a", "b"}));
  // "A" matches the stored "a", so only "c" is new, yet the call reports true: the result tells
  // whether there was a text, not whether the set grew.
  EXPECT_TRUE(insert_tokens_into_name_set(names, "A|c||", "|"));
  EXPECT_EQ(names, (NameSet{"a", "b", "c"}));
  EXPECT_FALSE(insert_tokens_into_name_set(names, ""));
  EXPECT_FALSE(insert_tokens_into_name_set(names, nullptr));
  EXPECT_TRUE(insert_tokens_into_name_set(names, " ,\t"));  // no tokens, still a text
  EXPECT_EQ(names.size(), 3u);

  StringList list("x, B, b");
  NameSet from_list;
  string_list_to_name_set(list, from_list);
  EXPECT_EQ(from_list, (NameSet{"B", "x"}));

  std::string joined = "old";
  EXPECT_STREQ(join_name_set(joined, false, NameSet{"b", "A"}, ", "), "A, b");
  // No separator goes between the old text and the first new name: "A, b" plus "c,d" gives "A,
  // bc,d".
  EXPECT_STREQ(join_name_set(joined, true, NameSet{"c", "d"}, ","), "A, bc,d");
  EXPECT_STREQ(join_name_set(joined, false, NameSet{"c", "d"}, nullptr), "cd");
  EXPECT_STREQ(join_name_set(joined, false, NameSet{}, ","), "");
}

TEST(NameSets, FillListCountsChanges) {
  StringList list("keep");
  EXPECT_TRUE(fill_string_list_from_name_set(list, true, NameSet{"KEEP", "new"}, true));
  // The printed text is a malloc-style buffer that the caller must release, hence the free
  // deleter.
  std::unique_ptr<char, decltype(&free)> text(list.print_to_string(","), free);
  EXPECT_STREQ(text.get(), "keep,new");
  EXPECT_FALSE(fill_string_list_from_name_set(list, true, NameSet{"Keep"}, true));
  // With the last argument false, "Keep" is added beside "keep", which makes three entries.
  EXPECT_TRUE(fill_string_list_from_name_set(list, true, NameSet{"Keep"}, false));
  EXPECT_EQ(list.number(), 3);
  EXPECT_TRUE(fill_string_list_from_name_set(list, false, NameSet{}, true));  // emptied
  EXPECT_TRUE(list.isEmpty());
  EXPECT_FALSE(fill_string_list_from_name_set(list, false, NameSet{}, true));
  EXPECT_TRUE(fill_string_list_from_name_set(list, false, NameSet{"b", "A"}, true));
  text.reset(list.print_to_string(","));
  EXPECT_STREQ(text.get(), "A,b");
}

}  // namespace
}  // namespace quarlo
