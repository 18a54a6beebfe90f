/*
 * Pins down a growable string class, two kinds of text key, a tokenizer and two file status calls.
 * The string tests usually apply one operation and then check the text, and often the length and
 * the capacity too, since the exact buffer size is part of the tested behaviour. A string without
 * a buffer and a string whose buffer holds an empty text recur throughout: they compare equal but
 * do not sort as equal. Several tests hand an object a pointer into its own buffer, so the source
 * must stay readable until the copy is done. Many cases sit in tables whose rows carry both input
 * and expected result.
 */
#include "quarlo_utils/strings/MyString.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace {

using quarlo::MyString;
using quarlo::StrRef;
using quarlo::StrRefNoCase;
using quarlo::TextTokenizer;

// ---- NULL, empty and ordering ---------------------------------------------

TEST(MyStringEmpty, NullEmptyAndEmptyCopyHaveNoBufferAndAreAllEqual) {
  const MyString fromNull(static_cast<const char*>(nullptr));
  const MyString fromEmptyText("");
  const MyString fromEmptyString{MyString()};
  // Starting from a real text forces an allocation. Assigning "" afterwards empties the text but
  // keeps the buffer, unlike constructing from "", which allocates none.
  MyString withEmptyBuffer("abc");
  withEmptyBuffer = "";
  // The loop below is meant to compare strings without a buffer to one that has a buffer. If this
  // failed, it would only compare like with like, so the test stops here.
  ASSERT_NE(withEmptyBuffer.data(), nullptr);

  for (const MyString* s : {&fromNull, &fromEmptyText, &fromEmptyString}) {
    EXPECT_EQ(s->data(), nullptr);
    EXPECT_EQ(s->capacity(), 0);
    EXPECT_STREQ(s->c_str(), "");
    EXPECT_EQ(s->toStdString(), "");
    EXPECT_TRUE(*s == withEmptyBuffer);
    EXPECT_TRUE(withEmptyBuffer == *s);
    EXPECT_FALSE(*s != withEmptyBuffer);
    EXPECT_TRUE(*s == "");
    // A null pointer counts as empty text in comparisons, so it equals both kinds of empty string.
    EXPECT_TRUE(*s == static_cast<const char*>(nullptr));
    EXPECT_TRUE("" == *s);
    EXPECT_TRUE(*s != "a");
    EXPECT_TRUE(*s == fromNull);
  }
  EXPECT_TRUE(withEmptyBuffer == static_cast<const char*>(nullptr));
}

// Equality and ordering disagree here on purpose of the contract: the two strings are equal, yet
// one is less than the other. A sorted container that orders by operator< would therefore keep
// them as two separate keys.
TEST(MyStringEmpty, NoBufferSortsBeforeAnEmptyBufferAlthoughEqual) {
  const MyString none;
  MyString empty("x");
  empty = "";
  EXPECT_TRUE(none < empty);
  EXPECT_FALSE(empty < none);
  EXPECT_TRUE(none <= empty);
  // This holds through equality, as the line above it holds through order. So a <= b cannot be
  // rewritten as !(b < a): none < empty is true as well.
  EXPECT_TRUE(empty <= none);
  EXPECT_FALSE(none < none);
  EXPECT_TRUE(none >= none);
}

// The byte 0xe9 is negative where plain char is signed, so a signed comparison would put it before
// 'a'. The row expects it after. "b" against "abc" shows that the first differing byte decides
// before the length does.
TEST(MyStringCompare, TextsCompareAsUnsignedBytes) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
    bool less;
  };
  const Case cases[] = {
      {"abc", "abc", true, false}, {"abc", "abd", false, true}, {"ab", "abc", false, true},
      {"b", "abc", false, false},  {"a", "\xe9", false, true},  {"ABC", "abc", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    const MyString a(c.a), b(c.b);
    EXPECT_EQ(a == b, c.equal);
    EXPECT_EQ(a != b, !c.equal);
    // The same pair is compared again with a plain C string on either side, so the mixed operators
    // must agree with the one for two strings.
    EXPECT_EQ(a == c.b, c.equal);
    EXPECT_EQ(c.b == a, c.equal);
    EXPECT_EQ(a < b, c.less);
    EXPECT_EQ(a > b, !c.less && !c.equal);
    EXPECT_EQ(a >= b, !c.less);
  }
  // Equal lengths are compared in full, not up to a shared prefix.
  EXPECT_FALSE(MyString("abcd") == MyString("abce"));
}

