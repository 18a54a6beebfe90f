/*
 * These tests cover names built from a product word, such as environment variables and record
 * attributes. The word is chosen from a program path and held in one process-wide object; a name
 * is formed from it on first request and then kept in its table row. Changing the word therefore
 * does not change names already formed until the table's check runs, which clears the kept names
 * so that the next request forms them afresh. Because word and rows are shared by all the tests, a
 * test that changes either puts it back before it ends.
 */
#include "quarlo_utils/settings/product_word.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace quarlo;

// Checks each name by its position, so moving or inserting a row fails here. Some names, such as
// PATH and GZIP, do not contain the word at all.
TEST(ProductWordNames, EveryNameWithTheDefaultWord) {
  const char* const env[] = {"QUARLO_INHERIT",
                             "QUARLO_STACK_SIZE",
                             "QUARLO_CORESIZE",
                             "GZIP",
                             "QUARLO_IDS",
                             "PATH",
                             "QUARLO_ID",
                             "SCHEDD_NAME",
                             "QUARLO_CORE_SIZE",
                             "_QUARLO_NOCHECK",
                             "PARALLEL_SHADOW_SINFUL",
                             "_quarlo_LOWPORT",
                             "_quarlo_HIGHPORT",
                             "QUARLO_CONFIG",
                             "QUARLO_CONFIG_ROOT",
                             "RENDEZVOUS_DIRECTORY",
                             "DAEMON_DEATHTIME",
                             "QUARLO_PARENT_ID",
                             "QUARLO_PRIVATE_INHERIT"};
  // The sizes must match before the loop, or a row added at the end of the table would go
  // unchecked.
  ASSERT_EQ(env_name_rows().size(), std::size(env));
  for (int i = 0; i < static_cast<int>(std::size(env)); ++i) {
    EXPECT_STREQ(EnvGetName(i), env[i]) << i;
  }
  const char* const attrs[] = {"QuarloLoadAvg", "QuarloAdmin", "QuarloPlatform",
                               "TotalQuarloLoadAvg", "QuarloVersion"};
  ASSERT_EQ(attr_name_rows().size(), std::size(attrs));
  for (int i = 0; i < static_cast<int>(std::size(attrs)); ++i) {
    EXPECT_STREQ(attr_name_by_index(i), attrs[i]) << i;
  }
  // Valid indices run from 0 to 18, so 19 is the first one past the end. Both ends give null.
  EXPECT_EQ(EnvGetName(19), nullptr);
  EXPECT_EQ(EnvGetName(-1), nullptr);
  EXPECT_EQ(attr_name_by_index(5), nullptr);
}

TEST(ProductWordNames, FormedOnceAndKept) {
  const char* first = EnvGetName(13);
  // Compares addresses and not text: a second request must return the very same string.
  EXPECT_EQ(EnvGetName(13), first);
  const char* version = attr_name_by_index(4);
  EXPECT_EQ(attr_name_by_index(4), version);
}

// The word counts only as pelidor, PELIDOR or Pelidor, anywhere in the path. Mixed forms such as
// PeLiDoR, other words and a null path all fall back to quarlo, and the call returns true in those
// cases too.
TEST(ProductWordChoice, OnlyTheThreeFormsOfTheSiblingWordCount) {
  struct Case {
    const char* program;
    const char* lower;
  } cases[] = {
      {"/opt/Pelidor/bin/tool", "pelidor"},
      {"pelidor_master", "pelidor"},
      {"C:/PELIDOR/x", "pelidor"},
      {"/opt/PeLiDoR/tool", "quarlo"},
      {"/opt/pELIDOR/tool", "quarlo"},
      {"quarlo_master", "quarlo"},
      {nullptr, "quarlo"},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(product_word->chooseFromProgramName(c.program));
    EXPECT_STREQ(product_word->lower, c.lower) << (c.program ? c.program : "(null)");
  }
  const char* argv[] = {"/usr/Pelidor/sbin/master", "-f"};
  EXPECT_TRUE(product_word->init_from_argv(2, argv));
  EXPECT_STREQ(product_word->upper, "PELIDOR");
  EXPECT_STREQ(product_word->capitalised, "Pelidor");
  EXPECT_EQ(product_word->length, 7);
  // An empty word is accepted and empties the upper and capitalised forms too.
  product_word->setPacked("");
  EXPECT_STREQ(product_word->upper, "");
  EXPECT_STREQ(product_word->capitalised, "");
  EXPECT_EQ(product_word->length, 0);
  product_word->chooseFromProgramName("tool");
}

