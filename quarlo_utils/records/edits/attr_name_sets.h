// Attribute names: a text cleaned into a usable name, and conversions between
// name lists (StringList), name sets (jovalin::NameSet, case-blind) and
// delimited text.
#pragma once

#include <string>

#include "jovalin/support/case_blind_names.h"
#include "quarlo_utils/strings/MyString.h"

namespace quarlo {

class StringList;

// Trims the text, replaces every character other than a letter, digit or
// '_' by `replacement` (NUL: a blank) and, with NUL or `collapse`, removes
// the blanks (blank replacement) or halves doubled replacements in one pass;
// trims again. Returns the new length.
int make_attr_name_safe(MyString& name, char replacement, bool collapse);

// Inserts every token of text (maximal runs of non-delimiters; null
// delimiters: ", \t\r\n"); false for no text or an empty one.
bool insert_tokens_into_name_set(jovalin::NameSet& names, const char* text,
                                 const char* delimiters = nullptr);
void string_list_to_name_set(StringList& list, jovalin::NameSet& names);
// Appends the set's names to the list (emptied first unless append; with
// skip_duplicates a name the list holds in any case is not added again);
// true when the list changed.
bool fill_string_list_from_name_set(StringList& list, bool append, const jovalin::NameSet& names,
                                    bool skip_duplicates);
// Appends the set's names to out (emptied first unless append), separated by
// the delimiter (null: none); never a delimiter before the first name.
// Returns out's characters.
const char* join_name_set(std::string& out, bool append, const jovalin::NameSet& names,
                          const char* delimiter);

}  // namespace quarlo
