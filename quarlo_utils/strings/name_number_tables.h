// Name/number tables: the words of configuration and records (claim states,
// hook types, transfer modes, job actions, ...) and the numbers the code uses.
//
// A table is a constant array of rows ended by a row whose name is empty.
// Names compare without regard to ASCII case; numbers map back to the first
// row that carries them, so a table can list several spellings of one number
// and the first is the one printed.
#pragma once

namespace quarlo {

struct NameNumberRow {
  char name[40];  // NUL-terminated, at most 39 significant characters
  int number;
};

// The number of the first row whose name equals `name` ignoring case;
// -1 when there is none or name is NULL.
int translation_number_for_name(const char* name, const NameNumberRow* table);

// The first row whose number equals `number`; NULL for a negative number or
// when no row carries it.
const NameNumberRow* translation_row_for_number(int number, const NameNumberRow* table);

// The runtime's tables. Each name -> number function gives -1 when the name
// is unknown; each number -> name function gives NULL when the number is.
extern const NameNumberRow claim_type_table[];
extern const NameNumberRow claim_state_table[];
extern const NameNumberRow hook_type_table[];
extern const NameNumberRow vacate_type_table[];
extern const NameNumberRow should_transfer_files_table[];
extern const NameNumberRow file_transfer_output_table[];
extern const NameNumberRow job_action_table[];
extern const NameNumberRow never_always_ifchanged_table[];

int claim_type_number(const char* name);
const char* claim_type_name(int number);
int claim_state_number(const char* name);
const char* claim_state_name(int number);
int hook_type_number(const char* name);
const char* hook_type_name(int number);
int vacate_type_number(const char* name);
const char* vacate_type_name(int number);
int should_transfer_files_number(const char* name);
const char* should_transfer_files_name(int number);
int file_transfer_output_number(const char* name);
const char* file_transfer_output_name(int number);
int job_action_number(const char* name);
const char* job_action_name(int number);
int never_always_ifchanged_number(const char* name);
const char* never_always_ifchanged_name(int number);

// Signal names are not known on this platform: always -1 and NULL.
int signal_number_from_name(const char* name);
const char* signal_name_from_number(int number);

}  // namespace quarlo
