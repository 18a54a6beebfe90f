#include "quarlo_utils/records/maps/MapFile.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "jovalin/functions/pcre_limits.h"
#include "quarlo_platform/files/files.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/files/directories/config_directory_files.h"
#include "quarlo_utils/files/opening/safe_open.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/strings/ascii_compare.h"
#include "quarlo_utils/strings/string_list.h"

namespace quarlo {

namespace {

constexpr unsigned char kRegexKind = 1;
constexpr unsigned char kLiteralKind = 2;
// Whole match plus eleven groups: the smallest offset vector a lookup uses.
constexpr int kMinOffsetVector = 36;

MapRegexStats g_regex_stats = {0, 0, 0, 0};

bool is_field_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

bool is_absolute_name(const char* name) {
  if (name[0] == '/' || name[0] == '\\') return true;
  const unsigned char drive = static_cast<unsigned char>(name[0]);
  return ((drive >= 'A' && drive <= 'Z') || (drive >= 'a' && drive <= 'z')) && name[1] == ':' &&
         (name[2] == '/' || name[2] == '\\');
}

bool is_directory(const char* path) {
  quarlo_platform::FileStat status{};
  return quarlo_platform::stat_path(path, &status) == 0 && (status.mode & 0170000) == 0040000;
}

}  // namespace

// ---- Entries

class MapEntry {
 public:
  explicit MapEntry(unsigned char kind) : kind_(kind) {}
  virtual ~MapEntry() = default;
  MapEntry(const MapEntry&) = delete;
  MapEntry& operator=(const MapEntry&) = delete;

  unsigned char kind() const { return kind_; }
  // Whether the principal matches; groups receive the match on success.
  virtual bool matches(const char* principal, int length, ExtArray<MyString>& groups,
                       const char** canonical) const = 0;

  MapEntry* next = nullptr;

 private:
  unsigned char kind_;
};

class MapRegexEntry : public MapEntry {
 public:
  MapRegexEntry() : MapEntry(kRegexKind) {}
  ~MapRegexEntry() override {
    if (re) pcre_free(re);
  }

  // On failure *error holds the compiler's message.
  bool compile(const char* pattern, int options, const char** error) {
    int offset = 0;
    re = pcre_compile(pattern, options, error, &offset, nullptr);
    if (!re) return false;
    int captures = 0;
    if (pcre_fullinfo(re, nullptr, PCRE_INFO_CAPTURECOUNT, &captures) != 0) captures = 0;
    // Sized from the pattern so a pattern with many groups still matches.
    vector_size = (captures + 1) * 3;
    if (vector_size < kMinOffsetVector) vector_size = kMinOffsetVector;
    return true;
  }

  bool matches(const char* principal, int length, ExtArray<MyString>& groups,
               const char** canonical) const override {
    int small[kMinOffsetVector];
    std::vector<int> large;
    int* vec = small;
    if (vector_size > kMinOffsetVector) {
      large.resize(static_cast<size_t>(vector_size));
      vec = large.data();
    }
    // A match that reached its bounds is no match.
    const int n =
        jovalin::BoundedPcreExec(re, principal, length, 0, exec_options, vec, vector_size);
    if (n <= 0) return false;
    for (int i = 0; i < n; ++i) {
      const int start = vec[2 * i];
      const int end = vec[2 * i + 1];
      if (start < 0 || end < start) {
        groups[i] = "";
      } else {
        groups[i].assignChars(principal + start, end - start);
      }
    }
    *canonical = canonical_text;
    return true;
  }

  const pcre* compiled() const { return re; }

  int exec_options = 0;
  const char* source = nullptr;
  const char* canonical_text = nullptr;