TEST(ProductWordChoice, NamesFollowTheWordOnlyAfterTheChecks) {
  EXPECT_STREQ(EnvGetName(13), "QUARLO_CONFIG");
  EXPECT_STREQ(attr_name_by_index(4), "QuarloVersion");
  // This pointer is kept across the word change and the check, to show that clearing a row does
  // not invalidate names already handed out.
  const char* env_before = EnvGetName(13);
  product_word->chooseFromProgramName("/opt/Pelidor/bin/master");
  EXPECT_STREQ(EnvGetName(13), "QUARLO_CONFIG");
  EXPECT_STREQ(attr_name_by_index(4), "QuarloVersion");
  // The check does two jobs: it verifies the index column and drops the formed names. Only after
  // it do the requests below pick up the new word.
  EXPECT_EQ(check_env_name_table(), 0);
  EXPECT_EQ(check_attr_name_table(), 0);
  EXPECT_STREQ(EnvGetName(13), "PELIDOR_CONFIG");
  EXPECT_STREQ(EnvGetName(11), "_pelidor_LOWPORT");
  EXPECT_STREQ(attr_name_by_index(3), "TotalPelidorLoadAvg");
  EXPECT_STREQ(attr_name_by_index(4), "PelidorVersion");
  // A name handed out earlier stays readable.
  EXPECT_STREQ(env_before, "QUARLO_CONFIG");
  // Restores the default word. The Pelidor names formed above stay in their rows until a check
  // next clears them.
  product_word->chooseFromProgramName("tool");
}

TEST(ProductWordChecks, BrokenIndexColumnStopsTheCheckThere) {
  struct Case {
    std::span<ProductNameRow> rows;
    int (*check)();
    const char* (*name)(int);
    const char* message;
  } cases[] = {
      {env_name_rows(), check_env_name_table, EnvGetName, "Environ sanity check failed!!\n"},
      {attr_name_rows(), check_attr_name_table, attr_name_by_index,
       "Attribute sanity check failed!!\n"},
  };
  for (const Case& c : cases) {
    const int broken = 2;
    const char* before = c.name(0);
    const char* after = c.name(3);
    // Row 2 now claims index 7, so the check stops there: rows 0 and 1 have already lost their
    // formed names, while row 3 keeps the pointer saved in after.
    c.rows[broken].index = 7;
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.check(), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message);
    EXPECT_EQ(c.rows[0].formed, nullptr) << "rows before the broken one are cleared";
    EXPECT_EQ(c.rows[3].formed, after) << "rows after it are untouched";
    // The rows are the live table, so the right index must go back before anything else uses it.
    // The check then passes and the name forms again with the same text.
    c.rows[broken].index = broken;
    EXPECT_EQ(c.check(), 0);
    EXPECT_STREQ(c.name(0), before);
  }
}

TEST(ProductWord, EnvironmentNames) {
  EXPECT_STREQ(EnvGetName(13), "QUARLO_CONFIG");
  EXPECT_STREQ(EnvGetName(11), "_quarlo_LOWPORT");
  EXPECT_STREQ(EnvGetName(5), "PATH");
  EXPECT_EQ(EnvGetName(13), EnvGetName(13));
  product_word->chooseFromProgramName("/opt/Pelidor/bin/tool");
  EXPECT_STREQ(EnvGetName(13), "QUARLO_CONFIG");  // formed before the choice
  EXPECT_EQ(check_env_name_table(), 0);
  EXPECT_STREQ(EnvGetName(13), "PELIDOR_CONFIG");
  product_word->chooseFromProgramName("/opt/PeLiDoR/tool");
  EXPECT_STREQ(product_word->lower, "quarlo");
}

}  // namespace
