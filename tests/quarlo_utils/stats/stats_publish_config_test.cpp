/*
 * Checks how a configuration text of names with options becomes publication flags for one kind of
 * statistics. Entries take effect in order; one that matches the name, its alternative or ALL sets
 * the flags and logs the result, so the last match decides. A text with no match gives 0.
 */
#include "quarlo_utils/stats/stats_publish_config.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarlo_utils/stats/publish_flags.h"
#include "tests/support/log_capture.h"

namespace {

using quarlo::parse_stats_publish_flags;
using namespace quarlo;

constexpr int32_t kDefault = PUB_RECENT_ENTRY;
constexpr int32_t L1 = 0x10000, L2 = 0x20000;

TEST(StatsPublishConfigTest, FlagsAndTheirLogLines) {
  struct Case {
    const char* text;
    int32_t flags;
    std::vector<std::string> log;
  };
  // The numbers build on PUB_RECENT_ENTRY, 00040000: DC:2R adds level 2, 00020000, to give
  // 00060000, and !R takes the recent bit away, leaving 0. An exclamation mark covers just the
  // next letter, so in 3!DL the L is still set. In DC:12 the last digit decides the level;
  // combining 1 and 2 would give 00070000.
  const Case cases[] = {
      {nullptr, kDefault, {}},
      {"default", kDefault, {}},
      {"NONE", 0, {}},
      {"none", 0, {}},
      {"", 0, {}},
      {"DC:2R", kDefault | L2, {"'DC:2R' gives flags 00060000 for DC statistics"}},
      {"DC:!R", 0, {"'DC:!R' gives flags 00000000 for DC statistics"}},
      {"XYZ:2", 0, {}},
      {"ALL:1 DC:NONE",
       0,
       {"'ALL:1' gives flags 00050000 for DC statistics",
        "'DC:NONE' gives flags 00000000 for DC statistics"}},
      {"DC:2x",
       kDefault | L2,
       {"Option 'x' invalid in 'DC:2x' when parsing statistics to publish. effect is 00060000",
        "'DC:2x' gives flags 00060000 for DC statistics"}},
      {"daemoncore:1DZ,Other:3",
       kDefault | L1 | PUB_DEBUG_ENTRY | PUB_NONZERO,
       {"'daemoncore:1DZ' gives flags 010D0000 for DC statistics"}},
      {"DC:12", kDefault | L2, {"'DC:12' gives flags 00060000 for DC statistics"}},  // 12, then 2
      {"DC:3!DL",
       kDefault | 0x30000 | PUB_L_OPTION,
       {"'DC:3!DL' gives flags 02070000 for DC statistics"}},
      {"DC DEFAULT:0",
       kDefault,
       {"'DC' gives flags 00040000 for DC statistics",
        "'DEFAULT:0' gives flags 00040000 for DC statistics"}},
      {"DC:2 XYZ", kDefault | L2, {"'DC:2' gives flags 00060000 for DC statistics"}},
  };
  for (const Case& c : cases) {
    // A new capture for each case keeps the lines of earlier cases out of the comparison.
    quarlo_test::LogCapture log;
    EXPECT_EQ(parse_stats_publish_flags(c.text, "DC", "DAEMONCORE", kDefault), c.flags)
        << (c.text ? c.text : "(null)");
    EXPECT_EQ(log.lines(), c.log) << (c.text ? c.text : "(null)");
  }
}

TEST(StatsPublishConfigTest, LongNamesArePassedOver) {
  // When options follow, a name of 63 characters is matched but one of 64 is not; its entry is
  // skipped and the result is 0.
  const std::string long_name(64, 'A');
  EXPECT_EQ(
      parse_stats_publish_flags((long_name + ":3").c_str(), long_name.c_str(), nullptr, kDefault),
      0);
  const std::string just_fits(63, 'A');
  EXPECT_EQ(
      parse_stats_publish_flags((just_fits + ":3").c_str(), just_fits.c_str(), nullptr, kDefault),
      kDefault | 0x30000);
  // A bare name is not limited.
  EXPECT_EQ(parse_stats_publish_flags(long_name.c_str(), long_name.c_str(), nullptr, kDefault),
            kDefault);
}

}  // namespace
