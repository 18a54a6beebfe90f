/*
 * Checks the command table from three sides: number to name, row order, and agreement with the
 * names and constants the security layer uses. The rows must ascend strictly by number, because
 * the lookup by number is expected to lead back to the very row it was asked for. The tests share
 * no state and read the table as it stands.
 */
#include "quarlo_daemon_client/command_table.h"

#include <gtest/gtest.h>

#include <string>

#include "quarlo_io/command_handshake/command_names.h"

namespace {

TEST(CommandTable, NamesNumbersOfEveryRangeAndNothingElse) {
  struct Case {
    int number;
    const char* name;
  } cases[] = {
      {0, "UPDATE_STARTD_AD"},      {81, "IMPERSONATION_TOKEN_REQUEST"},
      {479, "STORE_CRED"},          {497, "STORE_POOL_CRED"},
      {1503, "STARTER_PEEK"},       {60010, "DC_AUTHENTICATE"},
      {60014, "DC_INVALIDATE_KEY"}, {60017, "DC_TIME_OFFSET"},
      {60040, "DC_SEC_QUERY"},      {81001, "CREDD_GET_CRED"},
      {81099, "CREDD_GET_PASSWD"},  {81100, "CREDD_NOP"},
      {3, nullptr},                 {-1, nullptr},
      {60019, nullptr},             {81101, nullptr},
  };
  // A null name in a case marks a number the table must not know, such as 3, which lies in a gap,
  // or 81101, just past CREDD_NOP.
  for (const Case& c : cases) {
    const char* name = quarlo::command_name_lookup(c.number);
    if (c.name) {
      ASSERT_NE(nullptr, name) << c.number;
      EXPECT_STREQ(c.name, name);
    } else {
      EXPECT_EQ(nullptr, name) << c.number;
    }
  }
}

TEST(CommandTable, RowsAscendSoEveryRowIsFound) {
  ASSERT_EQ(238, quarlo::command_row_count);
  for (int i = 0; i < quarlo::command_row_count; ++i) {
    if (i > 0) {
      EXPECT_LT(quarlo::command_rows[i - 1].number, quarlo::command_rows[i].number);
    }
    EXPECT_EQ(&quarlo::command_rows[i],
              quarlo::command_row_by_number(quarlo::command_rows, quarlo::command_row_count,
                                            quarlo::command_rows[i].number));
  }
  // Number 0 is a real command, so null here shows that a row count of zero is respected.
  EXPECT_EQ(nullptr, quarlo::command_row_by_number(quarlo::command_rows, 0, 0));
}

TEST(CommandTable, TheSecurityLayerNamesCommandsThroughTheTable) {
  EXPECT_STREQ("DC_NOP_WRITE", quarlo::command_name_for(quarlo::DC_NOP_WRITE));
  EXPECT_EQ(quarlo::DC_AUTHENTICATE_COMMAND, quarlo::DC_AUTHENTICATE);
  EXPECT_EQ(quarlo::DC_SEC_QUERY_COMMAND, quarlo::DC_SEC_QUERY);
}

}  // namespace