// ---- capacity -------------------------------------------------------------

TEST(MyStringCapacity, AppendDoublesAndAssignmentSizesExactly) {
  // Doubling starts from the current capacity, and twice zero cannot hold ten characters, so the
  // first append gets exactly 10. The eleventh character then doubles that to 20. Assignment does
  // not double: 25 characters give 25, although doubling would have given 40.
  MyString s;
  s += "0123456789";
  EXPECT_EQ(s.capacity(), 10);
  s += "x";
  EXPECT_EQ(s.capacity(), 20);
  s = std::string(25, 'y');
  EXPECT_EQ(s.capacity(), 25);
  // A shorter text reuses the buffer, so the capacity never drops on this assignment.
  s = "abc";
  EXPECT_EQ(s.capacity(), 25);
  EXPECT_EQ(s, "abc");
}

TEST(MyStringCapacity, AppendingCharactersGrowsByDoubling) {
  MyString s;
  std::vector<int> capacities;
  for (int i = 0; i < 40; ++i) {
    s += static_cast<char>('a' + i % 26);
    // Only changes of capacity are recorded, so the list shows each growth step once. Forty
    // characters end at 64 because the 33rd no longer fits into 32.
    if (capacities.empty() || capacities.back() != s.capacity()) capacities.push_back(s.capacity());
  }
  EXPECT_EQ(capacities, (std::vector<int>{1, 2, 4, 8, 16, 32, 64}));
  EXPECT_EQ(s.length(), 40);
  // The letters start over after 26 characters, so position 26 holds 'a' again. This shows that
  // the text survived all the moves to larger buffers.
  EXPECT_EQ(s.substring(26, 3), "abc");
}

TEST(MyStringCapacity, ReserveTestsAgainstLengthAndMayShrink) {
  MyString s;
  // A negative size is refused, while zero is a valid request and still allocates a buffer, as the
  // next lines show.
  EXPECT_FALSE(s.reserve(-1));
  EXPECT_TRUE(s.reserve(0));
  EXPECT_NE(s.data(), nullptr);
  s = "abcdef";
  EXPECT_TRUE(s.reserve(100));
  EXPECT_EQ(s.capacity(), 100);
  // The request is compared with the length 6, not with the capacity 100. Since 8 still holds the
  // text, the buffer shrinks to 8.
  EXPECT_TRUE(s.reserve(8));
  EXPECT_EQ(s.capacity(), 8);
  EXPECT_TRUE(s.reserve(3));  // shorter than the text: nothing changes
  EXPECT_EQ(s.capacity(), 8);
  EXPECT_EQ(s, "abcdef");
  // ensureCapacity grows by doubling where that suffices: 9 is more than 8, so the result is 16.
  // For 40, twice 16 is only 32, so the request itself is used.
  EXPECT_TRUE(s.ensureCapacity(9));
  EXPECT_EQ(s.capacity(), 16);
  EXPECT_TRUE(s.ensureCapacity(40));  // doubling is not enough: exact size
  EXPECT_EQ(s.capacity(), 40);
}

// ---- appending and assigning from itself ----------------------------------

TEST(MyStringSelf, AppendingItselfDoublesTheText) {
  MyString s("abcdefghij");  // capacity 10: the append must grow the buffer
  // Source and target are one object. The old length has to be taken before it is updated, and the
  // old buffer must stay alive until its text has been copied.
  s += s;
  EXPECT_EQ(s, "abcdefghijabcdefghij");
  EXPECT_EQ(s.length(), 20);
}

