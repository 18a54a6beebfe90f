/*
 * Exercises PidEnvID, a fixed table of text entries that record a process's ancestors: its byte
 * layout, copying, matching, and filling from numbers or an environment list. Many tables come
 * from table_of, which writes the slots directly instead of going through add. A slot's text
 * counts only while its active flag is set, and matching stops at the first inactive slot, so the
 * order of slots matters. The last test covers the counter that supplies stamps for such entries.
 */
#include "quarlo_utils/process/pid_env_id.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace {

using quarlo::make_ancestor_stamp;
using quarlo::PidEnvID;
using quarlo::PIDENVID_ENVID_SIZE;
using quarlo::PIDENVID_MAX;

// Fills slots from the front without gaps. The index is not checked, so callers pass at most
// PIDENVID_MAX entries.
PidEnvID table_of(const std::vector<std::string>& entries) {
  PidEnvID table;
  for (size_t i = 0; i < entries.size(); ++i) {
    table.ancestors[i].active = 1;
    strncpy(table.ancestors[i].envid, entries[i].c_str(), PIDENVID_ENVID_SIZE - 1);
  }
  return table;
}

TEST(PidEnvID, LayoutIsTheOneSentByteForByte) {
  // The count takes 4 bytes and the 32 entries take 80 each: 4 + 32 * 80 = 2564. A change to any
  // of these sizes changes the bytes that are exchanged.
  EXPECT_EQ(sizeof(PidEnvID), 2564u);
  EXPECT_EQ(offsetof(PidEnvID, num), 0u);
  EXPECT_EQ(offsetof(PidEnvID, ancestors), 4u);
  EXPECT_EQ(offsetof(quarlo::PidEnvIDEntry, envid), 4u);
  EXPECT_EQ(sizeof(quarlo::PidEnvIDEntry), 80u);

  // A reset table is zero bytes but for the count, padding included.
  PidEnvID table;
  // The 0xAB fill makes every byte that reset() leaves untouched visible in the loop below.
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

  // The target starts with an entry of its own, which the copy has to replace.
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
    // 0 means that each active entry of mine equals some entry of theirs, and 1 that it does not;
    // order and extra entries on their side do not matter.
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
  // The last slot is emptied and then given the only "a", so a match is found only if the search
  // reaches slot 31 and an overlarge count does not carry it further.
  full.ancestors[PIDENVID_MAX - 1] = PidEnvID().ancestors[0];
  strcpy(full.ancestors[PIDENVID_MAX - 1].envid, "a");
  full.ancestors[PIDENVID_MAX - 1].active = 1;
  full.num = -5;
  EXPECT_EQ(huge.matchAll(full), 1);  // their count says no slots at all
  full.num = 1 << 30;
  EXPECT_EQ(huge.matchAll(full), 0);
}

TEST(PidEnvID, EntriesAreFormattedParsedAndAddedWithinTheirBounds) {
  char buffer[PIDENVID_ENVID_SIZE + 8];
  // 4000000000 is above the largest signed 32-bit value, 2147483647, so the time must be printed
  // and parsed as unsigned, while the process IDs keep their sign.
  EXPECT_EQ(PidEnvID::formatEntry(buffer, sizeof buffer, 12, -3, 4000000000u, 7), 0);
  EXPECT_STREQ(buffer, "_QUARLO_ANCESTOR_12=-3:4000000000:7");
  int forker = 0;
  int forked = 0;
  uint32_t time = 0;
  uint32_t stamp = 0;
  EXPECT_EQ(PidEnvID::parseEntry(buffer, &forker, &forked, &time, &stamp), 0);
  EXPECT_EQ(std::make_tuple(forker, forked, time, stamp), std::make_tuple(12, -3, 4000000000u, 7u));
  // This text supplies 12, 3 and 9 but ends before the stamp, which gives code 3.
  EXPECT_EQ(PidEnvID::parseEntry("_QUARLO_ANCESTOR_12=3:9", &forker, &forked, &time, &stamp), 3);

  // A buffer too small for any entry is refused untouched, never overrun.
  char small[PIDENVID_ENVID_SIZE - 1];
  memset(small, 'x', sizeof small);
  // The refusal goes by the buffer's size, not the entry's: this entry needs only 24 characters
  // and a terminator.
  EXPECT_EQ(PidEnvID::formatEntry(small, sizeof small, 1, 2, 3, 4), 2);
  EXPECT_EQ(small[0], 'x');
  // The widest entry fits the slot.
  EXPECT_EQ(PidEnvID::formatEntry(buffer, PIDENVID_ENVID_SIZE, INT32_MIN, INT32_MIN, UINT32_MAX,
                                  UINT32_MAX),
            0);

  PidEnvID table;
  // With its terminator this text would exactly fill the slot, yet add refuses it, so its limit is
  // tighter than the slot. The refusal uses up no slot, as the loop below still fits PIDENVID_MAX
  // entries.
  EXPECT_EQ(table.add(std::string(PIDENVID_ENVID_SIZE - 1, 'a').c_str()), 2);
  for (int i = 0; i < PIDENVID_MAX; ++i) ASSERT_EQ(table.appendChild(1, i, 2, 3), 0);
  EXPECT_EQ(table.add("one more"), 1);
  // A full table leaves the child's entry out and says 0.
  EXPECT_EQ(table.appendChild(1, 99, 2, 3), 0);
  // The last slot still holds the loop's final child, 31, so child 99 has displaced nothing.
  EXPECT_STREQ(table.ancestors[PIDENVID_MAX - 1].envid, "_QUARLO_ANCESTOR_1=31:2:3");
}