 private:
  pcre* re = nullptr;
  int vector_size = kMinOffsetVector;
};

// Literal principals of one run of lines. Each principal is pooled with its
// canonical name right after it ("principal\0canonical\0"), and an
// open-addressed table of {text, hash} slots (at most four fifths used)
// finds it: a hit reads one slot and one pooled text, so a lookup of a
// principal not met lately waits for two cache misses, not for a bucket, a
// node and the texts it points to.
//
// The dump and the usage figures speak of the chained table the map is
// described by: the hash h * 33 + byte, 8 buckets at first, doubled whenever
// the count passes them, each new principal at the head of its chain and
// growth moving the chains bucket by bucket to the heads of their new
// chains. The dump replays that table from the order the principals came.
class MapLiteralEntry : public MapEntry {
 public:
  MapLiteralEntry() : MapEntry(kLiteralKind) {}

  // h * 33 + byte over the text, and its length.
  static uint64_t hash(const char* text, size_t* length) {
    // Four bytes a step: h * 33^4 + (b0 * 33^3 + b1 * 33^2 + b2 * 33 + b3),
    // the same value modulo 2^64 with a shorter chain.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    uint64_t h = 0;
    while (p[0] && p[1] && p[2] && p[3]) {
      h = h * 1185921 +
          (p[0] * uint64_t{35937} + p[1] * uint64_t{1089} + p[2] * uint64_t{33} + p[3]);
      p += 4;
    }
    for (; *p; ++p) h = h * 33 + *p;
    *length = static_cast<size_t>(p - reinterpret_cast<const unsigned char*>(text));
    return h;
  }

  // The canonical name of the principal (of that length and hash), or NULL.
  const char* find(const char* principal, size_t length, uint64_t h) const {
    if (slots_.empty()) return nullptr;
    const size_t mask = slots_.size() - 1;
    for (size_t i = slot_of(h) & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (!slot.text) return nullptr;
      if (slot.hash == h && strcmp(slot.text, principal) == 0) return slot.text + length + 1;
    }
  }

  // The first canonical name given for a principal stays; a later one is
  // pooled all the same, as every canonical text of the map is.
  void add(StringHunkPool& pool, const char* principal, const char* canonical) {
    size_t length = 0;
    const uint64_t h = hash(principal, &length);
    if (find(principal, length, h)) {
      pool.insert(canonical);
      return;
    }
    const size_t canonical_size = strlen(canonical) + 1;
    const size_t size = length + 1 + canonical_size;
    // The pool counts in int: a pair it cannot hold is not kept.
    char* text = size <= INT_MAX ? pool.alloc(static_cast<int>(size), 1) : nullptr;
    if (!text) return;
    memcpy(text, principal, length + 1);
    memcpy(text + length + 1, canonical, canonical_size);
    order_.push_back(text);
    if (order_.size() * 5 > slots_.size() * 4) grow();
    put(Slot{text, h});
  }

  bool matches(const char* principal, int, ExtArray<MyString>& groups,
               const char** canonical) const override {
    size_t length = 0;
    const uint64_t h = hash(principal, &length);
    const char* found = find(principal, length, h);
    if (!found) return false;
    groups[0] = principal;
    *canonical = found;
    return true;
  }

  // Visits (principal, canonical) bucket by bucket of the chained table.
  template <class Visit>
  void forEach(Visit visit) const {
    const int n = buckets();
    std::vector<int> heads(static_cast<size_t>(n), -1);
    std::vector<int> next(order_.size(), -1);
    std::vector<uint64_t> hashes(order_.size());
    int model_buckets = 8;
    for (size_t i = 0; i < order_.size(); ++i) {
      size_t length = 0;
      hashes[i] = hash(order_[i], &length);
      const int k = static_cast<int>(i);
      int& head = heads[hashes[i] & static_cast<uint64_t>(model_buckets - 1)];
      next[i] = head;
      head = k;
      if (k + 1 > model_buckets) {
        // Growth: the chains bucket by bucket, each node to the head of its
        // new chain.
        std::vector<int> fresh(static_cast<size_t>(n), -1);
        for (int b = 0; b < model_buckets; ++b) {
          for (int node = heads[b]; node >= 0;) {
            const int moving = node;
            node = next[moving];
            int& to = fresh[hashes[moving] & static_cast<uint64_t>(2 * model_buckets - 1)];
            next[moving] = to;
            to = moving;
          }
        }
        heads.swap(fresh);
        model_buckets *= 2;
      }
    }
    for (int b = 0; b < n; ++b) {
      for (int node = heads[b]; node >= 0; node = next[node]) {
        const char* principal = order_[node];
        visit(principal, principal + strlen(principal) + 1);
      }
    }
  }