TEST(MyStringSelf, AppendingAPointerIntoTheMiddleOfItsOwnBuffer) {
  MyString s("0123456789");
  s.appendChars(s.data() + 4, 6);  // buffer moves while the source is read
  EXPECT_EQ(s, "0123456789456789");
  // Offset 14 of the 16 characters is the final "89", which gets appended once more.
  s.appendChars(s.c_str() + 14, 2);
  EXPECT_EQ(s, "012345678945678989");
}

TEST(MyStringSelf, AssigningFromInsideItsOwnBuffer) {
  MyString s("0123456789");
  // Source bytes 3 to 7 overlap target bytes 0 to 4, so the copy must tolerate overlapping ranges.
  // The unchanged capacity confirms that the buffer was reused.
  s.assignChars(s.data() + 3, 5);  // overlapping, no reallocation
  EXPECT_EQ(s, "34567");
  EXPECT_EQ(s.capacity(), 10);
  s = s;
  EXPECT_EQ(s, "34567");
  MyString t("ab");
  // Four characters are requested from a text of two. The length becomes 4 as asked, with zeros in
  // the last two places, so length() and the length seen through c_str() differ afterwards.
  t.assignChars(t.data(), 4);  // grows: copies stop at the NUL and zero-fill
  EXPECT_EQ(t.length(), 4);
  EXPECT_STREQ(t.c_str(), "ab");
}

TEST(MyStringSelf, FormattingItsOwnTextWhileTheBufferGrows) {
  MyString s("abc");  // capacity 3: the formatted append must grow the buffer
  // Both arguments point into the buffer that has to be replaced: the result needs 11 characters
  // and only 3 fit. The formatting must have read them before the old buffer is released.
  EXPECT_TRUE(s.appendFormatted("-%s-%s", s.c_str(), s.c_str()));
  EXPECT_EQ(s, "abc-abc-abc");
  // The assign forms empty the string first, so its own text reads as "".
  EXPECT_TRUE(s.assignFormatted("%s%s", s.c_str(), std::string(40, 'z').c_str()));
  EXPECT_EQ(s.toStdString(), std::string(40, 'z'));
}

TEST(MyStringAppend, AppendFormsAndListItems) {
  MyString s;
  // Appending null or "" to a string without a buffer must not allocate one, which the check on
  // data() confirms.
  s += static_cast<const char*>(nullptr);
  s += "";
  EXPECT_EQ(s.data(), nullptr);
  s += std::string("a");
  s += MyString("b");
  s += 'c';
  EXPECT_EQ(s, "abc");
  EXPECT_EQ(MyString("x") + MyString("yz"), "xyz");

  MyString list;
  // The separator goes in only between items that have text. Empty and null items add neither text
  // nor separator, so the list does not become "a, , , b, ".
  list.appendListItem("a", ", ");
  list.appendListItem("", ", ");
  list.appendListItem(static_cast<const char*>(nullptr), ", ");
  list.appendListItem(StrRef("b"), ", ");
  list.appendListItem(StrRef(), ", ");
  EXPECT_EQ(list, "a, b");
}

TEST(MyStringFormat, FormattingAppendsAndAssigns) {
  MyString s("n=");
  EXPECT_TRUE(s.appendFormatted("%d,%s", 42, "x"));
  EXPECT_EQ(s, "n=42,x");
  const char* emptyFormat = "";
  EXPECT_TRUE(s.appendFormatted(emptyFormat));
  EXPECT_EQ(s, "n=42,x");
  // 2.25 is exactly representable in binary and lies halfway between 2.2 and 2.3, so it rounds to
  // the even digit 2. Width 5 with zero padding then gives "002.2".
  EXPECT_TRUE(s.assignFormatted("%05.1f", 2.25));
  EXPECT_EQ(s, "002.2");
  // A long result must arrive whole instead of being cut at some fixed buffer size.
  EXPECT_TRUE(s.assignFormatted("%s", std::string(3000, 'z').c_str()));
  EXPECT_EQ(s.length(), 3000);
  MyString none;
  // A null format counts as success and does not allocate.
  EXPECT_TRUE(none.assignFormatted(nullptr));
  EXPECT_EQ(none.data(), nullptr);
}

