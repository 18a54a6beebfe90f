// Looking at the loaded configuration as a whole: where a knob was defined,
// which definition a name resolves to, walks and name collections by
// pattern, a dump of the table as a configuration file, table statistics,
// a temporary override of a raw value, and the configured attributes a
// daemon publishes in its record. Everything works on the process-wide knob
// table (config_knob_table.h); the origin text itself is
// describe_knob_origin (config_load.h).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "quarlo_utils/config/table/knob_iterator.h"
#include "quarlo_utils/containers/ExtArray.h"

namespace jovalin {
class Jovalin;
}

namespace quarlo {

class MyString;
class Regex;

// write_knob_table_file options
inline constexpr unsigned KNOB_DUMP_EVERYTHING = 0x01;
inline constexpr unsigned KNOB_DUMP_ORIGINS = 0x20;

// The source name with that id in the process table's source list; NULL for
// a negative or unknown id.
const char* knob_source_name(int id);

// Where name is defined, looked for as the local name's item, the
// subsystem's item and then its compiled-in set, the plain item, a dotted
// name's set row, and the plain compiled-in row. Unlike a lookup, the local
// name's compiled-in set is not consulted. True with name_used and the walk
// on the definition; false with name_used cleared and the walk at its
// start. Empty local_name or subsystem count as absent.
bool find_knob_definition(const char* name, const char* local_name, const char* subsystem,
                          MyString& name_used, KnobIterator& position);

// The raw value of the definition find_knob_definition finds, or NULL; when
// asked, the knob's compiled-in default text and the definition's metadata
// (valid until the next call).
const char* lookup_knob_with_origin(const char* name, const char* local_name, const char* subsystem,
                                    MyString& name_used, const char** default_text,
                                    const KnobMeta** meta);

// The compiled-in default text of the walk's entry: its own value for a
// default row, else the plain default of its name.
const char* knob_default_of_current(KnobIterator& walk);

// The entry's raw value; its use and reference counts, source name and line
// from its metadata, or -1, -1, "" and -2 without metadata.
const char* knob_source_info(KnobIterator& walk, int* uses, int* references, MyString& source_name,
                             int* line);

// Called with the user data and the walk on each entry; false stops the walk.
using KnobVisitor = bool (*)(void* user, KnobIterator& walk);

// Visits every entry of the walk (KNOB_WALK_* bits); true when the walk
// reached its end, false when the visitor stopped it.
bool for_each_knob(int walk_bits, KnobVisitor visit, void* user);
// The same for the entries whose names pattern matches.
bool for_each_knob_matching(const Regex& pattern, int walk_bits, KnobVisitor visit, void* user);

// Appends every matching name of the table merged with its defaults; the
// number appended. The _into form appends pointers into the table and the
// compiled-in rows (valid until the table is reset).
int collect_knob_names_matching(const Regex& pattern, std::vector<std::string>& out);
int collect_knob_names_matching_into(const Regex& pattern, ExtArray<const char*>& out);

// Writes the table (merged with its defaults) as a configuration file of
// raw values, which reads back into the same table. Without
// KNOB_DUMP_EVERYTHING, entries that equal their default, are internal or
// are compiled-in defaults are left out; KNOB_DUMP_ORIGINS adds a comment
// line with each entry's origin. A value spanning lines is written as a
// here-document. 0, or -1 when the file cannot be created or any write
// fails (the partial file is then removed).
int write_knob_table_file(const char* path, unsigned options);

// Writes every source name followed by separator.
void print_config_sources(FILE* out, const char* separator);

struct KnobTableStats {
  int32_t string_bytes;
  int32_t table_bytes;
  int32_t spare_bytes;
  int32_t knobs;
  int32_t sorted;
  int32_t sources;
  int32_t used_knobs;        // -1 without metadata
  int32_t referenced_knobs;  // -1 without metadata
};

// Fills stats; the sum of the use counts, or -1 without metadata.
int knob_table_stats(KnobTableStats& stats);

// Replaces the raw value of the item named exactly name by value itself
// (not copied: the caller keeps it alive; NULL stands for the empty text)
// and returns the previous one. A missing item is created empty first when
// a value is given; without one the result is NULL.
const char* config_swap_raw_value(const char* name, const char* value);

// Inserts into record the attributes that <SUBSYS>_ATTRS, <SUBSYS>_EXPRS,
// SYSTEM_<SUBSYS>_ATTRS and, with a prefix (NULL: the local name),
// <P>_<SUBSYS>_ATTRS and <P>_<SUBSYS>_EXPRS name, with their configured
// values (<P>_<NAME> before <NAME>), then the version and platform stamps.
void publish_config_attrs(jovalin::Jovalin* record, const char* prefix);

}  // namespace quarlo