  int count() const { return static_cast<int>(order_.size()); }
  // The chained table's bucket count: 8, doubled while the count passes it.
  int buckets() const {
    int n = 8;
    while (count() > n) n *= 2;
    return n;
  }

 private:
  struct Slot {
    const char* text;  // NULL: empty
    uint64_t hash;
  };

  // The low bits of h * 33 + byte follow only the low bits of the bytes:
  // mixed, the slot follows the whole text.
  static size_t slot_of(uint64_t h) {
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    return static_cast<size_t>(h ^ (h >> 33));
  }

  void put(const Slot& slot) {
    const size_t mask = slots_.size() - 1;
    size_t i = slot_of(slot.hash) & mask;
    while (slots_[i].text) i = (i + 1) & mask;
    slots_[i] = slot;
  }

  void grow() {
    std::vector<Slot> old(slots_.empty() ? 16 : slots_.size() * 2, Slot{nullptr, 0});
    old.swap(slots_);
    for (const Slot& slot : old) {
      if (slot.text) put(slot);
    }
  }

  std::vector<Slot> slots_;
  std::vector<const char*> order_;  // the pooled texts in the order added
};

void MapEntryList::append(MapEntry* item) {
  ASSERT(item && (item != first) && (item != last));
  if (!first) {
    first = item;
  } else {
    last->next = item;
  }
  last = item;
}

// ---- Regex statistics

void reset_map_regex_stats() { g_regex_stats = {0, 0, 0, 0}; }

void get_map_regex_stats(MapRegexStats& out) { out = g_regex_stats; }

int64_t measure_map_regex(const pcre* re) {
  size_t size = 0;
  if (!re || pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &size) != 0) size = 0;
  const int64_t measured = static_cast<int64_t>(size);
  ++g_regex_stats.count;
  if (measured == 0) {
    ++g_regex_stats.zero_size;
  } else {
    if (g_regex_stats.smallest == 0 || measured < g_regex_stats.smallest) {
      g_regex_stats.smallest = measured;
    }
    if (measured > g_regex_stats.largest) g_regex_stats.largest = measured;
  }
  return measured;
}

// ---- The map

bool MapFile::MethodLess::operator()(const char* a, const char* b) const {
  if (!a || !b) return !a && b;
  return stricmp_ascii(a, b) < 0;
}

MapFile::~MapFile() { reset(); }

void MapFile::reset() {
  for (auto& [method, list] : methods_) {
    for (MapEntry* entry = list.first; entry;) {
      MapEntry* gone = entry;
      entry = entry->next;
      delete gone;
    }
  }
  methods_.clear();
  pool_.clear();
}

int MapFile::readField(const MyString& line, int offset, MyString& field, uint32_t* flags) {
  ASSERT(offset >= 0 && offset <= line.length());
  const char* text = line.c_str();
  const int length = line.length();
  field = "";
  int ix = offset;
  while (ix < length && is_field_blank(text[ix])) ++ix;
  if (ix >= length) return ix;

  char delimiter = 0;
  if (text[ix] == '"') {
    delimiter = '"';
    if (flags) *flags = 0;
  } else if (flags && text[ix] == '/') {
    delimiter = '/';
    *flags = MAP_REGEX_MARKER;
  }
  if (!delimiter) {
    const int start = ix;
    while (ix < length && !is_field_blank(text[ix])) ++ix;
    field.assignChars(text + start, ix - start);
    return ix;
  }

  ++ix;
  int start = ix;  // start of the pending run of plain characters
  bool closed = false;
  while (ix < length) {
    const char c = text[ix];
    if (c == delimiter) {
      closed = true;
      break;
    }
    if (c == '\\') {
      field.appendChars(text + start, ix - start);
      if (ix + 1 >= length) {  // a trailing backslash ends the field unseen
        ++ix;
        start = ix;
        break;
      }
      if (text[ix + 1] != delimiter) field += '\\';
      field += text[ix + 1];
      ix += 2;
      start = ix;
      continue;
    }
    ++ix;
  }
  field.appendChars(text + start, ix - start);
  if (closed) {
    ++ix;
    if (delimiter == '/') {
      for (; ix < length; ++ix) {
        if (text[ix] == 'i') {
          *flags |= MAP_REGEX_CASELESS;
        } else if (text[ix] == 'U') {
          *flags |= MAP_REGEX_UNGREEDY;
        } else {
          break;
        }
      }
    }
  }
  return ix;
}

