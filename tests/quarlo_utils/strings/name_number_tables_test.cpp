/*
 * Checks translation tables that map names to numbers and back. Names are matched without regard
 * to case, and a missing name gives -1 while a missing number gives a null pointer. The ready-made
 * lookups each use a table of their own, and the generic ones take the table as an argument.
 */
#include "quarlo_utils/strings/name_number_tables.h"

#include <gtest/gtest.h>

#include <string>

namespace quarlo {
namespace {

TEST(NameNumberTables, NamesToNumbersIgnoreCaseAndStopAtTheEndRow) {
  struct Case {
    int (*lookup)(const char*);
    const char* name;
    int expected;
  };
  // Null and empty names are simply not found. The empty one must not match the closing row, whose
  // own name is empty.
  const Case cases[] = {
      {claim_state_number, "running", 2},
      {claim_state_number, "rUnNiNg", 2},
      {claim_state_number, nullptr, -1},
      {claim_state_number, "", -1},
      {file_transfer_output_number, "onexit", 1},
      {file_transfer_output_number, "Hold", -1},  // a word of another table
      {hook_type_number, "NULL", -1},             // that table has no such row
      {vacate_type_number, "null", 0},
      {should_transfer_files_number, "auto", 3},
      {job_action_number, "remove-force", 4},
      {never_always_ifchanged_number, "if_different", 2},
      {claim_type_number, "FETCH", 3},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.lookup(c.name), c.expected) << (c.name ? c.name : "(null)");
  }
}

TEST(NameNumberTables, NumbersToNamesGiveTheFirstRow) {
  struct Case {
    const char* (*lookup)(int);
    int number;
    const char* expected;  // NULL: no row
  };
  // Several names may share a number: "if_different" gives 2 above, but 2 gives back "IfChanged",
  // so the order of rows decides the name.
  const Case cases[] = {
      {claim_type_name, 0, "NONE"},   // the first row with number 0
      {vacate_type_name, 0, "NULL"},  // the ordinary row named NULL
      {claim_state_name, 7, nullptr},
      {claim_state_name, -1, nullptr},
      {should_transfer_files_name, 2, "YES"},
      {file_transfer_output_name, 3, "ON_SUCCESS"},
      {hook_type_name, 9, "JOB_FINALIZE"},
      {job_action_name, 7, "ClearDirtyAttrs"},
      {never_always_ifchanged_name, 2, "IfChanged"},
  };
  for (const Case& c : cases) {
    const char* got = c.lookup(c.number);
    if (c.expected == nullptr) {
      EXPECT_EQ(got, nullptr) << c.number;
    } else {
      ASSERT_NE(got, nullptr) << c.number;
      EXPECT_STREQ(got, c.expected);
    }
  }
}

TEST(NameNumberTables, GenericLookupsWorkOnACallersTable) {
  // The row with the empty name ends the table, so a caller's table needs one for the search to
  // stop.
  static const NameNumberRow mine[] = {{"alpha", 5}, {"beta", 6}, {"", 0}};
  EXPECT_EQ(translation_number_for_name("BETA", mine), 6);
  EXPECT_STREQ(translation_row_for_number(5, mine)->name, "alpha");
  EXPECT_EQ(translation_row_for_number(0, mine), nullptr);  // the end row is not a row
}

TEST(NameNumberTables, SignalsAreUnknownHere) {
  // Even a common signal gets the ordinary answers for not found, -1 and null.
  EXPECT_EQ(signal_number_from_name("SIGTERM"), -1);
  EXPECT_EQ(signal_name_from_number(15), nullptr);
}

}  // namespace
}  // namespace quarlo
