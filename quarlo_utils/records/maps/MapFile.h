// MapFile: canonicalisation and user maps. A line names a method, a
// principal (a literal text or a PCRE regular expression) and the canonical
// name it maps to; lookups answer the first matching line in file order.
//
// Invariants: every text the map keeps (methods, literal principals,
// pattern sources, canonical texts) lives in the map's pool, and every
// compiled pattern and literal table is owned by the map; reset() releases
// them all. Consecutive literal lines of one method share one literal
// table; a regex entry ends the run.
#pragma once

#include <pcre.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>

#include "quarlo_utils/containers/ExtArray.h"
#include "quarlo_utils/containers/string_hunk_pool.h"
#include "quarlo_utils/files/opening/line_source.h"
#include "quarlo_utils/strings/MyString.h"

namespace quarlo {

// Bits of the flag word that readField fills: the PCRE option bits plus
// the marker of a principal to be compiled.
constexpr uint32_t MAP_REGEX_MARKER = 0x400;
constexpr uint32_t MAP_REGEX_CASELESS = PCRE_CASELESS;  // 0x1, the letter i
constexpr uint32_t MAP_REGEX_UNGREEDY = PCRE_UNGREEDY;  // 0x200, the letter U

struct MapUsage {
  int methods;
  int regexes;
  int literals;
  int entries;
  int allocations;
  int pool_bytes;
  int structure_bytes;
  int pool_free_bytes;
};

struct MapRegexStats {
  int64_t count;
  int64_t zero_size;
  int64_t smallest;
  int64_t largest;
};

void reset_map_regex_stats();
void get_map_regex_stats(MapRegexStats& out);
// The compiled size of re, added to the process-wide statistics.
int64_t measure_map_regex(const pcre* re);

class MapEntry;

struct MapEntryList {
  MapEntry* first = nullptr;
  MapEntry* last = nullptr;
  void append(MapEntry* item);
};

class MapFile {
 public:
  MapFile() = default;
  ~MapFile();
  MapFile(const MapFile&) = delete;
  MapFile& operator=(const MapFile&) = delete;

  void reset();

  // 0, or -1 when the file cannot be opened.
  int loadCanonicalMapFile(const char* path, bool assume_hash, bool allow_include);
  // Always 0: bad lines are reported and skipped.
  int parseCanonicalMap(MyStringSource& source, const char* path, bool assume_hash,
                        bool allow_include);
  // 0, -1 when the file cannot be opened, or the number of the line that
  // stopped the parse.
  int loadUserMapFile(const char* path, bool assume_hash);
  int parseUserMap(MyStringSource& source, const char* path, bool assume_hash);

  // 0 when an entry matched (the canonical name appended to output), -1
  // otherwise (output untouched). A NULL method is looked up as "".
  int mapPrincipal(const char* method, const char* principal, MyString& output) const;
  // The same over the user-map lines.
  int mapUser(const char* canonical, MyString& output) const;

  void dump(FILE* out) const;
  // Regex entries plus literal principals; fills usage when given.
  int usage(MapUsage* usage) const;

  // Reads one field of line from offset; the offset after it. flags, when
  // given, lets a slash open a regex field (then set to the marker and
  // option bits); a double quote sets it to 0.
  static int readField(const MyString& line, int offset, MyString& field, uint32_t* flags);
  // Appends pattern with \0..\9 replaced by groups 0..last (up to the
  // groups' last index); anything else is copied as written.
  static void substituteGroups(const char* pattern, ExtArray<MyString>& groups, MyString& output);

 private:
  // Method names compare without case; the absent method (NULL) sorts
  // before every name.
  struct MethodLess {
    bool operator()(const char* a, const char* b) const;
  };
  using MethodTable = std::map<const char*, MapEntryList, MethodLess>;

  MapEntryList* entriesFor(const char* method);
  void addEntry(MapEntryList& list, uint32_t flags, const char* principal, const char* canonical);
  // The canonical text of the first entry that matches; groups is made when a
  // regex entry is tried (left empty, a literal hit's one group is the
  // principal itself).
  const char* firstMatch(const MapEntryList& list, const char* principal,
                         std::optional<ExtArray<MyString>>& groups) const;
  void includeLine(const MyString& line, int offset, const char* path, int line_number,
                   bool assume_hash, bool allow_include);
  int lookup(const char* method, const char* text, MyString& output) const;

  StringHunkPool pool_;
  MethodTable methods_;
};

}  // namespace quarlo