MapEntryList* MapFile::entriesFor(const char* method) {
  auto found = methods_.find(method);
  if (found != methods_.end()) return &found->second;
  const char* key = method ? pool_.insert(method) : nullptr;
  return &methods_.emplace(key, MapEntryList{}).first->second;
}

void MapFile::addEntry(MapEntryList& list, uint32_t flags, const char* principal,
                       const char* canonical) {
  if (flags) {
    const char* canon = pool_.insert(canonical);
    auto* entry = new MapRegexEntry();
    const char* error = nullptr;
    if (!entry->compile(principal, static_cast<int>(flags & ~MAP_REGEX_MARKER), &error)) {
      dprintf(D_ALWAYS,
              "ERROR: Error compiling expression '%s' -- %s.  this entry will be ignored.\n",
              principal, error ? error : "");
      delete entry;
      return;
    }
    entry->source = pool_.insert(principal);
    entry->canonical_text = canon;
    list.append(entry);
    return;
  }
  MapLiteralEntry* table = nullptr;
  if (list.last && list.last->kind() == kLiteralKind) {
    table = static_cast<MapLiteralEntry*>(list.last);
  } else {
    table = new MapLiteralEntry();
    list.append(table);
  }
  table->add(pool_, principal, canonical);
}

void MapFile::includeLine(const MyString& line, int offset, const char* path, int line_number,
                          bool assume_hash, bool allow_include) {
  if (!allow_include) {
    dprintf(D_ALWAYS, "ERROR: @include directive not allowed in the map file %s (line %d)\n", path,
            line_number);
    return;
  }
  MyString name;
  readField(line, offset, name, nullptr);
  if (name.isEmpty()) {
    dprintf(D_ALWAYS, "ERROR: Empty filename for @include directive in the map %s (line %d)\n",
            path, line_number);
    return;
  }
  MyString target = name;
  if (!is_absolute_name(name.c_str())) {
    const char* slash = strrchr(path, '/');
    const char* backslash = strrchr(path, '\\');
    if (backslash && (!slash || backslash > slash)) slash = backslash;
    if (slash) {
      target.assignChars(path, static_cast<int>(slash - path));
      target += '/';
      target += name;
    }
  }
  if (is_directory(target.c_str())) {
    StringList files;
    if (!list_config_directory_files(target.c_str(), files)) {
      dprintf(D_ALWAYS, "ERROR: Could not include dir %s\n", target.c_str());
      return;
    }
    files.rewind();
    while (const char* file = files.next()) {
      loadCanonicalMapFile(file, assume_hash, false);
    }
    return;
  }
  loadCanonicalMapFile(target.c_str(), assume_hash, false);
}

