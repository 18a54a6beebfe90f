/*
 * Tests StringList, an ordered list of strings parsed from delimited text, and NetStringList,
 * whose entries are matched against network addresses. A StringList carries its own walking
 * position, which rewind(), next() and removeCurrent() share. The tests use entries() to turn a
 * list into a vector, so that content and order are compared together, and printed() to take over
 * and free the printed text. From parsing they go on to wildcard and prefix matching, membership,
 * editing, ordering and printing.
 */
#include "quarlo_utils/strings/string_list.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "quarlo_utils/addresses/net_string_list.h"
#include "quarlo_utils/random/random_numbers.h"

namespace quarlo {
namespace {

// Takes the list by non-const reference because walking moves the list's own position. It leaves
// that position at the end, so calling it inside another walk would end that walk. Only null stops
// the loop; an empty entry is kept.
std::vector<std::string> entries(StringList& list) {
  std::vector<std::string> out;
  list.rewind();
  while (const char* e = list.next()) out.push_back(e);
  return out;
}

std::string printed(const StringList& list, const char* separator) {
  char* text = list.print_to_string(separator);
  // An empty list prints as null, which must not reach the std::string constructor; free accepts
  // it.
  std::string out = text ? text : "(null)";
  std::free(text);
  return out;
}

using Entries = std::vector<std::string>;

TEST(StringListParse, Tokens) {
  struct Case {
    const char* text;
    const char* delimiters;
    Entries expected;
  };
  // The delimiters form a set and runs of them collapse, so ",,," gives no entries. Null
  // delimiters behave like the empty set: the text is one entry.
  const Case cases[] = {
      {"a,  b c,,", " ,", {"a", "b", "c"}},
      {"a,  b c,,", ",", {"a", "b c"}},  // inner space kept, trailing dropped
      {"  one\t\n", "", {"one"}},        // no delimiters: the trimmed text
      {" \t ", "", {}},
      {"", ",", {}},
      {",,,", ",", {}},
      {"x;y", nullptr, {"x;y"}},
  };
  for (const Case& c : cases) {
    StringList list(c.text, c.delimiters);
    EXPECT_EQ(entries(list), c.expected) << "[" << c.text << "]";
  }
}

TEST(StringListParse, FieldsKeepEmptyEntries) {
  struct Case {
    const char* text;
    Entries expected;
  };
  // Nothing follows the comma in "a,", so no second field is made, but in "a, " a blank follows
  // and is trimmed to an empty entry. A lone "," gives the one empty field before it.
  const Case cases[] = {
      {"a,,b", {"a", "", "b"}}, {"a,", {"a"}}, {"a, ", {"a", ""}},
      {" x , y ", {"x", "y"}},  {",", {""}},   {"", {}},
  };
  for (const Case& c : cases) {
    StringList list(c.text, ',', true);
    EXPECT_EQ(entries(list), c.expected) << "[" << c.text << "]";
  }
  StringList tokens("a,,b", ',', false);
  EXPECT_EQ(entries(tokens), (Entries{"a", "b"}));
  // A NUL delimiter ends the one field at the text's end, never past it.
  char* text = strdup("a,b ");
  StringList whole(text, '\0', true);
  EXPECT_EQ(entries(whole), (Entries{"a,b"}));
  std::free(text);
}

TEST(StringListParseDeathTest, NullTextIsFatal) {
  StringList list;
  // Each call exits in a child process, so the list in this process is unchanged and can be used
  // for the second check.
  EXPECT_EXIT(list.initializeFromString(nullptr), ::testing::ExitedWithCode(4),
              "StringList::initializeFromString passed a null pointer");
  EXPECT_EXIT(list.initializeFromString(nullptr, ','), ::testing::ExitedWithCode(4),
              "StringList::initializeFromString passed a null pointer");
}

TEST(StringListWildcard, Table) {
  struct Case {
    const char* entry;
    const char* text;
    bool with_case;
    bool without_case;
  };
  // For "ab*bc" on "abc" the prefix takes "ab" and leaves "c", which cannot end in "bc", although
  // the whole text does. A star may stand for nothing, as in "a*c" on "ac".
  const Case cases[] = {
      {"*.x", "one.x", true, true},
      {"*.x", "one.x.x", true, true},  // the first ".x" does not end the text
      {"*.x", "one.xy", false, false},
      {"*.x", "ONE.X", false, true},
      {"a*", "a", true, true},
      {"a*", "abc", true, true},
      {"a*", "ba", false, false},
      {"a*c", "abc", true, true},
      {"a*c", "ac", true, true},
      {"a*c", "abcd", false, false},
      {"ab*bc", "abc", false, false},  // the rest must follow the prefix
      {"*b*", "abc", true, true},
      {"*b*", "ac", false, false},
      {"a*b*", "axxbyy", true, true},
      {"a*b*", "bxa", false, false},
      {"a**", "abc", false, false},  // the second star is literal here
      {"a**", "ab*", true, true},
      {"*", "anything", true, true},
      {"*", "", true, false},  // empty text: no match when case is ignored
      {"abc", "ABC", false, true},
      {"abc", "abc", true, true},
  };
  for (const Case& c : cases) {
    // Each pattern is the only entry of its list, so a match cannot come from a neighbouring
    // entry.
    StringList list(c.entry, ",");
    EXPECT_EQ(list.hasWildcardMatch(c.text), c.with_case) << c.entry << " ~ " << c.text;
    EXPECT_EQ(list.hasWildcardMatchNoCase(c.text), c.without_case)
        << c.entry << " ~ " << c.text << " (no case)";
  }
  StringList list("*", ",");
  EXPECT_FALSE(list.hasWildcardMatch(nullptr));
}

TEST(StringListWildcard, EntriesAreNotChangedAndMatchesCollect) {
  StringList list("*.org, host.*, *.net, exact", " ,");
  // A null text given to the constructor makes an empty list, while initializeFromString exits on
  // null.
  StringList found(nullptr, ",");
  EXPECT_TRUE(list.findWildcardMatchesNoCase("HOST.ORG", &found));
  // All matching entries are collected, in list order and in their own spelling, not just the
  // first.
  EXPECT_EQ(entries(found), (Entries{"*.org", "host.*"}));
  EXPECT_EQ(entries(list), (Entries{"*.org", "host.*", "*.net", "exact"}));
  StringList none(nullptr, ",");
  EXPECT_FALSE(list.findWildcardMatchesNoCase("nothing", &none));
}

TEST(StringListWildcard, PrefixForms) {
  // An entry matches as if a star followed it, so "/data/" covers "/data/x/y". In
  // "/scratch/u/tmp/f" the inner star takes "u" and the last one "/f".
  StringList list("/data/, /scratch/*/tmp*", ",");
  EXPECT_TRUE(list.hasPrefixWildcardMatch("/data/x/y"));
  EXPECT_FALSE(list.hasPrefixWildcardMatch("/DATA/x"));
  EXPECT_TRUE(list.hasPrefixWildcardMatchNoCase("/DATA/x"));
  EXPECT_TRUE(list.hasPrefixWildcardMatch("/scratch/u/tmp/f"));
  EXPECT_FALSE(list.hasPrefixWildcardMatch("/home/u"));
  EXPECT_EQ(entries(list), (Entries{"/data/", "/scratch/*/tmp*"}));
}

TEST(StringListMembership, ExactCaseAndPrefix) {
  StringList list("Alpha, beta", " ,");
  EXPECT_TRUE(list.hasString("beta"));
  EXPECT_FALSE(list.hasString("alpha"));
  EXPECT_TRUE(list.hasStringNoCase("ALPHA"));
  // The stored spelling is returned, not the one asked for; the flag true ignores case.
  EXPECT_STREQ(list.lookupString("ALPHA", true), "Alpha");
  EXPECT_EQ(list.lookupString("ALPHA", false), nullptr);
  // The question is whether an entry begins the argument, not the reverse: "beta" begins
  // "betamax", but no entry begins "bet".
  EXPECT_TRUE(list.hasPrefixOf("betamax"));
  EXPECT_FALSE(list.hasPrefixOf("bet"));
  EXPECT_TRUE(list.hasPrefixOfNoCase("ALPHABET"));

  // Order does not matter for identical(), so with case ignored "BETA alpha" equals "Alpha, beta".
  StringList same("BETA alpha", " ");
  EXPECT_TRUE(list.identical(same, true));
  EXPECT_FALSE(list.identical(same, false));
  StringList sub("beta", ",");
  EXPECT_TRUE(list.containsAll(sub, false));
  EXPECT_FALSE(sub.containsAll(list, true));
  // Both lists have two entries and "a,b" holds everything in "a,a", so comparing sizes and
  // checking one direction would wrongly call them identical.
  StringList dup("a,a", ",");
  StringList ab("a,b", ",");
  EXPECT_FALSE(dup.identical(ab, false));
}

TEST(StringListEdit, RemoveMergeAndCopy) {
  StringList list("a, B, b, c, a", " ,");
  // All equal entries go, here the first and the last, and the order of the others is kept.
  list.removeEqual("a");
  EXPECT_EQ(entries(list), (Entries{"B", "b", "c"}));
  list.removeEqualNoCase("b");
  EXPECT_EQ(entries(list), (Entries{"c"}));

  StringList other("c, d, C", " ,");
  // Only entries not yet present are added, and the result tells whether the list grew. With case
  // respected, "C" joins although "c" is there.
  EXPECT_TRUE(list.mergeFrom(other, false));
  EXPECT_EQ(entries(list), (Entries{"c", "d", "C"}));
  StringList again("d", ",");
  EXPECT_FALSE(list.mergeFrom(again, false));

  StringList copy(list);
  // Emptying the original must not affect the copy, which therefore needs entries of its own.
  list.removeAll();
  EXPECT_TRUE(list.isEmpty());
  EXPECT_EQ(entries(copy), (Entries{"c", "d", "C"}));
  EXPECT_EQ(printed(copy, nullptr), "c ,d ,C");  // the whole delimiter set
}

TEST(StringListEdit, RemoveCurrentWhileWalking) {
  StringList list("1 2 3 4", " ");
  list.rewind();
  while (const char* e = list.next()) {
    // Removing during a walk must neither skip nor repeat an entry: after "2" goes, next() gives
    // "3". Removing "4" covers the last entry.
    if ((e[0] - '0') % 2 == 0) list.removeCurrent();
  }
  EXPECT_EQ(entries(list), (Entries{"1", "3"}));
}

TEST(StringListOrder, SortAndShuffle) {
  StringList list("b, a, \xc3\xa9, C", " ,");
  list.sortAscending();
  EXPECT_EQ(entries(list), (Entries{"C", "a", "b", "\xc3\xa9"}));  // unsigned bytes

  seed_random(3);
  for (int round = 0; round < 200; ++round) {
    StringList many("1,2,3,4,5,6,7,8,9,10", ",");
    many.randomizeOrder();
    Entries got = entries(many);
    // Ten distinct values together with a count of ten prove that the shuffle lost and doubled
    // nothing. The resulting order is not checked.
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), 10u);
    EXPECT_EQ(many.number(), 10);
  }
}

