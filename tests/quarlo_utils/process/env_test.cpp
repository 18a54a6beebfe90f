/*
 * Checks an environment table, Env, by filling it from one form and reading it back from another.
 * V1 text is plain entries split by a delimiter; V2 text is split by blanks and quotes what needs
 * it, either raw or wrapped in double quotes. Other tests use arrays, NUL-separated blocks, the
 * process environment and records, where the peer's version decides which attributes are written.
 * Most comparisons go through vars_of, whose sorted map makes them independent of the table's
 * order.
 */
#include "quarlo_utils/process/env.h"

#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_utils/process/quarlo_arglist.h"
#include "quarlo_utils/version/version_stamp.h"

namespace env_test {
namespace {

using namespace quarlo;
using Vars = std::map<std::string, std::string>;

// Splits each entry at its first '=', so "B=b=c" gives the value "b=c". A name without '=' is
// shown as "<no value>", which keeps it apart from a variable set to the empty string. The array
// belongs to the caller and is released with free_string_array.
Vars vars_of(const Env& env) {
  Vars out;
  char** array = env.ToStringArray();
  for (char** p = array; *p; ++p) {
    const std::string entry = *p;
    const size_t eq = entry.find('=');
    out[entry.substr(0, eq)] = eq == std::string::npos ? "<no value>" : entry.substr(eq + 1);
  }
  free_string_array(array);
  return out;
}

std::string attr(const jovalin::Jovalin& ad, const char* name) {
  std::string value;
  return ad.ComputeAttrString(name, value) ? value : "<absent>";
}

// White space is dropped before a name but kept in a value, so " A=1 |B=2" gives A the value "1 ",
// and a carriage return before a newline stays too. Empty entries between delimiters are skipped.
// A "$$(...)" entry is the one kind accepted here without '='.
TEST(EnvV1, ReadTable) {
  struct Case {
    const char* text;
    Vars vars;
  } cases[] = {
      {"A=1|B=2", {{"A", "1"}, {"B", "2"}}},
      {"A=1\nB=2", {{"A", "1"}, {"B", "2"}}},
      {" A=1 |B=2", {{"A", "1 "}, {"B", "2"}}},
      {"A=1|||B=2|", {{"A", "1"}, {"B", "2"}}},
      {"A=\r\nB=b=c", {{"A", "\r"}, {"B", "b=c"}}},
      {"X=$$(Y)|$$(JAVA)", {{"X", "$$(Y)"}, {"$$(JAVA)", "<no value>"}}},
      {"A=", {{"A", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Env env;
    MyString error;
    EXPECT_TRUE(env.AddFromV1(c.text, &error)) << error.c_str();
    EXPECT_EQ(vars_of(env), c.vars);
    EXPECT_TRUE(env.InputWasV1());
  }
}

TEST(EnvV1, BadEntriesStopTheMergeAndKeepEarlierOnes) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"OK=1|FOO", "ERROR: Missing '=' after environment variable 'FOO'."},
      {"OK=1|=value", "ERROR: missing variable in '=value'."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Env env;
    MyString error;
    EXPECT_FALSE(env.AddFromV1(c.text, &error));
    EXPECT_STREQ(error.c_str(), c.error);
    // Entries are set as they are read and a failure does not take them back, so a caller that
    // gets false may hold a partly merged table.
    EXPECT_EQ(vars_of(env), (Vars{{"OK", "1"}}));
  }
}

TEST(EnvV2, WriteAndReadBackQuotedValues) {
  Env env;
  env.SetEnv("SPACE", "a b");
  env.SetEnv("TAB", "x\ty");
  env.SetEnv("QUOTE", "it's");
  env.SetEnv("DQ", "say \"hi\"");
  env.SetEnv("EMPTY", "");
  // The marker stores the name with no '=' at all, a third state besides a value and an empty
  // value, and every form below must carry it through.
  env.SetEnv("$$(JAVA)", ENV_NO_VALUE_MARKER);
  const Vars expected = vars_of(env);

  MyString raw;
  env.ToV2RawString(&raw);
  Env from_raw;
  MyString error;
  EXPECT_TRUE(from_raw.AddFromV2(raw.c_str(), &error)) << raw.c_str() << error.c_str();
  EXPECT_EQ(vars_of(from_raw), expected);
  // Only the blank itself is quoted, not the whole value.
  EXPECT_NE(std::string(raw.c_str()).find("SPACE=a' 'b"), std::string::npos);
  // A quote inside a quoted part is written twice, so the single quote in "it's" becomes four: one
  // opens, two stand for the character, one closes.
  EXPECT_NE(std::string(raw.c_str()).find("QUOTE=it''''s"), std::string::npos);

  MyString quoted;
  env.ToV2QuotedString(&quoted, nullptr);
  Env from_quoted;
  EXPECT_TRUE(from_quoted.AddFromV2Quoted(quoted.c_str(), &error)) << quoted.c_str();
  EXPECT_EQ(vars_of(from_quoted), expected);
  // Handed the double-quoted text, the reader that takes either form has to recognise V2 by
  // itself.
  Env from_either;
  EXPECT_TRUE(from_either.AddFromV1RawOrV2Quoted(quoted.c_str(), &error));
  EXPECT_EQ(vars_of(from_either), expected);

  MyString mixed;
  env.ToV1OrV2RawString(&mixed, nullptr);  // V1 fits: no '|' or newline anywhere
  Env from_mixed;
  EXPECT_TRUE(from_mixed.AddFromV1OrV2Raw(mixed.c_str(), &error));
  EXPECT_EQ(vars_of(from_mixed), expected);
}

TEST(EnvV2, ErrorsOfTheV2Readers) {
  Env env;
  MyString error;
  EXPECT_FALSE(env.AddFromV2("A=1 B='open", &error));
  EXPECT_STREQ(error.c_str(), "Unbalanced quote starting here: 'open");
  EXPECT_EQ(vars_of(env), (Vars{}));  // the split failed before any entry was set

  error = "";
  EXPECT_FALSE(env.AddFromV2Quoted("A=1", &error));
  EXPECT_STREQ(error.c_str(), "Expecting a double-quoted environment string (V2 format).");
  error = "";
  // Here the split succeeds, and the entries are then set in turn: A is stored, NOEQ stops the
  // merge, and C is never reached.
  EXPECT_FALSE(env.AddFromV2("A=1 NOEQ C=3", &error));
  EXPECT_STREQ(error.c_str(), "ERROR: Missing '=' after environment variable 'NOEQ'.");
  EXPECT_EQ(vars_of(env), (Vars{{"A", "1"}}));
  // Null text counts as nothing to add and succeeds, even with nowhere to put an error.
  EXPECT_TRUE(env.AddFromV2(nullptr, nullptr));
  EXPECT_TRUE(env.AddFromV2Quoted(nullptr, nullptr));
}

TEST(EnvMixed, ValueHoldingTheDelimiterFallsBackToV2) {
  Env env;
  env.SetEnv("PIPE", "a|b");
  MyString v1("kept");
  MyString error;
  // Written as V1, the value would be read back as two entries, "PIPE=a" and a "b" without '='.
  EXPECT_FALSE(env.ToV1RawString(&v1, &error));
  EXPECT_STREQ(error.c_str(), "Environment entry is not compatible with V1 syntax: PIPE=a|b");

  MyString mixed("pre");
  env.ToV1OrV2RawString(&mixed, nullptr);
  EXPECT_STREQ(mixed.c_str(), "pre  PIPE=a|b");
  Env back;
  // Skipping the three characters of "pre" leaves text that starts with a blank. The reader must
  // take it as V2, since a V1 reading would split the value at '|'.
  EXPECT_TRUE(back.AddFromV1OrV2Raw(mixed.c_str() + 3, nullptr));
  EXPECT_EQ(vars_of(back), (Vars{{"PIPE", "a|b"}}));

  // A name starting with white space would lose it when V1 is read back.
  Env spaced;
  spaced.SetEnv(" LEAD", "v");
  MyString spaced_text;
  spaced.ToV1OrV2RawString(&spaced_text, nullptr);
  Env spaced_back;
  EXPECT_TRUE(spaced_back.AddFromV1OrV2Raw(spaced_text.c_str(), nullptr));
  EXPECT_EQ(vars_of(spaced_back), (Vars{{" LEAD", "v"}})) << spaced_text.c_str();

  // With ';' as the delimiter the same value fits V1.
  MyString semi;
  EXPECT_TRUE(env.ToV1RawString(&semi, nullptr, ';'));
  EXPECT_STREQ(semi.c_str(), "PIPE=a|b");
}

TEST(EnvMixed, V1OrV2QuotedKeepsTheCallersText) {
  Env env;
  env.SetEnv("NL", "a\nb");
  MyString result("caller's text: ");
  env.ToV1RawOrV2QuotedString(&result, nullptr);
  // The newline rules out V1, so the quoted V2 form is added after the caller's text; a value that
  // fits V1, as below, is added without any quotes.
  EXPECT_STREQ(result.c_str(), "caller's text: \"NL=a'\n'b\"");

  Env simple;
  simple.SetEnv("A", "1");
  MyString plain("x:");
  simple.ToV1RawOrV2QuotedString(&plain, nullptr);
  EXPECT_STREQ(plain.c_str(), "x:A=1");
}

// The table tells names apart by case, but the block carries a single entry for names that differ
// only in case. Blocks are allocated for the caller, who releases them with delete[].
TEST(EnvTable, CaseVariantsInTheTableAndTheBlock) {
  Env env;
  env.SetEnv("Path", "x");
  env.SetEnv("PATH", "y");
  EXPECT_EQ(vars_of(env), (Vars{{"PATH", "y"}, {"Path", "x"}}));
  MyString value;
  EXPECT_TRUE(env.GetEnv("Path", value));
  EXPECT_STREQ(value.c_str(), "x");
  char* block = env.ToWindowsBlock();
  // "PATH=y" takes 6 bytes, its NUL the 7th and the NUL ending the block the 8th, so there is no
  // room for a second entry "Path=x".
  EXPECT_EQ(std::string(block, 8), std::string("PATH=y\0\0", 8));
  delete[] block;

  Env ordered;
  ordered.SetEnv("b", "2");
  ordered.SetEnv("A", "1");
  ordered.SetEnv("AB", "3");
  block = ordered.ToWindowsBlock();
  // The entries come out sorted by name, not in the order they were set. Their sizes with NULs are
  // 4, 5 and 4, and the closing NUL makes 14.
  EXPECT_EQ(std::string(block, 14), std::string("A=1\0AB=3\0b=2\0\0", 14));
  delete[] block;

  Env empty;
  block = empty.ToWindowsBlock();
  EXPECT_EQ(block[0], '\0');
  delete[] block;

  EXPECT_FALSE(env.SetEnv("", "v"));
  EXPECT_TRUE(env.DeleteEnv("PATH"));
  EXPECT_FALSE(env.DeleteEnv("PATH"));
  EXPECT_FALSE(env.DeleteEnv(""));
  // Of the two names set at the top only "Path" is left: the empty name was refused and the second
  // delete of "PATH" found nothing.
  EXPECT_EQ(env.Count(), 1);
}

// Names built from blocks that add alike under h = 33h + c ("Ez" and "FY")
// share one hash value under the plain string hash, whatever the table size:
// a peer sending them would make every insert walk all the others. The table
// keeps its chains short for them, from either text syntax.
TEST(EnvTable, NamesCraftedToCollideSpreadOverTheTable) {
  constexpr int kNames = 2048;
  std::vector<std::string> names;
  for (int i = 0; i < kNames; ++i) {
    std::string name;
    // Each of the 11 low bits of i picks one block, so the 2^11 = 2048 names all differ. The
    // blocks weigh the same, 33 * 69 + 122 = 2399 for "Ez" and 33 * 70 + 89 = 2399 for "FY", so
    // swapping them leaves the hash unchanged.
    for (int b = 0; b < 11; ++b) name += (i >> b) & 1 ? "FY" : "Ez";
    names.push_back(name);
  }
  for (const std::string& name : names) {
    // Without a real collision under the plain hash, the chain check further down would prove
    // nothing.
    ASSERT_EQ(hash_string(name.c_str()), hash_string(names[0].c_str())) << name;
  }

  const struct {
    const char* syntax;
    char separator;
    bool (*merge)(Env&, const char*, MyString*);
  } readers[] = {
      {"V1", '|',
       [](Env& env, const char* text, MyString* error) { return env.AddFromV1(text, error); }},
      {"V2", ' ',
       [](Env& env, const char* text, MyString* error) { return env.AddFromV2(text, error); }},
  };
  for (const auto& reader : readers) {
    SCOPED_TRACE(reader.syntax);
    std::string text;
    for (int i = 0; i < kNames; ++i) {
      if (i > 0) text += reader.separator;
      text += names[static_cast<size_t>(i)] + "=" + std::to_string(i);
    }
    Env env;
    MyString error;
    ASSERT_TRUE(reader.merge(env, text.c_str(), &error)) << error.c_str();
    ASSERT_EQ(env.Count(), kNames);
    // A fair spread of 2048 names at a load under 0.8 never reaches 16 in
    // one bucket; the plain hash puts all of them in one.
    EXPECT_LE(env.LongestChain(), 16);
    // Steps of 101 sample 21 names across the range; each must still find its own number, not that
    // of another name with the same plain hash.
    for (int i = 0; i < kNames; i += 101) {
      MyString value;
      ASSERT_TRUE(env.GetEnv(MyString(names[static_cast<size_t>(i)]), value));
      EXPECT_EQ(std::string(value.c_str()), std::to_string(i));
    }
  }
}

TEST(EnvSources, BlockArrayOtherEnvAndProcess) {
  Env env;
  // An entry without '=' is passed over and the block still counts as read; the empty entry after
  // "B=2" ends it.
  const char block[] = "A=1\0BAD\0B=2\0\0";
  EXPECT_TRUE(env.AddFromBlock(block));
  EXPECT_EQ(vars_of(env), (Vars{{"A", "1"}, {"B", "2"}}));
  EXPECT_FALSE(env.AddFromBlock(nullptr));

  // Unlike the text readers, the array reader goes on after a bad entry: it returns false but
  // still takes D, so the count is the two from the block plus C and D.
  const char* array[] = {"C=3", "=bad", "D=4", nullptr};
  EXPECT_FALSE(env.AddFromArray(array));
  EXPECT_EQ(env.Count(), 4);

  Env copy;
  copy.AddFromEnv(env);
  EXPECT_EQ(vars_of(copy), vars_of(env));

  setenv("QUARLO_ENV_IMPORT", "imported", 1);
  setenv("QUARLO_ENV_SKIPPED", "no", 1);
  // ImportProcessEnvironment asks this hook about each variable, so a subclass can keep some out
  // of the table.
  struct Filtered : Env {
    bool AcceptImportedVariable(const MyString& var, const MyString&) override {
      return var != "QUARLO_ENV_SKIPPED";
    }
  } process;
  process.ImportProcessEnvironment();
  MyString value;
  EXPECT_TRUE(process.GetEnv("QUARLO_ENV_IMPORT", value));
  EXPECT_STREQ(value.c_str(), "imported");
  EXPECT_FALSE(process.GetEnv("QUARLO_ENV_SKIPPED", value));
}

TEST(EnvRecord, ReadEnvironmentThenEnvAtTheRecordsDelimiter) {
  jovalin::Jovalin ad;
  // The record names its own delimiter, ';', so the '|' inside A's value is ordinary text.
  ad.InsertCString("Env", "A=x|y;B=2");
  ad.InsertCString("EnvDelim", ";");
  Env env;
  EXPECT_TRUE(env.AddFromJovalin(&ad, nullptr));
  EXPECT_EQ(vars_of(env), (Vars{{"A", "x|y"}, {"B", "2"}}));

  MyString mixed;
  Env again;
  EXPECT_TRUE(again.ToV1OrV2RawStringFromJovalin(&ad, &mixed, nullptr));
  EXPECT_EQ(vars_of(again), vars_of(env));

  // Env is still in the record, yet only C is read: when Environment is present it is used instead
  // of the old form, not merged with it.
  ad.InsertCString("Environment", "'C=with space'");
  Env v2;
  EXPECT_TRUE(v2.AddFromJovalin(&ad, nullptr));
  EXPECT_EQ(vars_of(v2), (Vars{{"C", "with space"}}));
  EXPECT_TRUE(v2.AddFromJovalin(nullptr, nullptr));
}

TEST(EnvRecord, InsertForNewAndOldPeers) {
  Env env;
  env.SetEnv("A", "1");
  // A peer of this version gets the old attributes, Env and EnvDelim, in place of Environment.
  const VersionStamp old_peer(6, 7, 14, "", "S");

  jovalin::Jovalin fresh;
  EXPECT_TRUE(env.InsertIntoJovalin(&fresh, nullptr));
  EXPECT_EQ(attr(fresh, "Environment"), "A=1");
  EXPECT_EQ(attr(fresh, "Env"), "<absent>");
  EXPECT_EQ(attr(fresh, "EnvDelim"), "<absent>");

  // Writing for the old peer into the same record must also remove Environment, or the record
  // would hold two forms that can drift apart.
  EXPECT_TRUE(env.InsertIntoJovalin(&fresh, nullptr, nullptr, &old_peer));
  EXPECT_EQ(attr(fresh, "Environment"), "<absent>");
  EXPECT_EQ(attr(fresh, "Env"), "A=1");
  EXPECT_EQ(attr(fresh, "EnvDelim"), "|");

  Env two;
  two.SetEnv("A", "1");
  two.SetEnv("B", "2");
  jovalin::Jovalin unix_ad;
  // The target system chooses the delimiter: LINUX gives ';', where the call above without a
  // system gave '|'.
  EXPECT_TRUE(two.InsertIntoJovalin(&unix_ad, nullptr, "LINUX", &old_peer));
  EXPECT_EQ(attr(unix_ad, "EnvDelim"), ";");
  // The table does not promise an order, so either one is accepted.
  const std::string v1 = attr(unix_ad, "Env");
  EXPECT_TRUE(v1 == "A=1;B=2" || v1 == "B=2;A=1") << v1;

  // A record with both forms keeps both up to date for a new peer.
  jovalin::Jovalin both;
  both.InsertCString("Env", "");
  both.InsertCString("Environment", "");
  EXPECT_TRUE(env.InsertIntoJovalin(&both, nullptr));
  EXPECT_EQ(attr(both, "Environment"), "A=1");
  EXPECT_EQ(attr(both, "Env"), "A=1");
}

TEST(EnvRecord, OldPeerThatCannotReadTheVariablesLeavesTheRecordAsItWas) {
  Env env;
  env.SetEnv("PIPE", "a|b");
  const VersionStamp old_peer(6, 7, 14, "", "S");
  jovalin::Jovalin ad;
  ad.InsertCString("Environment", "KEEP=me");
  MyString error;
  // The conversion has to succeed before the record is changed; removing Environment first would
  // lose the variables on this failure. The error keeps the cause on its first line and adds the
  // summary after it.
  EXPECT_FALSE(env.InsertIntoJovalin(&ad, &error, nullptr, &old_peer));
  EXPECT_STREQ(error.c_str(),
               "Environment entry is not compatible with V1 syntax: PIPE=a|b\n"
               "Failed to convert to target environment syntax.");
  EXPECT_EQ(attr(ad, "Environment"), "KEEP=me");
  EXPECT_EQ(attr(ad, "Env"), "<absent>");
  EXPECT_EQ(attr(ad, "EnvDelim"), "<absent>");
}

TEST(EnvRecord, NewPeerGetsV2AndAConversionMarkerInTheOldForm) {
  Env env;
  env.SetEnv("PIPE", "a|b");
  jovalin::Jovalin ad;
  ad.InsertCString("Env", "OLD=1");
  ad.InsertCString("Environment", "OLD=1");
  EXPECT_TRUE(env.InsertIntoJovalin(&ad, nullptr));
  EXPECT_EQ(attr(ad, "Environment"), "PIPE=a|b");
  // The old form cannot hold this value, and leaving "OLD=1" there would hand out outdated
  // variables, so a marker replaces it. The call still succeeds, because Environment carries the
  // full set.
  EXPECT_EQ(attr(ad, "Env"), "ENVIRONMENT_CONVERSION_ERROR");
}

TEST(EnvHelpers, DelimitersAndSafeValues) {
  EXPECT_EQ(env_delimiter_for_opsys(nullptr), '|');
  EXPECT_EQ(env_delimiter_for_opsys("WINDOWS"), '|');
  // The name is matched as written: "win" is not taken for "WINDOWS" and gets ';' like any other
  // system.
  EXPECT_EQ(env_delimiter_for_opsys("win"), ';');
  EXPECT_EQ(env_delimiter_for_opsys("LINUX"), ';');
  // A delimiter of 0 stands for the default '|', so "a;b" passes here and fails once ';' is the
  // delimiter. A newline is refused whichever delimiter is given.
  EXPECT_TRUE(is_safe_env_v1_value("a;b", 0));
  EXPECT_FALSE(is_safe_env_v1_value("a|b", 0));
  EXPECT_FALSE(is_safe_env_v1_value("a;b", ';'));
  EXPECT_FALSE(is_safe_env_v1_value("a\nb", ';'));
  EXPECT_FALSE(is_safe_env_v1_value(nullptr, 0));
  EXPECT_TRUE(is_safe_env_v2_value("a|b c"));
  EXPECT_FALSE(is_safe_env_v2_value("a\n"));
  EXPECT_FALSE(is_safe_env_v2_value(nullptr));
}

}  // namespace
}  // namespace env_test