// ---- access and editing ---------------------------------------------------

TEST(MyStringEdit, IndexingAndCharacterEdits) {
  MyString s("abcdef");
  EXPECT_EQ(s[0], 'a');
  EXPECT_EQ(s[5], 'f');
  // Reading outside the text yields '\0' on either side. Index 6 equals the length, so it is the
  // first position past the end.
  EXPECT_EQ(s[6], '\0');
  EXPECT_EQ(s[-1], '\0');
  s.setCharAt(1, 'B');
  // Writes outside the text are ignored. In particular, writing at the length does not append.
  s.setCharAt(6, 'X');
  s.setCharAt(-1, 'X');
  EXPECT_EQ(s, "aBcdef");
  // Storing a NUL ends the text there, so the length drops to 4 and stays in step with what
  // c_str() shows.
  s.setCharAt(4, '\0');
  EXPECT_EQ(s.length(), 4);
  // Positions past the end or below zero leave the text as it is.
  s.truncateAt(9);
  s.truncateAt(-1);
  EXPECT_EQ(s, "aBcd");
  s.truncateAt(2);
  EXPECT_EQ(s, "aB");
  s.toUpper();
  EXPECT_EQ(s, "AB");
  s.toLower();
  EXPECT_EQ(s, "ab");
  MyString none;
  // Editing a string without a buffer does nothing and must not create a buffer.
  none.toUpper();
  none.setCharAt(0, 'x');
  EXPECT_EQ(none.data(), nullptr);
}

