#include "quarlo_utils/process/pid_env_id.h"

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using quarlo::PidEnvID;
using quarlo::PIDENVID_ENVID_SIZE;
using quarlo::PIDENVID_MAX;

PidEnvID table_of(const std::vector<std::string>& entries) {
  PidEnvID table;
  for (size_t i = 0; i < entries.size(); ++i) {
    table.ancestors[i].active = 1;
    strncpy(table.ancestors[i].envid, entries[i].c_str(), PIDENVID_ENVID_SIZE - 1);
  }
  return table;
}

TEST(PidEnvID, LayoutIsTheOneSentByteForByte) {
  EXPECT_EQ(sizeof(PidEnvID), 2564u);
  EXPECT_EQ(offsetof(PidEnvID, num), 0u);
  EXPECT_EQ(offsetof(PidEnvID, ancestors), 4u);
  EXPECT_EQ(offsetof(quarlo::PidEnvIDEntry, envid), 4u);
  EXPECT_EQ(sizeof(quarlo::PidEnvIDEntry), 80u);

  // A reset table is zero bytes but for the count, padding included.
  PidEnvID table;
  memset(static_cast<void*>(&table), 0xAB, sizeof table);
  table.reset();
  const auto* bytes = reinterpret_cast<const unsigned char*>(&table);
  EXPECT_EQ(table.num, PIDENVID_MAX);
  for (size_t i = sizeof table.num; i < sizeof table; ++i) ASSERT_EQ(bytes[i], 0) << i;
}

TEST(PidEnvID, CopyTakesCountFlagsAndActiveTexts) {
  PidEnvID source = table_of({"_QUARLO_ANCESTOR_1=2:3:4", "_QUARLO_ANCESTOR_2=5:6:7"});
  source.num = 7;
  // An inactive slot's text is not copied; an unterminated text is cut.
  strcpy(source.ancestors[5].envid, "stale");
  source.ancestors[2].active = 1;
  memset(source.ancestors[2].envid, 'x', PIDENVID_ENVID_SIZE);

  PidEnvID copy = table_of({"old"});
  copy.copyFrom(source);
  EXPECT_EQ(copy.num, 7);
  EXPECT_STREQ(copy.ancestors[0].envid, "_QUARLO_ANCESTOR_1=2:3:4");
  EXPECT_STREQ(copy.ancestors[1].envid, "_QUARLO_ANCESTOR_2=5:6:7");
  EXPECT_EQ(copy.ancestors[2].active, 1);
  EXPECT_EQ(strlen(copy.ancestors[2].envid), static_cast<size_t>(PIDENVID_ENVID_SIZE - 1));
  EXPECT_EQ(copy.ancestors[5].active, 0);
  EXPECT_STREQ(copy.ancestors[5].envid, "");
}

TEST(PidEnvID, MatchAllTable) {
  struct Case {
    const char* name;
    std::vector<std::string> mine, theirs;
    int expected;
  };
  const Case cases[] = {
      {"all of mine stand in theirs", {"a", "b"}, {"x", "b", "a"}, 0},
      {"one missing", {"a", "b"}, {"a", "x"}, 1},
      {"nothing active on my side", {}, {"a"}, 1},
      {"nothing on theirs", {"a"}, {}, 1},
      // A duplicate on their side stands for one entry, not two.
      {"their duplicates", {"a", "b"}, {"a", "a"}, 1},
      {"my duplicates", {"a", "a"}, {"a"}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(table_of(c.mine).matchAll(table_of(c.theirs)), c.expected) << c.name;
  }
}

TEST(PidEnvID, MatchAllStopsAtTheFirstInactiveSlotAndStaysInTheTable) {
  PidEnvID mine = table_of({"a", "b"});
  PidEnvID theirs = table_of({"a", "x", "b"});
  theirs.ancestors[1].active = 0;  // "b" lies beyond their first gap
  EXPECT_EQ(mine.matchAll(theirs), 1);

  // A count of 0 never matches; a count beyond the table is kept within it.
  PidEnvID none = table_of({"a"});
  none.num = 0;
  EXPECT_EQ(none.matchAll(table_of({"a"})), 1);
  PidEnvID huge = table_of({"a"});
  huge.num = 1 << 30;
  PidEnvID full = table_of(std::vector<std::string>(PIDENVID_MAX, "z"));
  full.ancestors[PIDENVID_MAX - 1] = PidEnvID().ancestors[0];
  strcpy(full.ancestors[PIDENVID_MAX - 1].envid, "a");
  full.ancestors[PIDENVID_MAX - 1].active = 1;
  full.num = -5;
  EXPECT_EQ(huge.matchAll(full), 1);  // their count says no slots at all
  full.num = 1 << 30;
  EXPECT_EQ(huge.matchAll(full), 0);
}

}  // namespace
