/*
 * Translates between names and numbers by scanning small constant tables. Each table ends with a
 * row whose name is empty, and both lookups take the first row that fits, so row order decides
 * which of several names for one number is handed back. A macro at the end stamps out a pair of
 * typed wrappers per table.
 */
#include "quarlo_utils/strings/name_number_tables.h"

#include "quarlo_utils/strings/ascii_compare.h"

namespace quarlo {

// Case is ignored for ASCII letters, so "cod" finds "COD". An unknown name, a NULL or an empty one
// gives -1, which no table here uses as a number.
int translation_number_for_name(const char* name, const NameNumberRow* table) {
  if (name == nullptr) return -1;
  for (const NameNumberRow* row = table; row->name[0] != '\0'; ++row) {
    if (stricmp_ascii(row->name, name) == 0) return row->number;
  }
  return -1;
}

const NameNumberRow* translation_row_for_number(int number, const NameNumberRow* table) {
  if (number < 0) return nullptr;
  // The end test looks at the name, not the number, so the 0 in the closing row is never taken for
  // an entry. A table without that row would be read past its end.
  for (const NameNumberRow* row = table; row->name[0] != '\0'; ++row) {
    if (row->number == number) return row;
  }
  return nullptr;
}

// Number 0 translates back to "NONE", as that row precedes "NULL"; moving "NULL" up would change
// the result.
const NameNumberRow claim_type_table[] = {{"NONE", 0},  {"COD", 1},  {"OPPORTUNISTIC", 2},
                                          {"FETCH", 3}, {"NULL", 0}, {"", 0}};

const NameNumberRow claim_state_table[] = {{"Unclaimed", 0}, {"Idle", 1},     {"Running", 2},
                                           {"Suspended", 3}, {"Vacating", 4}, {"Killing", 5},
                                           {"NULL", 0},      {"", 0}};

// Without a "NULL" row here, 0 means FETCH_WORK alone and the name "NULL" gives -1.
const NameNumberRow hook_type_table[] = {{"FETCH_WORK", 0},
                                         {"REPLY_FETCH", 1},
                                         {"EVICT_CLAIM", 2},
                                         {"PREPARE_JOB", 3},
                                         {"UPDATE_JOB_INFO", 4},
                                         {"JOB_EXIT", 5},
                                         {"EVICT_JOB", 6},
                                         {"TRANSLATE_JOB", 7},
                                         {"JOB_CLEANUP", 8},
                                         {"JOB_FINALIZE", 9},
                                         {"", 0}};

// Here 0 has no other name, so it translates back to the text "NULL", not to a null pointer.
const NameNumberRow vacate_type_table[] = {{"GRACEFUL", 1}, {"FAST", 2}, {"NULL", 0}, {"", 0}};

// Synonyms share a number and the first is the one handed back: "TRUE" gives 2, and 2 gives "YES".
const NameNumberRow should_transfer_files_table[] = {
    {"YES", 2},   {"TRUE", 2},      {"ALWAYS", 2}, {"NO", 1},   {"FALSE", 1},
    {"NEVER", 1}, {"IF_NEEDED", 3}, {"AUTO", 3},   {"NULL", 0}, {"", 0}};

// By the same rule 2 gives "ON_EXIT_OR_EVICT" even if it was read from "ALWAYS", and 0 gives
// "NONE".
const NameNumberRow file_transfer_output_table[] = {
    {"ON_EXIT_OR_EVICT", 2}, {"ALWAYS", 2},    {"ON_EXIT", 1},
    {"ONEXIT", 1},           {"NONE", 0},      {"NULL", 0},
    {"ON_SUCCESS", 3},       {"ONSUCCESS", 3}, {"", 0}};

const NameNumberRow job_action_table[] = {{"Hold", 1},
                                          {"Release", 2},
                                          {"Remove", 3},
                                          {"Remove-Force", 4},
                                          {"Vacate", 5},
                                          {"Vacate-Fast", 6},
                                          {"ClearDirtyAttrs", 7},
                                          {"Suspend", 8},
                                          {"Continue", 9},
                                          {"NULL", 0},
                                          {"", 0}};

// The accepted words for 0 include "False", but there is no "True" row, so that name gives -1.
const NameNumberRow never_always_ifchanged_table[] = {
    {"Never", 0},       {"False", 0},        {"Always", 1}, {"IfChanged", 2}, {"If_Changed", 2},
    {"IfDifferent", 2}, {"If_Different", 2}, {"NULL", 0},   {"", 0}};

namespace {
// The result belongs to the table, so callers must not free it; a number without a row gives a
// null pointer.
const char* name_or_null(int number, const NameNumberRow* table) {
  const NameNumberRow* row = translation_row_for_number(number, table);
  return row ? row->name : nullptr;
}
}  // namespace

// The prefix is pasted into both function names: claim_type yields claim_type_number and
// claim_type_name, bound to claim_type_table.
#define QUARLO_NAME_TABLE_PAIR(prefix, table)                                                \
  int prefix##_number(const char* name) { return translation_number_for_name(name, table); } \
  const char* prefix##_name(int number) { return name_or_null(number, table); }

QUARLO_NAME_TABLE_PAIR(claim_type, claim_type_table)
QUARLO_NAME_TABLE_PAIR(claim_state, claim_state_table)
QUARLO_NAME_TABLE_PAIR(hook_type, hook_type_table)
QUARLO_NAME_TABLE_PAIR(vacate_type, vacate_type_table)
QUARLO_NAME_TABLE_PAIR(should_transfer_files, should_transfer_files_table)
QUARLO_NAME_TABLE_PAIR(file_transfer_output, file_transfer_output_table)
QUARLO_NAME_TABLE_PAIR(job_action, job_action_table)
QUARLO_NAME_TABLE_PAIR(never_always_ifchanged, never_always_ifchanged_table)

#undef QUARLO_NAME_TABLE_PAIR

int signal_number_from_name(const char*) { return -1; }
const char* signal_name_from_number(int) { return nullptr; }

}  // namespace quarlo
