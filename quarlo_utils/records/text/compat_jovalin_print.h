// Printing records for people, files and logs.
//
// The main form is one "name = value\n" line per attribute, the value in the
// classic (old-syntax) text form, the lines sorted byte by byte by name
// (upper case before '_' before lower case). A record's chained parent is
// printed with it: the parent's attributes that the record does not define
// itself come out among the record's own. Private attributes (claim
// identifiers, capabilities, transfer keys) can be left out, and an optional
// attribute list restricts the output to the names it holds (ignoring case;
// a null list means every attribute, an empty one none).
//
// Every function appends to the caller's output without clearing it first.
#pragma once

#include <cstdio>
#include <string>

#include "jovalin/expressions/jovalin.h"
#include "jovalin/support/case_blind_names.h"
#include "quarlo_utils/strings/MyString.h"

namespace quarlo {

class StringList;

// The sorted lines; true.
bool print_jovalin_lines(MyString& out, const jovalin::Jovalin& record, bool hide_private,
                         const StringList* whitelist);
bool print_jovalin_public(MyString& out, const jovalin::Jovalin& record,
                          const StringList* whitelist);
bool print_jovalin_all(MyString& out, const jovalin::Jovalin& record, const StringList* whitelist);
bool print_jovalin_public_to_string(std::string& out, const jovalin::Jovalin& record,
                                    const StringList* whitelist);
bool print_jovalin_all_to_string(std::string& out, const jovalin::Jovalin& record,
                                 const StringList* whitelist);

// The lines written to fp; true when the write succeeded.
bool write_jovalin_lines(FILE* fp, const jovalin::Jovalin& record, bool public_only,
                         const StringList* whitelist);

// Logs the lines, without line headers, when the masks take the category of
// flags; builds nothing otherwise.
void log_jovalin_record(int flags, const jovalin::Jovalin& record, bool public_only);

// True for the names whose values are secrets (case is ignored).
bool is_private_attr_name(const std::string& name);

// "name = value" (no newline) from malloc, for the record or its chained
// parent; null when neither defines the name. The caller frees it.
char* format_attr_line_alloc(const jovalin::Jovalin& record, const char* name);

// The record's own attributes among the printable names (private ones left
// out when exclude_private, only listed ones with a whitelist), in the
// case-blind order of a name set: what collecting the printable names and
// then the record's attributes of those names gives, without the set.
void collect_printable_own_attrs(jovalin::Jovalin::AttrList& attrs, const jovalin::Jovalin& record,
                                 bool exclude_private, const StringList* whitelist);

// Adds to `names` the names that would be printed: the record's own, then
// (unless ignore_parent) its chained parent's that the set lacks.
bool collect_printable_attr_names(jovalin::NameSet& names, const jovalin::Jovalin& record,
                                  bool exclude_private, const StringList* whitelist,
                                  bool ignore_parent);

// One line per name of the set, in the set's order, each after `prefix`
// (may be null); names that resolve to nothing are skipped.
bool format_selected_attr_lines(std::string& out, const jovalin::Jovalin& record,
                                const jovalin::NameSet& names, const char* prefix);
bool print_selected_attr_lines(MyString& out, const jovalin::Jovalin& record,
                               const jovalin::NameSet& names);

// The printable lines in case-insensitive order, each after `prefix`; the
// output ends with a newline (a lone one for an empty record). Returns out's
// characters.
const char* format_jovalin_lines_prefixed(std::string& out, const jovalin::Jovalin& record,
                                          const char* prefix, const StringList* whitelist,
                                          bool exclude_private);

// The record's JSON form (multi-line, or on one line), and its XML record
// element with one attribute per line. With an attribute list only the
// listed attributes that the record or its chained parent defines are
// written, named as the list spells them, private ones included.
bool format_jovalin_as_json(std::string& out, const jovalin::Jovalin& record,
                            const StringList* whitelist, bool one_line);
bool format_jovalin_as_xml(std::string& out, const jovalin::Jovalin& record,
                           const StringList* whitelist);
// The same forms written to fp; false only for a null fp.
bool write_jovalin_json(FILE* fp, const jovalin::Jovalin& record, const StringList* whitelist,
                        bool one_line);
bool write_jovalin_xml(FILE* fp, const jovalin::Jovalin& record, const StringList* whitelist);

}  // namespace quarlo