TEST(MyStringSearch, IndexOfAndIndexOfChar) {
  const MyString s("abcabc");
  struct Case {
    const char* find;
    int start;
    int expected;
  };
  // From 5 only "c" is left, so "bc" is not found. An empty search text is found at 0 whatever the
  // start, even 99. For other texts, a start at the length or below zero finds nothing.
  const Case cases[] = {
      {"bc", 0, 1}, {"bc", 2, 4}, {"bc", 5, -1}, {"", 0, 0},
      {"", 99, 0},  {"a", 6, -1}, {"a", -1, -1}, {"abcabcd", 0, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(s.indexOf(c.find, c.start), c.expected) << c.find << " from " << c.start;
  }
  EXPECT_EQ(MyString().indexOf("a"), -1);
  EXPECT_EQ(s.indexOfChar('c', 0), 2);
  // The result counts from the beginning of the string, not from the start position.
  EXPECT_EQ(s.indexOfChar('c', 3), 5);
  EXPECT_EQ(s.indexOfChar('c', 6), -1);
  EXPECT_EQ(s.indexOfChar('z', 0), -1);
  EXPECT_EQ(MyString().indexOfChar('a', 0), -1);
}

TEST(MyStringSearch, Substring) {
  const MyString s("abcdef");
  struct Case {
    int position;
    int count;
    const char* expected;
  };
  // A negative position is moved to 0 without shortening the count, so -3 with 2 gives "ab" and
  // not an empty text. A count that runs past the end is cut, and a zero or negative count gives
  // an empty text.
  const Case cases[] = {
      {-3, 2, "ab"}, {4, 10, "ef"}, {6, 1, ""}, {0, 0, ""}, {2, -1, ""}, {0, 6, "abcdef"},
  };
  for (const Case& c : cases) {
    const MyString sub = s.substring(c.position, c.count);
    EXPECT_EQ(sub, c.expected) << c.position << "," << c.count;
    // The result gets a buffer of exactly its own size, without room to grow.
    EXPECT_EQ(sub.capacity(), sub.length());
  }
}

TEST(MyStringSearch, EscapeChars) {
  // The set holds the quote and the backslash, so the escape character is itself escaped: five
  // characters become seven.
  EXPECT_EQ(MyString("a\"b\\c").escapeChars(MyString("\"\\"), '\\'), "a\\\"b\\\\c");
  EXPECT_EQ(MyString("plain").escapeChars(MyString("\""), '\\'), "plain");
  EXPECT_EQ(MyString().escapeChars(MyString("x"), '\\'), "");
}

// ---- trimming and replacing -----------------------------------------------

TEST(MyStringTrim, WhitespaceAndNewlines) {
  struct Case {
    const char* in;
    const char* trimmed;
    const char* squeezed;
  };
  // Trimming keeps the blank between a and b, while the second operation drops that one as well.
  const Case cases[] = {
      {"  a b \t\n", "a b", "ab"},
      {" \t ", "", ""},
      {"x", "x", "x"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    MyString a(c.in), b(c.in);
    a.trimWhitespace();
    b.removeAllWhitespace();
    EXPECT_EQ(a, c.trimmed) << '"' << c.in << '"';
    EXPECT_EQ(b, c.squeezed) << '"' << c.in << '"';
  }

  struct NewlineCase {
    const char* in;
    bool stripped;
    const char* out;
  };
  // One line ending is removed, either "\n" or "\r\n". A lone "\r" is not a line ending, and of
  // two newlines only the last goes.
  const NewlineCase newlines[] = {
      {"line\r\n", true, "line"}, {"line\r", false, "line\r"}, {"\n", true, ""}, {"", false, ""},
      {"a\n\n", true, "a\n"},
  };
  for (const NewlineCase& c : newlines) {
    MyString s(c.in);
    EXPECT_EQ(s.stripTrailingNewline(), c.stripped);
    EXPECT_EQ(s, c.out);
  }
}

TEST(MyStringTrim, PrefixAndQuotes) {
  MyString s("prefix-rest");
  // An empty prefix answers false, since nothing is removed. "rest" does occur in the text, but
  // not at its start.
  EXPECT_FALSE(s.removePrefix(""));
  EXPECT_FALSE(s.removePrefix("prefix-rest-longer"));
  EXPECT_FALSE(s.removePrefix("rest"));
  EXPECT_TRUE(s.removePrefix("prefix-"));
  EXPECT_EQ(s, "rest");
  EXPECT_FALSE(MyString().removePrefix("a"));

  struct Case {
    const char* in;
    const char* quotes;
    char removed;
    const char* out;
  };
  // A null set means that only double quotes are recognised. The same quote must stand at both
  // ends, and a text of one quote is too short to have a pair. The return value is the quote
  // removed, or '\0' for none.
  const Case cases[] = {
      {"\"ab\"", nullptr, '"', "ab"},  {"\"", nullptr, '\0', "\""},
      {"'ab'", nullptr, '\0', "'ab'"}, {"'ab'", "'\"", '\'', "ab"},
      {"\"ab'", "'\"", '\0', "\"ab'"}, {"\"\"", nullptr, '"', ""},
  };
  for (const Case& c : cases) {
    MyString q(c.in);
    EXPECT_EQ(q.removeSurroundingQuotes(c.quotes), c.removed) << c.in;
    EXPECT_EQ(q, c.out) << c.in;
  }
}

TEST(MyStringReplace, ReplaceAllTable) {
  struct Case {
    const char* in;
    const char* pattern;
    const char* replacement;
    int start;
    bool replaced;
    const char* out;
  };
  // Matches are taken from left to right without overlap. From position 1, "aaaa" keeps its first
  // a, replaces the next two and keeps the last: "aba". Inserted text is not searched again,
  // otherwise replacing "ab" by "abab" would never end. An empty pattern matches nothing.
  const Case cases[] = {
      {"aaaa", "aa", "b", 0, true, "bb"},          {"aaaa", "aa", "b", 1, true, "aba"},
      {"a.b.c", ".", "::", 0, true, "a::b::c"},    {"a.b.c", ".", "", 0, true, "abc"},
      {"abc", "x", "y", 0, false, "abc"},          {"abc", "", "y", 0, false, "abc"},
      {"abc", "c", "y", 4, false, "abc"},          {"abc", "abc", "", 0, true, ""},
      {"abab", "ab", "abab", 0, true, "abababab"},
  };
  for (const Case& c : cases) {
    MyString s(c.in);
    EXPECT_EQ(s.replaceAll(c.pattern, c.replacement, c.start), c.replaced)
        << c.in << " " << c.pattern << " from " << c.start;
    EXPECT_EQ(s, c.out) << c.in << " " << c.pattern << " from " << c.start;
    if (c.replaced) {
      // A replacement leaves a buffer of exactly the new length, also where the result is empty.
      EXPECT_EQ(s.capacity(), s.length());
    }
  }
}

// ---- reading lines --------------------------------------------------------

class MyStringLines : public testing::Test {
 protected:
  // The caller closes the returned file, and closing also deletes it, as tmpfile() arranges. The
  // rewind is needed both to read from the beginning and because a stream may not go straight from
  // writing to reading.
  FILE* open_with(const std::string& content) {
    FILE* f = tmpfile();
    fwrite(content.data(), 1, content.size(), f);
    rewind(f);
    return f;
  }
};

TEST_F(MyStringLines, AppendVersusReplaceOnALastLineWithoutNewline) {
  FILE* f = open_with("first\nlast");
  MyString s("old:");
  EXPECT_TRUE(s.readLineFromFile(f, true));
  EXPECT_EQ(s, "old:first\n");
  EXPECT_FALSE(s.readLineFromFile(f, true));  // ends before a newline
  EXPECT_EQ(s, "old:first\nlast");
  EXPECT_FALSE(s.readLineFromFile(f, true));  // nothing left: untouched
  EXPECT_EQ(s, "old:first\nlast");
  fclose(f);

  f = open_with("first\nlast");
  EXPECT_TRUE(s.readLineFromFile(f));
  EXPECT_EQ(s, "first\n");
  // When replacing, a last line without newline still counts as read, whereas the append form
  // above answers false for the same line. Here false means that nothing was left, and the
  // previous text is kept.
  EXPECT_TRUE(s.readLineFromFile(f));
  EXPECT_EQ(s, "last");
  EXPECT_FALSE(s.readLineFromFile(f));
  EXPECT_EQ(s, "last");
  fclose(f);
}

TEST_F(MyStringLines, LinesLongerThanOneChunkAreReadWhole) {
  const std::string longLine(3000, 'q');
  FILE* f = open_with(longLine + "\nnext\n");
  MyString s;
  // The line is read to its newline however long it is. The next read then has to begin at "next",
  // so nothing beyond the newline may be lost.
  EXPECT_TRUE(s.readLineFromFile(f));
  EXPECT_EQ(s.toStdString(), longLine + "\n");
  EXPECT_TRUE(s.readLineFromFile(f));
  EXPECT_EQ(s, "next\n");
  fclose(f);
}

// ---- keys -----------------------------------------------------------------

TEST(StrRefKeys, EqualityAndOrderingWithNull) {
  const char* text = "abc";
  // The copy has the same characters at another address, so equality must look at the text and not
  // just at the pointers.
  std::string copy = "abc";
  EXPECT_TRUE(StrRef(text) == StrRef(text));
  EXPECT_TRUE(StrRef(text) == copy.c_str());
  EXPECT_TRUE(StrRef() == StrRef());
  EXPECT_FALSE(StrRef() == "abc");
  EXPECT_FALSE(StrRef(text) == StrRef());
  // A null key sorts before every other text tried here, even the empty one, and is not less than
  // itself.
  EXPECT_TRUE(StrRef() < "");
  EXPECT_FALSE(StrRef() < StrRef());
  EXPECT_FALSE(StrRef("") < StrRef());
  EXPECT_TRUE(StrRef("abc") < "abd");
  EXPECT_TRUE(StrRef("a") < "\xe9");  // unsigned bytes
  // A string without a buffer gives a null key. The temporary lives until the end of the full
  // expression, long enough for the comparison.
  EXPECT_TRUE(StrRef(MyString()) == StrRef());

  EXPECT_TRUE(StrRefNoCase("ABC") == "abc");
  EXPECT_FALSE(StrRefNoCase("ABC") == StrRefNoCase());
  EXPECT_TRUE(StrRefNoCase() < "a");
  EXPECT_TRUE(StrRefNoCase("a") < "B");
  EXPECT_FALSE(StrRefNoCase("b") < "A");
  EXPECT_TRUE(StrRefNoCase("[") < "A");  // letters fold to lower case, after '['
}

TEST(StrRefKeys, ServeAsKeysOfSortedMaps) {
  std::map<StrRefNoCase, int> byName;
  byName[StrRefNoCase("Member")] = 1;
  // Differing only in case, this finds the entry made above and overwrites its 1 with 2. The map
  // keeps the key as first inserted.
  byName[StrRefNoCase("MEMBER")] = 2;
  byName[StrRefNoCase("ifThenElse")] = 3;
  EXPECT_EQ(byName.size(), 2u);
  EXPECT_EQ(byName[StrRefNoCase("member")], 2);
}

// ---- tokenizing -----------------------------------------------------------

std::vector<std::string> tokens_of(const char* text, const char* delimiters, bool skipEmpty) {
  // Tokens point into the buffer of this local tokenizer, so they are copied into strings before
  // it goes out of scope.
  TextTokenizer tokenizer;
  tokenizer.start(text);
  std::vector<std::string> out;
  while (const char* token = tokenizer.nextToken(delimiters, skipEmpty)) out.push_back(token);
  return out;
}

TEST(TextTokenizer, WithAndWithoutSkippingEmptyTokens) {
  using V = std::vector<std::string>;
  struct Case {
    const char* text;
    const char* delimiters;
    bool skipEmpty;
    V expected;
  };
  // Without skipping, n delimiters give n + 1 tokens, so "," gives two empty ones. An empty or
  // null text is the exception and gives none at all. An empty delimiter set also gives no tokens,
  // not the whole text.
  const Case cases[] = {
      {"a,,b,", ",", false, V{"a", "", "b", ""}},
      {"a,,b,", ",", true, V{"a", "b"}},
      {"", ",", false, V{}},
      {nullptr, ",", false, V{}},
      {",", ",", false, V{"", ""}},
      {",,,", ",", true, V{}},
      {"a b;c", " ;", false, V{"a", "b", "c"}},
      {"abc", ",", false, V{"abc"}},
      {"a,b", "", false, V{}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tokens_of(c.text, c.delimiters, c.skipEmpty), c.expected)
        << (c.text ? c.text : "(null)") << " skip=" << c.skipEmpty;
  }
}

TEST(TextTokenizer, DelimitersMayChangeAndMoveTransfersTheState) {
  TextTokenizer tokenizer;
  const char* source = "k=v;rest";
  tokenizer.start(source);
  EXPECT_STREQ(tokenizer.nextToken("=", false), "k");
  EXPECT_EQ(tokenizer.nextToken(nullptr, false), nullptr);  // cursor left alone
  TextTokenizer moved;
  // The move hands over the text together with the position after "k=". The old tokenizer is left
  // with nothing to return, and the new one continues at "v" with a different delimiter.
  moved = std::move(tokenizer);
  EXPECT_EQ(tokenizer.nextToken(";", false), nullptr);
  EXPECT_STREQ(moved.nextToken(";", false), "v");
  EXPECT_STREQ(moved.nextToken(";", false), "rest");
  EXPECT_EQ(moved.nextToken(";", false), nullptr);
  EXPECT_STREQ(source, "k=v;rest");  // the tokenizer works on its own copy
}

TEST(TextTokenizer, RestartingOnOneOfItsOwnTokens) {
  TextTokenizer tokenizer;
  tokenizer.start("a:b,c");
  char* first = tokenizer.nextToken(",", false);
  // The first token has been cut off as "a:b", so the restarted tokenizer sees only that part and
  // never reaches "c".
  tokenizer.start(first);  // the old buffer goes only after the copy is made
  EXPECT_STREQ(tokenizer.nextToken(":", false), "a");
  EXPECT_STREQ(tokenizer.nextToken(":", false), "b");
  EXPECT_EQ(tokenizer.nextToken(":", false), nullptr);
}

TEST(TextTokenizer, TokenizingStringSplitsItsOwnText) {
  quarlo::TokenizingString s(MyString("x y"));
  s.startTokens();
  quarlo::TokenizingString other("p q");
  other.startTokens();
  EXPECT_STREQ(other.nextToken(" ", true), "p");
  // The target has already been started on another text, which the move replaces. The position
  // travels too: "p" was already taken, so "q" comes next, while the string still compares as the
  // whole "p q".
  s = std::move(other);
  EXPECT_EQ(s, "p q");
  EXPECT_STREQ(s.nextToken(" ", true), "q");
  EXPECT_EQ(s.nextToken(" ", true), nullptr);
}

// ---- file status ----------------------------------------------------------

TEST(FileStatusWrappers, SizesAreSixtyFourBit) {
  const quarlo_test::TempDir dir;
  const std::string file = dir / "sparse";
  const char* path = file.c_str();
  // O_EXCL makes the call fail if the name already exists, so the size measured below belongs to a
  // new file.
  const int fd = open(path, O_RDWR | O_CREAT | O_EXCL, 0600);
  ASSERT_GE(fd, 0);
  // A sparse file just past 4 GiB: its size does not fit 32 bits.
  const int64_t size = (int64_t{1} << 32) + 5;
  // Extending the file this way sets its size without writing the data. Cut to 32 bits, the size
  // would read as 5.
  ASSERT_EQ(ftruncate(fd, size), 0);
  quarlo_platform::FileStat byPath{}, byDescriptor{};
  EXPECT_EQ(quarlo::stat_tz(path, &byPath), 0);
  EXPECT_EQ(quarlo::fstat_tz(fd, &byDescriptor), 0);
  EXPECT_EQ(byPath.size, size);
  EXPECT_EQ(byDescriptor.size, size);
  EXPECT_EQ(byPath.inode, byDescriptor.inode);
  close(fd);
  unlink(path);
  EXPECT_EQ(quarlo::stat_tz(path, &byPath), -1);
  // The wrapper has to pass on errno from the failed call. It is read directly afterwards because
  // other library calls may change it.
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace

namespace {

// localtime_r is not required to look at TZ again, so a changed zone is certain to show only after
// something like tzset() has run. The test relies on each status call to do that before
// localtime_r is used.
TEST(FileStatusWrappers, RefreshTheTimeZoneBeforeTheCall) {
  const time_t epoch = 0;
  struct tm local;
  quarlo_platform::FileStat st{};
  setenv("TZ", "UTC0", 1);
  ASSERT_EQ(quarlo::stat_tz("/", &st), 0);
  localtime_r(&epoch, &local);
  EXPECT_EQ(local.tm_hour, 0);
  // In this notation the sign is reversed: "-9" means nine hours ahead of UTC, so the epoch falls
  // at 9 o'clock local time.
  setenv("TZ", "JST-9", 1);
  const int fd = open("/", O_RDONLY);
  ASSERT_EQ(quarlo::fstat_tz(fd, &st), 0);
  close(fd);
  localtime_r(&epoch, &local);
  EXPECT_EQ(local.tm_hour, 9);
}

}  // namespace