int MapFile::parseCanonicalMap(MyStringSource& source, const char* path, bool assume_hash,
                               bool allow_include) {
  MyString line, method, principal, canonical;
  int line_number = 0;
  while (source.nextLine(line, false)) {
    ++line_number;
    if (line.isEmpty()) continue;
    int offset = readField(line, 0, method, nullptr);
    if (method == "@include") {
      includeLine(line, offset, path, line_number, assume_hash, allow_include);
      continue;
    }
    if (method.isEmpty() || method[0] == '#') continue;
    uint32_t flags = MAP_REGEX_MARKER;
    offset = readField(line, offset, principal, assume_hash ? (flags = 0, &flags) : nullptr);
    readField(line, offset, canonical, nullptr);
    if (principal.isEmpty() || canonical.isEmpty()) {
      dprintf(D_ALWAYS,
              "ERROR: Error parsing line %d of %s.  (Method=%s) (Principal=%s) (Canon=%s) "
              "Skipping to next line.\n",
              line_number, path, method.c_str(), principal.c_str(), canonical.c_str());
      continue;
    }
    dprintf(D_FULLDEBUG,
            "MapFile: Canonicalization File: method='%s' principal='%s' canonicalization='%s'\n",
            method.c_str(), principal.c_str(), canonical.c_str());
    MapEntryList* list = entriesFor(method.c_str());
    ASSERT(list);
    addEntry(*list, flags, principal.c_str(), canonical.c_str());
  }
  return 0;
}

int MapFile::parseUserMap(MyStringSource& source, const char* path, bool assume_hash) {
  MyString line, canonical, user;
  int line_number = 0;
  while (source.nextLine(line, false)) {
    ++line_number;
    if (line.isEmpty()) continue;
    uint32_t flags = MAP_REGEX_MARKER;
    const int offset = readField(line, 0, canonical, assume_hash ? (flags = 0, &flags) : nullptr);
    if (canonical.isEmpty() || canonical[0] == '#') continue;
    readField(line, offset, user, nullptr);
    dprintf(D_FULLDEBUG, "MapFile: Usermap File: canonicalization='%s' user='%s'\n",
            canonical.c_str(), user.c_str());
    if (user.isEmpty()) {
      dprintf(D_ALWAYS, "ERROR: Error parsing line %d of %s.\n", line_number, path);
      return line_number;
    }
    MapEntryList* list = entriesFor(nullptr);
    ASSERT(list);
    addEntry(*list, flags, canonical.c_str(), user.c_str());
  }
  return 0;
}

int MapFile::loadCanonicalMapFile(const char* path, bool assume_hash, bool allow_include) {
  // Only a regular file ends: a device or FIFO would be read for ever.
  FILE* file = safe_fopen_regular(path);
  if (!file) {
    const int error = errno;
    dprintf(D_ALWAYS, "ERROR: Could not open canonicalization file '%s' (%s)\n", path,
            strerror(error));
    return -1;
  }
  dprintf(D_FULLDEBUG, "Reading mapfile %s\n", path);
  MyStringFpSource source(file, true);
  return parseCanonicalMap(source, path, assume_hash, allow_include);
}

int MapFile::loadUserMapFile(const char* path, bool assume_hash) {
  FILE* file = safe_fopen_regular(path);
  if (!file) {
    const int error = errno;
    dprintf(D_ALWAYS, "ERROR: Could not open usermap file '%s' (%s)\n", path, strerror(error));
    return -1;
  }
  dprintf(D_FULLDEBUG, "Reading mapfile %s\n", path);
  MyStringFpSource source(file, true);
  return parseUserMap(source, path, assume_hash);
}

const char* MapFile::firstMatch(const MapEntryList& list, const char* principal,
                                std::optional<ExtArray<MyString>>& groups) const {
  size_t length = 0;
  std::optional<uint64_t> hash;  // of the principal, once a literal table asks
  const char* canonical = nullptr;
  for (const MapEntry* entry = list.first; entry; entry = entry->next) {
    if (entry->kind() == kLiteralKind) {
      if (!hash) hash = MapLiteralEntry::hash(principal, &length);
      // A literal hit has one group, the principal itself: no groups are
      // made for it, and groups a regex miss made get just that one.
      canonical = static_cast<const MapLiteralEntry*>(entry)->find(principal, length, *hash);
      if (!canonical) continue;
      if (groups) (*groups)[0] = principal;
      return canonical;
    }
    if (!groups) groups.emplace(64);
    if (!hash) hash = MapLiteralEntry::hash(principal, &length);
    if (entry->matches(principal, static_cast<int>(length), *groups, &canonical)) return canonical;
  }
  return nullptr;
}

