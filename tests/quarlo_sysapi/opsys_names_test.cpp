/*
 * Checks the operating system names formed from a version record, first directly through
 * form_opsys_names and then through the get_OpSys family. Those accessors share one set of names,
 * formed at the first request and kept until the caches are reset. A replaced version source
 * counts its calls to show that the record is fetched once. The fixture resets the caches before
 * each test, so each starts with no names formed.
 */
#include "quarlo_sysapi/opsys_names.h"

#include "tests/quarlo_sysapi/sysapi_test_fixture.h"
#include "tests/support/log_capture.h"

namespace {

using namespace quarlo;
using quarlo_platform::OsVersionRecord;
using OpSysNamesTest = quarlo_test::SysapiTest;

// The platform defaults to NT, so a table row names its platform just where that differs.
OsVersionRecord version(uint32_t major, uint32_t minor, uint16_t service_pack,
                        uint32_t platform = quarlo_platform::kPlatformWin32Nt) {
  OsVersionRecord record;
  record.major_version = major;
  record.minor_version = minor;
  record.service_pack_major = service_pack;
  record.platform_id = platform;
  return record;
}

TEST_F(OpSysNamesTest, NamesAreFormedFromTheVersionRecord) {
  // The version number is major times 100 plus minor: 6.1 gives 601 and 4.10 gives 410. The legacy
  // name joins a platform prefix to the two numbers without padding, so 4.10 becomes WIN32410. An
  // unlisted platform, 3 in the table, makes the legacy name UNKNOWN, while the other names still
  // follow the version. In the last row 4000000000 times 100 does not fit an int, so the number
  // stops at 2147483647, but the legacy name keeps all the digits.
  const struct {
    OsVersionRecord record;
    const char* legacy;
    const char* short_name;
    const char* name;
    const char* long_name;
    int ver;
    const char* and_ver;
  } cases[] = {
      {version(10, 0, 0), "WINNT100", "Win10", "Windows10", "Windows 10 SP0", 1000, "WINDOWS1000"},
      {version(6, 1, 1), "WINNT61", "Win7", "Windows7", "Windows 7 SP1", 601, "WINDOWS601"},
      {version(6, 3, 0), "WINNT63", "WinUnknown", "WindowsUnknown", "Windows Unknown SP0", 603,
       "WINDOWS603"},
      {version(6, 0, 2), "WINNT60", "WinVista", "WindowsVista", "Windows Vista SP2", 600,
       "WINDOWS600"},
      {version(6, 2, 0), "WINNT62", "Win8", "Windows8", "Windows 8 SP0", 602, "WINDOWS602"},
      {version(5, 1, 3), "WINNT51", "WinXP", "WindowsXP", "Windows XP SP3", 501, "WINDOWS501"},
      {version(5, 2, 0), "WINNT52", "WinServer2003", "WindowsServer2003", "Windows Server2003 SP0",
       502, "WINDOWS502"},
      {version(4, 10, 0, quarlo_platform::kPlatformWin32Windows), "WIN32410", "WinUnknown",
       "WindowsUnknown", "Windows Unknown SP0", 410, "WINDOWS410"},
      {version(3, 1, 0, quarlo_platform::kPlatformWin32s), "WIN32s31", "WinUnknown",
       "WindowsUnknown", "Windows Unknown SP0", 301, "WINDOWS301"},
      {version(10, 0, 0, 3), "UNKNOWN", "Win10", "Windows10", "Windows 10 SP0", 1000,
       "WINDOWS1000"},
      {version(4000000000u, 0, 0), "WINNT40000000000", "WinUnknown", "WindowsUnknown",
       "Windows Unknown SP0", 2147483647, "WINDOWS2147483647"},
  };
  for (const auto& c : cases) {
    const OpSysNames names = form_opsys_names(&c.record);
    SCOPED_TRACE(c.long_name);
    // This name is the same in every row, even where the platform or version is not recognised.
    EXPECT_EQ(names.opsys, "WINDOWS");
    EXPECT_EQ(names.legacy, c.legacy);
    EXPECT_EQ(names.short_name, c.short_name);
    EXPECT_EQ(names.name, c.name);
    EXPECT_EQ(names.long_name, c.long_name);
    EXPECT_EQ(names.ver, c.ver);
    EXPECT_EQ(names.major_ver, c.ver);  // the same number, not the bare major version
    EXPECT_EQ(names.and_ver, c.and_ver);
  }
}

TEST_F(OpSysNamesTest, HostWithoutVersionRecordTakesTheUnknownNames) {
  // Having no version record is not a failure: the call still returns true, and the names are
  // formed as for version 0 with service pack 0.
  EXPECT_TRUE(sysapi_init_opsys_names());
  EXPECT_STREQ(get_OpSys(), "WINDOWS");
  EXPECT_STREQ(get_OpSysLegacy(), "UNKNOWN");
  EXPECT_STREQ(get_OpSysShortName(), "WinUnknown");
  EXPECT_STREQ(get_OpSysName(), "WindowsUnknown");
  EXPECT_STREQ(get_OpSysLongName(), "Windows Unknown SP0");
  EXPECT_EQ(get_OpSysVer(), 0);
  EXPECT_EQ(get_OpSysMajorVer(), 0);
  EXPECT_STREQ(get_OpSysAndVer(), "WINDOWS0");
}

// The source function has no state of its own, so it counts here; a test that reads the count must
// set it to zero first.
int version_queries = 0;
bool windows_seven(OsVersionRecord& record) {
  ++version_queries;
  record = version(6, 1, 1);
  return true;
}

TEST_F(OpSysNamesTest, NamesAreFormedOnceAndLoggedAsTheyStand) {
  quarlo_test::LogCapture log;
  log.clear();
  version_queries = 0;
  quarlo_platform::replace_os_version_source(windows_seven);

  // Logging computes nothing.
  log_opsys_names(D_ALWAYS);
  EXPECT_EQ(version_queries, 0);
  // Before the names are formed the texts are null pointers, which the log shows as (null), and
  // the numbers are 0.
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"OpSysMajorVer:  0 ", "OpSysShortName:  (null) ",
                                      "OpSysLongName:  (null) ", "OpSysAndVer:  (null) ",
                                      "OpSysLegacy:  (null) ", "OpSysName:  (null) ",
                                      "OpSysVer:  0 ", "OpSys:  (null) "}));
  log.clear();

  // This first request forms the whole set; the accessors after it must not ask the source again.
  const char* long_name = get_OpSysLongName();
  EXPECT_STREQ(get_OpSysLegacy(), "WINNT61");
  EXPECT_EQ(get_OpSysMajorVer(), 601);
  EXPECT_STREQ(get_OpSysAndVer(), "WINDOWS601");
  // EXPECT_EQ on character pointers compares addresses, so this checks that a pointer handed out
  // earlier still holds, not just that the text is equal.
  EXPECT_EQ(get_OpSysLongName(), long_name);  // texts stay where they are
  EXPECT_EQ(version_queries, 1);
  log_opsys_names(D_ALWAYS);
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"OpSysMajorVer:  601 ", "OpSysShortName:  Win7 ",
                                      "OpSysLongName:  Windows 7 SP1 ", "OpSysAndVer:  WINDOWS601 ",
                                      "OpSysLegacy:  WINNT61 ", "OpSysName:  Windows7 ",
                                      "OpSysVer:  601 ", "OpSys:  WINDOWS "}));
}

}  // namespace
