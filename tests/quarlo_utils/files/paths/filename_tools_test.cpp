/*
 * Pins exe_suffixed_path: null for null, empty or already slash-separated input, otherwise a new
 * string with forward slashes that the caller must free.
 */
#include "quarlo_utils/files/paths/filename_tools.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace {

using namespace quarlo;

TEST(ExeSuffixedPath, OtherName) {
  EXPECT_EQ(exe_suffixed_path(nullptr), nullptr);
  EXPECT_EQ(exe_suffixed_path(""), nullptr);
  EXPECT_EQ(exe_suffixed_path("dir/prog"), nullptr);  // already its only name
  char* other = exe_suffixed_path("dir\\sub\\prog");
  ASSERT_NE(other, nullptr);
  EXPECT_STREQ(other, "dir/sub/prog");
  std::free(other);
}

}  // namespace
