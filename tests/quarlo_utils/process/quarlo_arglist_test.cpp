/*
 * Covers ArgList, which holds program arguments and converts them to and from several text forms:
 * V1, split on white space or by Windows quoting rules; V2, grouped by single quotes; their quoted
 * and escaped variants; and the Windows command line. A list must know its V1 syntax before it
 * reads text whose splitting depends on it, and without one it treats the text as coming from an
 * unknown platform. Later tests store lists in a record under "Args" for V1 or "Arguments" for V2.
 * The helpers turn lists into plain string vectors and back, so that cases compare by value.
 */
#include "quarlo_utils/process/quarlo_arglist.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_utils/version/version_stamp.h"

namespace quarlo_arglist_test {
namespace {

using namespace quarlo;
using Args = std::vector<std::string>;

// Copies each argument, so the result does not depend on the list staying alive or unchanged.
Args args_of(const ArgList& list) {
  Args out;
  for (int i = 0; i < list.Count(); ++i) out.push_back(list.ArgAt(i));
  return out;
}

ArgList list_of(const Args& args) {
  ArgList list;
  for (const std::string& a : args) list.AddArg(a.c_str());
  return list;
}

// The marker keeps a missing attribute apart from one that holds an empty string.
std::string attr(const jovalin::Jovalin& ad, const char* name) {
  std::string value;
  return ad.ComputeAttrString(name, value) ? value : "<absent>";
}

TEST(ArgListEdit, AddInsertRemoveAndIndex) {
  ArgList list;
  list.AddArg("b");
  list.AddArg(MyString(""));
  list.AddArg(42);
  // The list is b, "", 42 here. Inserting at 0 gives a, b, "", 42; position 4 then equals the
  // count and appends "end"; position 2 puts "mid" after "b".
  list.InsertArg("a", 0);
  list.InsertArg("end", 4);
  list.InsertArg("mid", 2);
  EXPECT_EQ(args_of(list), (Args{"a", "b", "mid", "", "42", "end"}));
  list.RemoveArg(0);
  // Positions shift after each removal: with "a" gone, index 4 is "end".
  list.RemoveArg(4);
  EXPECT_EQ(args_of(list), (Args{"b", "mid", "", "42"}));
  // Reading outside the list gives null, whereas InsertArg and RemoveArg end the program for a bad
  // position.
  EXPECT_EQ(list.ArgAt(4), nullptr);
  EXPECT_EQ(list.ArgAt(-1), nullptr);

  // The array ends with a null pointer and belongs to the caller, who releases it with
  // free_string_array.
  char** array = list.ToStringArray();
  EXPECT_STREQ(array[1], "mid");
  EXPECT_STREQ(array[2], "");
  EXPECT_EQ(array[4], nullptr);
  free_string_array(array);
}

TEST(ArgListEditDeathTest, PositionsOutsideTheList) {
  ArgList list;
  list.AddArg("x");
  // With one argument, position 1 would still be a valid insert, as it appends. So 2 is the first
  // bad position for inserting, but 1 is already bad for removing.
  EXPECT_EXIT(list.InsertArg("y", 2), testing::ExitedWithCode(4), "pos >= 0 && pos <= Count\\(\\)");
  EXPECT_EXIT(list.RemoveArg(1), testing::ExitedWithCode(4), "pos >= 0 && pos < Count\\(\\)");
  EXPECT_EXIT(list.AddArg(static_cast<const char*>(nullptr)), testing::ExitedWithCode(4), "arg");
  // The setter takes any number; the value is rejected only when text is parsed with it.
  list.SetV1Syntax(7);
  EXPECT_EXIT(list.AppendArgsV1Raw("a", nullptr), testing::ExitedWithCode(4),
              "Unexpected v1_syntax=7 in AppendArgsV1Raw");
}

// Quotes group text without ending an argument, so a"b c"d is the single argument ab cd. Inside
// quotes, backslashes count in pairs only when a quote follows: three and a quote give one
// backslash and a literal quote, while two and a quote give one backslash and close the section.
TEST(ArgListV1, WindowsSplitTable) {
  struct Case {
    const char* text;
    Args args;
  } cases[] = {
      {"a\"b c\"d", {"ab cd"}},
      {"\"\"", {""}},
      {"  one\ttwo\r\nthree  ", {"one", "two", "three"}},
      {"x\\y\\\\z", {"x\\y\\\\z"}},    // backslashes outside quotes are literal
      {"\"a\\\\\\\"b\"", {"a\\\"b"}},  // three backslashes and a quote
      {"\"a\\\\\"b", {"a\\b"}},        // two backslashes close the section
      {"\"a\\b\"", {"a\\b"}},
      {"\"with space\" \"\" last", {"with space", "", "last"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ArgList list;
    list.SetV1SyntaxToCurrentPlatform();
    MyString error;
    EXPECT_TRUE(list.AppendArgsV1Raw(c.text, &error)) << error.c_str();
    EXPECT_EQ(args_of(list), c.args);
  }
}

TEST(ArgListV1, WindowsUnterminatedQuoteKeepsEarlierArguments) {
  ArgList list;
  list.SetV1Syntax(1);
  MyString error("earlier");
  // The backslash stands outside quotes and so does not escape the quote after it, which opens a
  // section that never ends. The unfinished argument is dropped, and the message quotes the text
  // from that quote on. It is added to the earlier error on a new line.
  EXPECT_FALSE(list.AppendArgsV1Raw("first x\\\"open end", &error));
  EXPECT_EQ(args_of(list), (Args{"first"}));
  EXPECT_STREQ(error.c_str(),
               "earlier\nUnterminated quote in windows argument string starting here: \"open end");
}

TEST(ArgListV1, UnixSplitAndTheUnknownPlatform) {
  ArgList unix_list;
  unix_list.SetV1Syntax(2);
  EXPECT_TRUE(unix_list.AppendArgsV1Raw(" a\tb\r\nc ", nullptr));
  EXPECT_EQ(args_of(unix_list), (Args{"a", "b", "c"}));
  EXPECT_FALSE(unix_list.InputWasUnknownPlatformV1());
  // Text made up of white space adds no argument, not even an empty one.
  EXPECT_TRUE(unix_list.AppendArgsV1Raw(" \t\n", nullptr));
  EXPECT_EQ(unix_list.Count(), 3);

  // No syntax has been set on this list, which is what makes its input count as coming from an
  // unknown platform.
  ArgList unknown;
  EXPECT_TRUE(unknown.AppendArgsV1Raw("x \"q\"", nullptr));
  EXPECT_TRUE(unknown.InputWasUnknownPlatformV1());
  MyString line;
  // A list with a known syntax would write the second word as "\"q\"". Here the quotes pass
  // through unescaped.
  unknown.ToWindowsCommandLine(&line);
  EXPECT_STREQ(line.c_str(), "x \"q\"");  // repeated verbatim
  unknown.Clear();
  EXPECT_FALSE(unknown.InputWasUnknownPlatformV1());
}

// Single quotes group text, and a doubled one inside a section stands for itself, so 'it''s' gives
// it's. A pair on its own is an empty argument. Vertical tab and form feed do not separate
// arguments, unlike blank, tab and newline.
TEST(ArgListV2, SplitTable) {
  struct Case {
    const char* text;
    Args args;
  } cases[] = {
      {"a' 'b", {"a b"}},
      {"''", {""}},
      {"'it''s'", {"it's"}},
      {"a' 'b '' x", {"a b", "", "x"}},
      {"  \"dq\"\v\f  ", {"\"dq\"\v\f"}},
      {"one\ttwo\nthree", {"one", "two", "three"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ArgList list;
    EXPECT_TRUE(list.AppendArgsFromV2Raw(c.text, nullptr));
    EXPECT_EQ(args_of(list), c.args);
  }
  ArgList list;
  MyString error("replaced");
  // The V2 reader overwrites the error text, where the Windows V1 reader above adds to it.
  // Arguments completed before the open quote stay in the list.
  EXPECT_FALSE(list.AppendArgsFromV2Raw("ok 'never closed", &error));
  EXPECT_STREQ(error.c_str(), "Unbalanced quote starting here: 'never closed");
  EXPECT_EQ(args_of(list), (Args{"ok"}));
}

// Only the characters that need it are put in quotes, not the whole argument. For it's the writer
// opens a section, doubles the quote and closes the section, which makes four quotes in a row.
TEST(ArgListV2, WriterQuotesOnlyWhatNeedsIt) {
  struct Case {
    Args args;
    const char* v2;
  } cases[] = {
      {{"a b", "", "x"}, "a' 'b '' x"},
      {{"it's"}, "it''''s"},
      {{"two  spaces"}, "two'  'spaces"},
      {{"'"}, "''''"},
      {{"tab\there", "nl\nx", "cr\rx"}, "tab'\t'here nl'\n'x cr'\r'x"},
      {{"plain", "\"dq\""}, "plain \"dq\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.v2);
    MyString text;
    list_of(c.args).ToV2RawString(&text);
    EXPECT_STREQ(text.c_str(), c.v2);
    ArgList back;
    EXPECT_TRUE(back.AppendArgsFromV2Raw(text.c_str(), nullptr));
    EXPECT_EQ(args_of(back), c.args);
  }
}

// Every list goes out and back in through every syntax that can carry it.
TEST(ArgListRoundTrip, ThroughEverySyntax) {
  const Args lists[] = {
      {"plain", "words"},
      {"a b", "", "it's", "q\"uote", "back\\slash\\", "tab\t", "x"},
      {"\\\"", "\"\"", "end\\"},
  };
  // How each syntax writes a list and reads it back; v1_syntax is set on the
  // reading list first where the reader depends on it (-1: left as it is).
  struct Syntax {
    const char* name;
    void (*write)(const ArgList&, MyString*);
    int v1_syntax;
    bool (*read)(ArgList&, const char*, MyString*);
  };
  // The lambdas capture nothing, so they convert to the plain function pointers of Syntax. The two
  // mixed forms set syntax 2 because a list such as plain, words may be written as V1, and reading
  // that back depends on the platform.
  const Syntax syntaxes[] = {
      {"V2 quoted", [](const ArgList& l, MyString* out) { l.ToV2QuotedString(out, nullptr); }, -1,
       [](ArgList& l, const char* in, MyString* e) { return l.AppendArgsFromV2Quoted(in, e); }},
      {"V1 or V2 raw", [](const ArgList& l, MyString* out) { l.ToV1OrV2RawString(out, nullptr); },
       2, [](ArgList& l, const char* in, MyString* e) { return l.AppendArgsFromV1OrV2Raw(in, e); }},
      {"V1 escaped or V2 quoted",
       [](const ArgList& l, MyString* out) { l.ToV1EscapedOrV2QuotedString(out, nullptr); }, 2,
       [](ArgList& l, const char* in, MyString* e) {
         return l.AppendArgsFromV1EscapedOrV2Quoted(in, e);
       }},
      {"command line", [](const ArgList& l, MyString* out) { l.ToWindowsCommandLine(out); }, 1,
       [](ArgList& l, const char* in, MyString* e) { return l.AppendArgsV1Raw(in, e); }},
  };
  for (const Args& args : lists) {
    const ArgList list = list_of(args);
    for (const Syntax& syntax : syntaxes) {
      MyString text;
      syntax.write(list, &text);
      // A fresh list for each syntax, so that neither arguments nor the V1 setting carry over.
      ArgList back;
      if (syntax.v1_syntax >= 0) back.SetV1Syntax(syntax.v1_syntax);
      MyString error;
      EXPECT_TRUE(syntax.read(back, text.c_str(), &error))
          << syntax.name << ": " << text.c_str() << " " << error.c_str();
      EXPECT_EQ(args_of(back), args) << syntax.name << ": " << text.c_str();
    }
  }
}

TEST(ArgListV1Output, CannotRepresentWhiteSpace) {
  ArgList list = list_of({"ok", "has space", "later"});
  MyString result("pre"), error("old");
  // Arguments are written one by one until one fails: "ok" is already in the result, "has space"
  // stops the writing and "later" is never reached. The old error text is overwritten.
  EXPECT_FALSE(list.ToV1RawString(&result, &error));
  EXPECT_STREQ(error.c_str(), "Cannot represent 'has space' in V1 arguments syntax.");
  EXPECT_STREQ(result.c_str(), "pre ok");  // what was appended stays

  MyString mixed("keep:");
  list.ToV1OrV2RawString(&mixed, nullptr);
  EXPECT_STREQ(mixed.c_str(), "keep:  ok has' 'space later");  // V2 keeps its own separator

  MyString v1("x");
  EXPECT_TRUE(list_of({"a", "b\"c"}).ToV1RawString(&v1, nullptr));
  EXPECT_STREQ(v1.c_str(), "x a b\"c");
  MyString escaped;
  // The escaped form puts a backslash before a double quote. The raw V1 form above leaves it bare.
  list_of({"a", "b\"c"}).ToV1EscapedOrV2QuotedString(&escaped, nullptr);
  EXPECT_STREQ(escaped.c_str(), "a b\\\"c");
}

TEST(ArgListV2Quoted, QuotingAndItsErrors) {
  MyString quoted;
  // Two layers of quoting: the V2 raw text is say' '"hi", then every double quote in it is doubled
  // and the whole is wrapped in a pair of its own.
  list_of({"say \"hi\""}).ToV2QuotedString(&quoted, nullptr);
  EXPECT_STREQ(quoted.c_str(), "\"say' '\"\"hi\"\"\"");

  struct Case {
    const char* text;
    bool ok;
    const char* error;
  } cases[] = {
      {"  \"a b\"  ", true, ""},
      {"\"a\" x", false,
       "Unexpected characters following double-quote.  Did you forget to escape the double-quote "
       "by repeating it?  Here is the quote and trailing characters: \" x\n"},
      {"\"open", false, "Unterminated double-quote."},
      {"not quoted", false, "Expecting double-quoted input string (V2 format)."},
      {nullptr, false, "Expecting double-quoted input string (V2 format)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text ? c.text : "NULL");
    ArgList list;
    MyString error;
    EXPECT_EQ(list.AppendArgsFromV2Quoted(c.text, &error), c.ok);
    EXPECT_STREQ(error.c_str(), c.error);
  }
  MyString error;
  ArgList list;
  // The text does not begin with a double quote, so it is read as escaped V1, where a bare double
  // quote is an error.
  EXPECT_FALSE(list.AppendArgsFromV1EscapedOrV2Quoted("a \"b", &error));
  EXPECT_STREQ(error.c_str(), "Found illegal unescaped double-quote: \"b");
}

// An argument is quoted if it is empty or contains white space or a double quote. Backslashes are
// doubled only where a quote follows: the one at the end of "dir with space\" must be, or it would
// escape the closing quote, while the two in a\\b c stay as they are.
TEST(ArgListOutput, WindowsCommandLineQuoting) {
  struct Case {
    Args args;
    const char* line;
  } cases[] = {
      {{"plain"}, "plain"},           {{"dir with space\\"}, "\"dir with space\\\\\""},
      {{"a\"b"}, "\"a\\\"b\""},       {{"x", ""}, "x \"\""},
      {{"a\\\\b c"}, "\"a\\\\b c\""}, {{"line\nbreak", "cr\r"}, "\"line\nbreak\" \"cr\r\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    MyString line;
    list_of(c.args).ToWindowsCommandLine(&line);
    EXPECT_STREQ(line.c_str(), c.line);
  }
  MyString skipped;
  // The second parameter is the number of leading arguments to leave out, here the program name.
  list_of({"prog", "arg"}).ToWindowsCommandLine(&skipped, 1);
  EXPECT_STREQ(skipped.c_str(), "arg");
}

TEST(ArgListOutput, LogStringShowsWhiteSpace) {
  MyString log;
  list_of({"a b", "t\tn\nv\vr\r", "x"}).ToLogString(&log);
  EXPECT_STREQ(log.c_str(), "a\\ b t\\tn\\nv\\vr\\r x");
}

TEST(ArgListRecord, ReadFromArgumentsThenArgs) {
  jovalin::Jovalin ad;
  ad.InsertCString("Args", "v1 words");
  ArgList from_args;
  // "Args" holds V1 text, so the platform must be set before reading. The list that reads
  // "Arguments" below needs no such call.
  from_args.SetV1Syntax(2);
  EXPECT_TRUE(from_args.AppendArgsFromJovalin(&ad, nullptr));
  EXPECT_EQ(args_of(from_args), (Args{"v1", "words"}));

  ad.InsertCString("Arguments", "'v2 arg' two");
  // The record now has both attributes, and "Arguments" wins.
  ArgList from_arguments;
  EXPECT_TRUE(from_arguments.AppendArgsFromJovalin(&ad, nullptr));
  EXPECT_EQ(args_of(from_arguments), (Args{"v2 arg", "two"}));

  MyString text("untouched");
  ArgList::ArgsTextFromJovalin(&ad, &text);
  EXPECT_STREQ(text.c_str(), "'v2 arg' two");
  jovalin::Jovalin empty;
  // With neither attribute present, the output text is left as it was.
  ArgList::ArgsTextFromJovalin(&empty, &text);
  EXPECT_STREQ(text.c_str(), "'v2 arg' two");

  MyString mixed;
  ArgList again;
  EXPECT_TRUE(again.ToV1OrV2RawStringFromJovalin(&ad, &mixed, nullptr));
  // The text starts with blanks even though the output string was empty, so they belong to the V2
  // form and do not just separate it from earlier text.
  EXPECT_STREQ(mixed.c_str(), "  v2' 'arg two");
}

// The peer's version picks the attribute: V2 in "Arguments" for the new one or for none, V1 in
// "Args" for the old one. The other attribute is removed each time, so a record never ends up with
// two different argument lists.
TEST(ArgListRecord, InsertForNewAndOldPeers) {
  const VersionStamp new_peer(9, 0, 20, "", "S");
  const VersionStamp old_peer(6, 7, 14, "", "S");

  jovalin::Jovalin ad;
  ad.InsertCString("Args", "stale");
  EXPECT_TRUE(list_of({"a b", "c"}).InsertIntoJovalin(&ad, &new_peer, nullptr));
  EXPECT_EQ(attr(ad, "Arguments"), "a' 'b c");
  EXPECT_EQ(attr(ad, "Args"), "<absent>");

  EXPECT_TRUE(list_of({"x", "y"}).InsertIntoJovalin(&ad, &old_peer, nullptr));
  EXPECT_EQ(attr(ad, "Args"), "x y");
  EXPECT_EQ(attr(ad, "Arguments"), "<absent>");

  EXPECT_TRUE(list_of({"no", "peer"}).InsertIntoJovalin(&ad, nullptr, nullptr));
  EXPECT_EQ(attr(ad, "Arguments"), "no peer");
}

TEST(ArgListRecord, ArgumentsV1CannotCarryLeaveTheRecordUnchanged) {
  const VersionStamp old_peer(6, 7, 14, "", "S");
  jovalin::Jovalin ad;
  ad.InsertCString("Arguments", "'kept as it was'");
  MyString error;
  // The conversion to V1 has to succeed before either attribute is touched, so a failure costs the
  // record nothing. The error gives the cause first and then the step that failed.
  EXPECT_FALSE(list_of({"has space"}).InsertIntoJovalin(&ad, &old_peer, &error));
  EXPECT_STREQ(error.c_str(),
               "Cannot represent 'has space' in V1 arguments syntax.\n"
               "Failed to convert arguments to V1 syntax.");
  EXPECT_EQ(attr(ad, "Arguments"), "'kept as it was'");
  EXPECT_EQ(attr(ad, "Args"), "<absent>");

  // Arguments read without knowing the platform stay V1 even with no peer.
  ArgList unknown;
  unknown.AppendArgsV1Raw("u v", nullptr);
  jovalin::Jovalin fresh;
  EXPECT_TRUE(unknown.InsertIntoJovalin(&fresh, nullptr, nullptr));
  EXPECT_EQ(attr(fresh, "Args"), "u v");
  EXPECT_EQ(attr(fresh, "Arguments"), "<absent>");
  // The added argument does not fit V1, and the list does not switch to V2 to carry it, so the
  // insert fails and the earlier "u v" stays.
  unknown.AddArg("with space");
  error = "";
  EXPECT_FALSE(unknown.InsertIntoJovalin(&fresh, nullptr, &error));
  EXPECT_EQ(attr(fresh, "Args"), "u v");
}

TEST(ArgListArray, SplitIntoAnArray) {
  char** array = nullptr;
  EXPECT_TRUE(split_args_v2raw_array("a 'b c'", &array, nullptr));
  ASSERT_NE(array, nullptr);
  EXPECT_STREQ(array[1], "b c");
  EXPECT_EQ(array[2], nullptr);
  MyString joined;
  // Starts at index 1, so "a" is left out and the quotes are written afresh around the blank
  // alone.
  append_argv_v2raw(array, &joined, 1);
  EXPECT_STREQ(joined.c_str(), "b' 'c");
  free_string_array(array);
  // On failure the pointer is set to null, so the caller is not left holding the array freed just
  // above.
  EXPECT_FALSE(split_args_v2raw_array("'", &array, nullptr));
  EXPECT_EQ(array, nullptr);
}

}  // namespace
}  // namespace quarlo_arglist_test