TEST(StringListPrint, Forms) {
  StringList list("a b", " ,");
  EXPECT_EQ(printed(list, nullptr), "a ,b");
  char* comma = list.print_to_comma_string();
  EXPECT_STREQ(comma, "a,b");
  std::free(comma);
  EXPECT_EQ(list.toCommaStdString(), "a,b");
  StringList empty(nullptr, ",");
  // With no entries print_to_string gives null, whereas toCommaStdString gives an empty string.
  EXPECT_EQ(empty.print_to_string(nullptr), nullptr);
  EXPECT_EQ(empty.toCommaStdString(), "");
  testing::internal::CaptureStdout();
  list.printEntries();
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[a]\n[b]\n");
}

TEST(NetStringList, AddressMatches) {
  NetStringList list("10.0.0.0/8, myhost, 192.168.*, 2001:db8::/32, fe80::/10", " ,");
  struct Case {
    const char* address;
    bool expected;
  };
  // "2001:db9::7" differs from 2001:db8::/32 within the first 32 bits and so misses. "myhost" is
  // in the list, yet fails because the argument has to be an address.
  const Case cases[] = {
      {"10.1.2.3", true},    {"11.1.2.3", false},    {"192.168.4.5", true},
      {"2001:db8::7", true}, {"2001:db9::7", false}, {"fe80::1", true},
      {"::1", false},        {"myhost", false},      {"not an address", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(list.findAddressMatches(c.address, nullptr), c.expected) << c.address;
  }
  StringList out(nullptr, ",");
  EXPECT_TRUE(list.findAddressMatches("10.9.9.9", &out));
  EXPECT_EQ(entries(out), (Entries{"10.0.0.0/8"}));
}

TEST(NetStringList, HostNamesAndBadMasksNeverMatch) {
  // A name is not resolved, so "localhost" does not match 127.0.0.1. Prefix lengths of 33 for IPv4
  // and 200 for IPv6 exceed the 32 and 128 bits of an address, and a missing length is invalid
  // too. Such an entry does not fall back to an exact match either.
  NetStringList list("localhost, 127.0.0.1/33, 10.0.0.0/, ::/200", ",");
  for (const char* address : {"127.0.0.1", "10.0.0.1", "8.8.8.8", "::1"}) {
    EXPECT_FALSE(list.findAddressMatches(address, nullptr)) << address;
  }
  NetStringList all("*", ",");
  EXPECT_TRUE(all.findAddressMatches("::1", nullptr));
}

}  // namespace
}  // namespace quarlo
