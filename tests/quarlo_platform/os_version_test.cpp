/*
 * Checks that the version query fails with ENOSYS by default and answers from a source once one is
 * installed.
 */
#include "quarlo_platform/system_info/os_version.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace {

TEST(PlatformOsVersion, HostGivesNoAnswerAndAReplacedSourceDoes) {
  quarlo_platform::OsVersionRecord record;
  // A leftover value, so the zero expected below proves the failed query cleared the record.
  record.major_version = 99;
  errno = 0;
  EXPECT_FALSE(quarlo_platform::query_os_version(record));
  EXPECT_EQ(errno, ENOSYS);
  EXPECT_EQ(record.major_version, 0u);  // an unanswered record is cleared

  quarlo_platform::replace_os_version_source([](quarlo_platform::OsVersionRecord& r) {
    r.major_version = 6;
    r.minor_version = 1;
    r.platform_id = quarlo_platform::kPlatformWin32Nt;
    r.service_pack_major = 1;
    return true;
  });
  ASSERT_TRUE(quarlo_platform::query_os_version(record));
  EXPECT_EQ(record.major_version, 6u);
  EXPECT_EQ(record.service_pack_major, 1);
  // Removing the source restores the failing default and keeps the fake version out of later
  // tests.
  quarlo_platform::replace_os_version_source(nullptr);
  EXPECT_FALSE(quarlo_platform::query_os_version(record));
}

}  // namespace