TEST(PidEnvID, FromEnvironmentTakesTheAncestorEntriesInOrder) {
  std::vector<std::string> entries = {"PATH=/bin", "_QUARLO_ANCESTOR_1=2:3:4", "X=1",
                                      "_QUARLO_ANCESTOR_2=3:4:5"};
  // Builds a null-terminated list like environ. The pointers lead into the strings themselves, so
  // the vector passed in must outlive the list and stay unchanged.
  auto list_of = [](std::vector<std::string>& texts) {
    std::vector<char*> list;
    for (std::string& text : texts) list.push_back(text.data());
    list.push_back(nullptr);
    return list;
  };
  std::vector<char*> list = list_of(entries);
  PidEnvID table;
  EXPECT_EQ(table.fromEnvironment(list.data()), 0);
  EXPECT_STREQ(table.ancestors[0].envid, "_QUARLO_ANCESTOR_1=2:3:4");
  EXPECT_STREQ(table.ancestors[1].envid, "_QUARLO_ANCESTOR_2=3:4:5");
  EXPECT_EQ(table.ancestors[2].active, 0);

  PidEnvID::sortEnvironment(list.data());
  // In plain ASCII order the underscore comes after capital letters and PATH would be first, so
  // the sort must put ancestor entries ahead of the others on purpose.
  EXPECT_STREQ(list[0], "_QUARLO_ANCESTOR_1=2:3:4");
  EXPECT_STREQ(list[1], "_QUARLO_ANCESTOR_2=3:4:5");
  EXPECT_STREQ(list[2], "PATH=/bin");
  EXPECT_STREQ(list[3], "X=1");

  std::vector<std::string> too_many;
  // The inclusive bound makes 33 entries, one more than the table has slots, which gives 1.
  for (int i = 0; i <= PIDENVID_MAX; ++i) {
    too_many.push_back("_QUARLO_ANCESTOR_1=" + std::to_string(i) + ":0:0");
  }
  std::vector<char*> long_list = list_of(too_many);
  EXPECT_EQ(PidEnvID().fromEnvironment(long_list.data()), 1);
  // The entry is 17 + 60 = 77 characters long, while an 80-byte slot has at most 76 bytes left
  // after its flag, which gives 2.
  std::vector<std::string> too_long = {"_QUARLO_ANCESTOR_" + std::string(60, '1')};
  std::vector<char*> long_entry = list_of(too_long);
  EXPECT_EQ(PidEnvID().fromEnvironment(long_entry.data()), 2);
}

TEST(AncestorStamp, CountsUpFromARandomSeed) {
  uint32_t time = 0;
  uint32_t first = 0;
  uint32_t second = 0;
  const uint32_t next = make_ancestor_stamp(&time, &first);
  // The return value is the stamp that the next call will hand out. The counter is shared by the
  // whole process, so this holds only if nothing else takes a stamp in between.
  EXPECT_EQ(next, first + 1);
  make_ancestor_stamp(&time, &second);
  EXPECT_EQ(second, first + 1);
  EXPECT_NEAR(static_cast<double>(time), static_cast<double>(::time(nullptr)), 5.0);
}

}  // namespace