namespace {

// Appends pattern with \d replaced through append_group(d) for each digit d
// up to last; a backslash before anything else is copied with that character
// (a lone one at the end as written), and so is all other text, a run at a
// time.
template <class AppendGroup>
void substitute(const char* pattern, int last, AppendGroup append_group, MyString& output) {
  const char* run = pattern;
  const char* p = pattern;
  auto flush = [&output, &run](const char* end) {
    if (end > run) output.appendChars(run, static_cast<int>(end - run));
  };
  while (*p) {
    if (p[0] != '\\') {
      ++p;
    } else if (p[1] >= '0' && p[1] <= '9' && p[1] - '0' <= last) {
      flush(p);
      append_group(p[1] - '0');
      p += 2;
      run = p;
    } else {
      p += p[1] ? 2 : 1;
    }
  }
  flush(p);
}

}  // namespace

void MapFile::substituteGroups(const char* pattern, ExtArray<MyString>& groups, MyString& output) {
  substitute(
      pattern, groups.getlast(), [&](int d) { output += groups[d]; }, output);
}

int MapFile::lookup(const char* method, const char* text, MyString& output) const {
  auto found = methods_.find(method);
  if (found == methods_.end()) return -1;
  const char* principal = text ? text : "";
  // Made only when a regex entry is tried.
  std::optional<ExtArray<MyString>> groups;
  const char* canonical = firstMatch(found->second, principal, groups);
  if (!canonical) return -1;
  if (groups) {
    substituteGroups(canonical, *groups, output);
  } else {
    substitute(
        canonical, 0, [&](int) { output += principal; }, output);
  }
  return 0;
}

int MapFile::mapPrincipal(const char* method, const char* principal, MyString& output) const {
  return lookup(method ? method : "", principal, output);
}

int MapFile::mapUser(const char* canonical, MyString& output) const {
  return lookup(nullptr, canonical, output);
}

void MapFile::dump(FILE* out) const {
  for (const auto& [method, list] : methods_) {
    const char* name = method ? method : "";
    fprintf(out, "\n%s = {\n", name);
    for (const MapEntry* entry = list.first; entry; entry = entry->next) {
      if (entry->kind() == kRegexKind) {
        const auto* regex = static_cast<const MapRegexEntry*>(entry);
        fprintf(out, "   REGEX { /%s/%x %s }\n", regex->source,
                static_cast<unsigned>(regex->exec_options), regex->canonical_text);
      } else {
        fprintf(out, "   HASH {\n");
        static_cast<const MapLiteralEntry*>(entry)->forEach(
            [out](const char* principal, const char* canonical) {
              fprintf(out, "        \"%s\"  %s\n", principal, canonical);
            });
        fprintf(out, "   } # end HASH\n");
      }
    }
    fprintf(out, "} # end %s\n", name);
  }
}

int MapFile::usage(MapUsage* usage) const {
  MapUsage u{};
  u.methods = static_cast<int>(methods_.size());
  u.allocations = u.methods;
  u.structure_bytes = 16 * u.methods;
  for (const auto& [method, list] : methods_) {
    for (const MapEntry* entry = list.first; entry; entry = entry->next) {
      ++u.entries;
      ++u.allocations;
      if (entry->kind() == kRegexKind) {
        ++u.regexes;
        ++u.allocations;
        const int64_t size =
            measure_map_regex(static_cast<const MapRegexEntry*>(entry)->compiled());
        u.structure_bytes += 40 + static_cast<int>(size);
      } else {
        const auto* table = static_cast<const MapLiteralEntry*>(entry);
        u.literals += table->count();
        u.allocations += 2 + table->count();
        u.structure_bytes += 24 + 16 * (table->buckets() + 2 * (table->count() + 2));
      }
    }
  }
  int hunks = 0;
  u.pool_bytes = pool_.usage(&hunks, &u.pool_free_bytes);
  u.allocations += hunks;
  if (usage) *usage = u;
  return u.regexes + u.literals;
}

}  // namespace quarlo
