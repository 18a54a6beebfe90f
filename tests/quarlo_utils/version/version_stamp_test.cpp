#include "quarlo_utils/version/version_stamp.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/files_test_support.h"

namespace {

using namespace quarlo;

std::string stamp(const char* numbers_and_rest) {
  return std::string("$") + "QuarloVersion: " + numbers_and_rest + " $";
}

std::string platform(const char* body) {
  return std::string("$") + "QuarloPlatform: " + body + " $";
}

TEST(VersionStampParse, OwnStamps) {
  VersionStamp own;
  EXPECT_EQ(own.getMajorVer(), 9);
  EXPECT_EQ(own.getMinorVer(), 0);
  EXPECT_EQ(own.getSubMinorVer(), 20);
  EXPECT_EQ(own.getScalar(), 9000020);
  EXPECT_EQ(own.getRest(), "Nov 15 2023 BuildID: 690225");
  // No '-' in the platform stamp: the architecture stops at the blank.
  EXPECT_EQ(own.getArch(), "x86_64_Windows10");
  EXPECT_EQ(own.getOpSys(), "");
  EXPECT_STREQ(own.getSubsystem(), "TOOL");
  EXPECT_TRUE(own.isWellFormed());
}

TEST(VersionStampParse, Table) {
  struct Case {
    std::string text;
    bool ok;
    int scalar;
    const char* rest;
  } cases[] = {
      {stamp("8.9.1 Jan 1 2020"), true, 8009001, "Jan 1 2020"},
      {stamp("10.2.3 x"), true, 10002003, "x"},
      // Two blanks after the colon: the rest still starts after the numbers.
      {stamp(" 9.0.20 Nov 15 2023"), true, 9000020, "Nov 15 2023"},
      {stamp("9.0.20  two"), true, 9000020, " two"},
      {stamp("6.0.0 "), true, 6000000, ""},
      {std::string("$") + "QuarloVersion: 7.1.2 no closing", true, 7001002, "no closing"},
      {stamp("5.9.9 old"), false, 0, nullptr},
      {stamp("9.100.1 x"), false, 0, nullptr},
      {stamp("9.1.100 x"), false, 0, nullptr},
      {stamp("9.1 x"), false, 0, nullptr},
      // Numbers whose scalar does not fit are refused, not wrapped.
      {stamp("2148.0.0 x"), false, 0, nullptr},
      {stamp("9.-2147483648.0 x"), false, 0, nullptr},
      {stamp("2147.99.99 x"), true, 2147099099, "x"},
      {std::string("$") + "QuarloVersion: 9.1.2", false, 0, nullptr},
      {"QuarloVersion: 9.1.2 x $", false, 0, nullptr},
      {"", false, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    VersionStamp v(c.text.c_str(), "SUB");
    EXPECT_EQ(v.isWellFormed(), c.ok);
    EXPECT_EQ(v.isWellFormed(c.text.c_str()), c.ok);
    if (c.ok) {
      EXPECT_EQ(v.getScalar(), c.scalar);
      EXPECT_EQ(v.getRest(), c.rest);
    } else {
      EXPECT_EQ(v.getMajorVer(), 0);
      EXPECT_FALSE(v.isAtLeast(8, 0, 0));
    }
  }
}

TEST(VersionStampParse, PlatformTable) {
  struct Case {
    std::string text;
    const char* arch;
    const char* opsys;
  } cases[] = {
      {platform("x86_64-Linux"), "x86_64", "Linux"},
      {platform("ARM-"), "ARM", ""},
      {platform("noDash"), "noDash", ""},
      {std::string("$") + "QuarloPlatform: tight$", "tight", ""},
      {std::string("$") + "QuarloPlatform: a-b$", "a", "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    VersionStamp v(nullptr, "SUB", c.text.c_str());
    EXPECT_EQ(v.getArch(), c.arch);
    EXPECT_EQ(v.getOpSys(), c.opsys);
  }
}

TEST(VersionStampCompare, OrderAndCompatibility) {
  VersionStamp v9_0_20(9, 0, 20, "a", "SUB");
  VersionStamp v8_9_1(8, 9, 1, "b", "SUB");
  EXPECT_EQ(v9_0_20.compareTo(v8_9_1), -1);
  EXPECT_EQ(v8_9_1.compareTo(v9_0_20), 1);
  EXPECT_EQ(v9_0_20.compareTo(VersionStamp(v9_0_20)), 0);
  EXPECT_EQ(v9_0_20.compareToString(stamp("9.0.25 x").c_str()), 1);
  EXPECT_EQ(v9_0_20.compareToString("no stamp"), -1);
  EXPECT_EQ(v9_0_20.compareToString(nullptr), 0);

  EXPECT_TRUE(v9_0_20.isCompatibleWith(stamp("9.0.25 x").c_str()));  // same even series
  EXPECT_FALSE(VersionStamp(9, 1, 3, "", "S").isCompatibleWith(stamp("9.1.5 x").c_str()));
  EXPECT_TRUE(VersionStamp(9, 1, 7, "", "S").isCompatibleWith(stamp("9.1.5 x").c_str()));
  EXPECT_FALSE(v9_0_20.isCompatibleWith("garbage"));

  EXPECT_TRUE(v9_0_20.isAtLeast(9, 0, 20));
  EXPECT_FALSE(v9_0_20.isAtLeast(9, 0, 21));
  EXPECT_FALSE(v9_0_20.isAtLeast(3000, 0, 0));  // beyond any scalar, not wrapped
  EXPECT_TRUE(v8_9_1.isAtLeast(6, 7, 15));
}

TEST(VersionStampCompare, NumbersOutsideTheRuleFail) {
  VersionStamp v(5, 1, 1, "x", "S");
  EXPECT_EQ(v.getMajorVer(), 0);
  EXPECT_FALSE(v.isWellFormed());
}

TEST(VersionStampText, RoundTrip) {
  VersionStamp v(9, 0, 20, "abc", "S");
  EXPECT_EQ(v.toVersionString(), stamp("9.0.20 abc"));
  char* copy = v.toVersionCString();
  VersionStamp back(copy, "S");
  std::free(copy);
  EXPECT_EQ(back.compareTo(v), 0);
  EXPECT_EQ(back.getRest(), "abc");
  VersionStamp copied(v);
  EXPECT_STREQ(copied.getSubsystem(), "S");
  EXPECT_NE(copied.getSubsystem(), v.getSubsystem());
}

TEST(StampInFile, FoundAmongBinaryBytes) {
  quarlo_test::TempDir dir;
  const std::string other = stamp("8.4.2 Mar 3 2019 BuildID: 1");
  std::string bytes(
      "\x7f"
      "ELF\0\0$Quarlo$QuarloVers\0",
      24);
  bytes += "$$" + other + "tail$" + platform("X86_64-LINUX") + std::string(3, '\0');
  quarlo_test::write_file(dir / "prog", bytes);

  char* found = read_version_stamp_from_file((dir / "prog").c_str());
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(std::string(found), other);
  EXPECT_EQ(VersionStamp(found, "S").getScalar(), 8004002);
  std::free(found);

  char buffer[64];
  EXPECT_EQ(read_platform_stamp_from_file((dir / "prog").c_str(), buffer, sizeof buffer), buffer);
  EXPECT_EQ(std::string(buffer), platform("X86_64-LINUX"));

  // The stamp and its NUL need 46 bytes here.
  EXPECT_EQ(read_version_stamp_from_file((dir / "prog").c_str(), buffer, 46), buffer);
  EXPECT_EQ(read_version_stamp_from_file((dir / "prog").c_str(), buffer, 45), nullptr);
  EXPECT_EQ(read_version_stamp_from_file((dir / "prog").c_str(), buffer, 39), nullptr);

  quarlo_test::write_file(dir / "plain", "no stamp in here $ at all");
  EXPECT_EQ(read_version_stamp_from_file((dir / "plain").c_str()), nullptr);
  EXPECT_EQ(read_version_stamp_from_file((dir / "missing").c_str()), nullptr);
  EXPECT_EQ(read_version_stamp_from_file(nullptr), nullptr);
}

// This test program holds no other text that starts like a stamp, so the
// scan finds the program's own.
TEST(StampInFile, OwnExecutableCarriesItsStamp) {
  char* found = read_version_stamp_from_file("/proc/self/exe");
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found, own_version_string());
  std::free(found);
}

}  // namespace
