/*
 * Checks the command table and the lookups built on it: number to name, name to number through a
 * separate name index, and the narrower lookups for collector commands. Two orders carry the
 * lookups, rows ascending by number and the index ascending by name without regard to case, and
 * both are checked over the whole table. A round trip from number to name and back then ties the
 * two directions together. Numbers without a row still get a printable text.
 */
#include "quarlo_daemon_client/commands/command_table.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <set>
#include <string>

#include "quarlo_io/command_handshake/command_names.h"
#include "quarlo_utils/strings/ascii_compare.h"

namespace {

TEST(CommandTable, NamesNumbersOfEveryRangeAndNothingElse) {
  struct Case {
    int number;
    const char* name;
  } cases[] = {
      {0, "UPDATE_STARTD_AD"},
      {81, "IMPERSONATION_TOKEN_REQUEST"},
      {479, "STORE_CRED"},
      {497, "STORE_POOL_CRED"},
      {1503, "STARTER_PEEK"},
      {60010, "DC_AUTHENTICATE"},
      {60014, "DC_INVALIDATE_KEY"},
      {60017, "DC_TIME_OFFSET"},
      {60040, "DC_SEC_QUERY"},
      {81001, "CREDD_GET_CRED"},
      {81099, "CREDD_GET_PASSWD"},
      {81100, "CREDD_NOP"},
      {3, nullptr},
      {-1, nullptr},
      {60019, nullptr},
      {81101, nullptr},
  };
  for (const Case& c : cases) {
    const char* name = quarlo::command_name_lookup(c.number);
    if (c.name) {
      // The assertion stops the test at a null name, before the text comparison reports a less
      // clear mismatch.
      ASSERT_NE(nullptr, name) << c.number;
      EXPECT_STREQ(c.name, name);
    } else {
      EXPECT_EQ(nullptr, name) << c.number;
    }
  }
}

TEST(CommandTable, RowsAscendSoEveryRowIsFound) {
  // A new command changes this count, so the number here has to move with the table.
  ASSERT_EQ(238, quarlo::command_row_count);
  for (int i = 0; i < quarlo::command_row_count; ++i) {
    if (i > 0) {
      EXPECT_LT(quarlo::command_rows[i - 1].number, quarlo::command_rows[i].number);
    }
    EXPECT_EQ(&quarlo::command_rows[i],
              quarlo::command_row_by_number(quarlo::command_rows, quarlo::command_row_count,
                                            quarlo::command_rows[i].number));
  }
  EXPECT_EQ(nullptr, quarlo::command_row_by_number(quarlo::command_rows, 0, 0));
}

TEST(CommandTable, TheSecurityLayerNamesCommandsThroughTheTable) {
  EXPECT_STREQ("DC_NOP_WRITE", quarlo::command_name_for(quarlo::DC_NOP_WRITE));
  EXPECT_EQ(quarlo::DC_AUTHENTICATE_COMMAND, quarlo::DC_AUTHENTICATE);
  EXPECT_EQ(quarlo::DC_SEC_QUERY_COMMAND, quarlo::DC_SEC_QUERY);
}

TEST(CommandTable, NameIndexAscendsUnderTheLookupsComparison) {
  // The index holds row positions, not command numbers, so a name is reached through command_rows.
  EXPECT_STREQ("ACT_ON_JOBS", quarlo::command_rows[quarlo::command_name_index[0]].name);
  std::set<int> positions;
  for (int i = 0; i < quarlo::command_row_count; ++i) {
    positions.insert(quarlo::command_name_index[i]);
    if (i == 0) continue;
    const char* before = quarlo::command_rows[quarlo::command_name_index[i - 1]].name;
    const char* after = quarlo::command_rows[quarlo::command_name_index[i]].name;
    // Strictly less also rules out two names that differ only in case, which the lookup could not
    // tell apart.
    EXPECT_LT(quarlo::stricmp_ascii(before, after), 0) << before << " / " << after;
  }
  // As many distinct positions as rows, with 0 the smallest and count - 1 the largest, make the
  // index a permutation: no row is left out or listed twice.
  EXPECT_EQ(static_cast<size_t>(quarlo::command_row_count), positions.size());
  EXPECT_EQ(0, *positions.begin());
  EXPECT_EQ(quarlo::command_row_count - 1, *positions.rbegin());
}

TEST(CommandTable, EveryRowRoundTripsFromNumberToNameToNumber) {
  for (int i = 0; i < quarlo::command_row_count; ++i) {
    const int number = quarlo::command_rows[i].number;
    const char* name = quarlo::command_name_or_number(number);
    EXPECT_EQ(number, quarlo::command_number_for_name(name)) << name;
    std::string lower = name;
    // The cast to unsigned char keeps tolower within its defined argument range.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(number, quarlo::command_number_for_name(lower.c_str())) << lower;
  }
  EXPECT_EQ(-1, quarlo::command_number_for_name("DC_NOP_NONESUCH"));
  EXPECT_EQ(-1, quarlo::command_number_for_name(""));
  // DC_NOP is in the table, so null comes from the zero count alone.
  EXPECT_EQ(nullptr, quarlo::command_row_by_name(quarlo::command_name_index, quarlo::command_rows,
                                                 0, "DC_NOP", quarlo::stricmp_ascii));
}

TEST(CommandTable, UnnamedNumbersGetOneLastingTextEach) {
  EXPECT_STREQ("DC_TIME_OFFSET", quarlo::command_name_or_number(60017));
  const char* three = quarlo::command_name_or_number(3);
  EXPECT_STREQ("command 3", three);
  // The pointers are compared, not the texts: a second call for the same number must return the
  // same storage.
  EXPECT_EQ(three, quarlo::command_name_or_number(3));
  // Negative numbers print as unsigned 32-bit values, so -1 becomes 4294967295 and INT32_MIN
  // becomes 2147483648.
  EXPECT_STREQ("command 4294967295", quarlo::command_name_or_number(-1));
  EXPECT_STREQ("command 2147483648", quarlo::command_name_or_number(INT32_MIN));
}

TEST(CommandTable, CollectorLookupsAnswerOnlyForCollectorCommands) {
  // The collector commands are the leading rows of the table, and the last of them is number 81. A
  // row added in that range must be counted in kCollectorCommandRows.
  EXPECT_EQ(quarlo::IMPERSONATION_TOKEN_REQUEST,
            quarlo::command_rows[quarlo::kCollectorCommandRows - 1].number);
  EXPECT_STREQ("SHARED_PORT_CONNECT", quarlo::collector_command_name(75));
  EXPECT_STREQ("IMPERSONATION_TOKEN_REQUEST", quarlo::collector_command_name(81));
  // 401 has a row, as the next line shows, but it lies beyond the collector rows.
  EXPECT_EQ(nullptr, quarlo::collector_command_name(401));
  EXPECT_STREQ("CONTINUE_CLAIM", quarlo::command_name_lookup(401));
  EXPECT_EQ(-1, quarlo::collector_command_number("DC_NOP"));
  EXPECT_EQ(-1, quarlo::collector_command_number("no_such_command"));
  EXPECT_EQ(0, quarlo::collector_command_number("update_startd_ad"));
  EXPECT_EQ(81, quarlo::collector_command_number("IMPERSONATION_TOKEN_REQUEST"));
}

}  // namespace
