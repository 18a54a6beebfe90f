/*
 * Checks how environment names follow the product word: a formed name is kept until
 * check_env_name_table runs, even if the word changes.
 */
#include "quarlo_utils/config/product_word.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

using namespace quarlo;

TEST(ProductWord, EnvironmentNames) {
  EXPECT_STREQ(EnvGetName(13), "QUARLO_CONFIG");
  EXPECT_STREQ(EnvGetName(11), "_quarlo_LOWPORT");
  EXPECT_STREQ(EnvGetName(5), "PATH");
  EXPECT_EQ(EnvGetName(13), EnvGetName(13));
  product_word->chooseFromProgramName("/opt/Pelidor/bin/tool");
  EXPECT_STREQ(EnvGetName(13), "QUARLO_CONFIG");  // formed before the choice
  EXPECT_EQ(check_env_name_table(), 0);
  EXPECT_STREQ(EnvGetName(13), "PELIDOR_CONFIG");
  // The mixed-case spelling is not recognised, so the word returns to quarlo.
  product_word->chooseFromProgramName("/opt/PeLiDoR/tool");
  EXPECT_STREQ(product_word->lower, "quarlo");
}

}  // namespace
