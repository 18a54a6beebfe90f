/*
 * Splits delimited text into heap copies held by strings_, then searches, edits, reorders and
 * joins them. The list stores bare pointers, so each new entry is duplicated on the way in and
 * removeCurrent frees it on the way out, while sorting and shuffling move the same pointers out
 * and back. Walks built on rewind and next move the shared cursor, which removal needs; walks
 * built on a ListWalker leave it alone and can run inside a cursor walk. The wildcard tests all
 * come down to entry_matches, applied to one entry at a time.
 */
#include "quarlo_utils/strings/string_list.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/random/random_numbers.h"
#include "quarlo_utils/strings/ascii_compare.h"
#include "quarlo_utils/strings/stl_string_utils.h"

namespace quarlo {

namespace {

// The length form needs no NUL after text, so a token can be cut from the middle of a longer
// string. The caller owns the result and must release it with std::free.
char* copy_item_of(const char* text, size_t length) {
  char* tmp_string = static_cast<char*>(std::malloc(length + 1));
  ASSERT(tmp_string);
  std::memcpy(tmp_string, text, length);
  tmp_string[length] = '\0';
  return tmp_string;
}

char* copy_item_of(const char* text) { return copy_item_of(text, std::strlen(text)); }

// isspace is undefined for negative values other than EOF, so a plain char has to be made unsigned
// first.
bool is_list_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

bool texts_equal(const char* a, const char* b, bool ignore_case) {
  return (ignore_case ? stricmp_ascii(a, b) : std::strcmp(a, b)) == 0;
}

}  // namespace

// delimiters_ must be set before the body runs, because splitting reads it through isDelimiter. A
// NULL set becomes an empty one, and the text then gives at most one trimmed entry.
StringList::StringList(const char* text, const char* delimiters)
    : delimiters_(copy_item_of(delimiters ? delimiters : "")) {
  if (text != nullptr) initializeFromString(text);
}

StringList::StringList(const char* text, char delimiter, bool keep_empty)
    : delimiters_(copy_item_of(&delimiter, 1)) {
  if (text == nullptr) return;
  if (keep_empty)
    initializeFromString(text, delimiter);
  else
    initializeFromString(text);
}

// Each text is duplicated because both lists free their own entries when destroyed.
StringList::StringList(const StringList& other) : delimiters_(copy_item_of(other.delimiters_)) {
  ListWalker<char> walker(other.strings_);
  while (const char* entry = walker.next()) {
    char* dup = strdup(entry);
    ASSERT(dup);
    strings_.appendItem(dup);
  }
}

StringList::~StringList() {
  removeAll();
  std::free(delimiters_);
}

bool StringList::isDelimiter(char c) const {
  // strchr also finds the terminating NUL, so without the first test the end of the text would
  // count as a delimiter.
  return c != '\0' && std::strchr(delimiters_, c) != nullptr;
}

void StringList::initializeFromString(const char* text) {
  if (text == nullptr) EXCEPT("StringList::initializeFromString passed a null pointer");
  const char* p = text;
  // With "," as the set, " a b ,, c," gives "a b" and "c". A token starts on a character that is
  // neither a delimiter nor white space, so the trimming below cannot empty it.
  for (;;) {
    while (*p != '\0' && (isDelimiter(*p) || is_list_space(*p))) ++p;
    if (*p == '\0') return;
    const char* start = p;
    while (*p != '\0' && !isDelimiter(*p)) ++p;
    const char* end = p;
    while (end > start && is_list_space(end[-1])) --end;
    strings_.appendItem(copy_item_of(start, static_cast<size_t>(end - start)));
  }
}

void StringList::initializeFromString(const char* text, char delimiter) {
  if (text == nullptr) EXCEPT("StringList::initializeFromString passed a null pointer");
  const char* p = text;
  // "a,,b" gives "a", "" and "b", but "a," gives just "a", since stepping over the last delimiter
  // ends the loop. With ' ' as the delimiter, the leading skip swallows the second space of "a
  // b", so no empty field appears there.
  while (*p != '\0') {
    while (*p != '\0' && is_list_space(*p)) ++p;
    const char* start = p;
    while (*p != '\0' && *p != delimiter) ++p;
    const char* end = p;
    while (end > start && is_list_space(end[-1])) --end;
    strings_.appendItem(copy_item_of(start, static_cast<size_t>(end - start)));
    // A NUL delimiter is the end of the text, never a field to step over.
    if (*p != '\0') ++p;
  }
}

void StringList::append(const char* text) { strings_.appendItem(copy_item_of(text)); }

// On success the cursor stays on the entry found, so removeCurrent may follow directly.
bool StringList::hasString(const char* text) {
  rewind();
  while (const char* entry = next()) {
    if (std::strcmp(entry, text) == 0) return true;
  }
  return false;
}

bool StringList::hasStringNoCase(const char* text) {
  rewind();
  while (const char* entry = next()) {
    if (stricmp_ascii(entry, text) == 0) return true;
  }
  return false;
}

// The result points into the list's own storage and is valid until that entry is removed.
const char* StringList::lookupString(const char* text, bool ignore_case) const {
  ListWalker<char> walker(strings_);
  while (const char* entry = walker.next()) {
    if (texts_equal(entry, text, ignore_case)) return entry;
  }
  return nullptr;
}

bool StringList::containsAll(const StringList& other, bool ignore_case) {
  // other gets a walker of its own because the test inside rewinds this list's cursor for each
  // entry. An empty other gives true.
  ListWalker<char> walker(other.strings_);
  while (const char* entry = walker.next()) {
    if (!(ignore_case ? hasStringNoCase(entry) : hasString(entry))) return false;
  }
  return true;
}

bool StringList::identical(const StringList& other, bool ignore_case) const {
  if (number() != other.number()) return false;
  ListWalker<char> mine(strings_);
  while (const char* entry = mine.next()) {
    if (!other.lookupString(entry, ignore_case)) return false;
  }
  // Repeated entries make the second pass necessary: "a, a" against "a, b" passes the count and
  // the first pass, and fails here on "b". How often an entry repeats is not compared.
  ListWalker<char> theirs(other.strings_);
  while (const char* entry = theirs.next()) {
    if (!lookupString(entry, ignore_case)) return false;
  }
  return true;
}

// The entry's length bounds the comparison, so "ab" accepts "abc" but not "a". An empty entry
// compares nothing and accepts every text.
bool StringList::hasPrefixOf(const char* text) {
  rewind();
  while (const char* entry = next()) {
    if (std::strncmp(entry, text, std::strlen(entry)) == 0) return true;
  }
  return false;
}

bool StringList::hasPrefixOfNoCase(const char* text) {
  rewind();
  while (const char* entry = next()) {
    if (strnicmp_ascii(entry, text, std::strlen(entry)) == 0) return true;
  }
  return false;
}

namespace {

// One entry read as a pattern against text.
bool entry_matches(const char* entry, const char* text, bool ignore_case) {
  const char* star = std::strchr(entry, '*');
  if (star == nullptr) return texts_equal(entry, text, ignore_case);

  const size_t prefix_length = static_cast<size_t>(star - entry);
  std::string rest(star + 1);
  // A last star that is a second one, not right after the first, lets the
  // rest stand anywhere; otherwise the rest (any further star literal) ends
  // the text.
  const size_t entry_length = std::strlen(entry);
  // "*b*" is open and its rest becomes "b". In "a**" the last star directly follows the first, so
  // the rest stays "*" and the text must end in a literal star.
  const bool open = entry_length >= 2 && entry[entry_length - 1] == '*' &&
                    entry + entry_length - 1 != star && entry + entry_length - 2 != star;
  if (open) rest.pop_back();

  // Equality here also proves that text has at least prefix_length characters, which keeps the
  // pointer "after" inside it.
  if (prefix_length > 0) {
    const int differs = ignore_case ? strnicmp_ascii(entry, text, prefix_length)
                                    : std::strncmp(entry, text, prefix_length);
    if (differs != 0) return false;
    if (rest.empty()) return true;
  }
  // The search starts behind the prefix so that prefix and rest cannot share characters: "ab*bc"
  // does not match "abc".
  const char* after = text + prefix_length;
  const char* found =
      ignore_case ? find_substring_nocase(after, rest.c_str()) : std::strstr(after, rest.c_str());
  if (found == nullptr) return false;
  if (open) return true;
  // The rest must end the text; its first occurrence need not be the one
  // that does ("*.x" matches "one.x.x").
  const size_t after_length = std::strlen(after);
  if (after_length < rest.size()) return false;
  const char* tail = after + after_length - rest.size();
  return ignore_case ? stricmp_ascii(tail, rest.c_str()) == 0
                     : std::strcmp(tail, rest.c_str()) == 0;
}

}  // namespace

// Without a matches list the first hit settles the answer; with one, the walk goes on to the end
// and collects the matching patterns, not the text.
bool StringList::matchWildcard(const char* text, bool ignore_case, StringList* matches) {
  if (text == nullptr) return false;
  bool any = false;
  rewind();
  while (const char* entry = next()) {
    if (!entry_matches(entry, text, ignore_case)) continue;
    if (matches == nullptr) return true;
    matches->append(entry);
    any = true;
  }
  return any;
}

bool StringList::hasWildcardMatch(const char* text) { return matchWildcard(text, false, nullptr); }

bool StringList::hasWildcardMatchNoCase(const char* text) {
  return matchWildcard(text, true, nullptr);
}

bool StringList::findWildcardMatchesNoCase(const char* text, StringList* out) {
  matchWildcard(text, true, out);
  // The answer depends on out, not on this call's matches: entries already in out make it true
  // even when nothing matched, and a NULL out gives false.
  return out != nullptr && !out->isEmpty();
}

namespace {

// A copy of the entries in which each one also matches every text that
// starts with it: a star is appended unless it ends in one already.
void copy_open_ended(List<char>& from, StringList& to) {
  ListWalker<char> walker(from);
  while (const char* entry = walker.next()) {
    std::string pattern(entry);
    // "a" becomes "a*", and "*.x" becomes "*.x*", which finds ".x" anywhere. An empty entry
    // becomes "*" and matches every text.
    if (pattern.empty() || pattern.back() != '*') pattern += '*';
    to.append(pattern.c_str());
  }
}

}  // namespace

// The match walks a temporary list, so this list's cursor does not move. No text is split here, so
// the delimiters given have no effect on the result.
bool StringList::hasPrefixWildcardMatch(const char* text) {
  StringList open_ended(nullptr, " ,");
  copy_open_ended(strings_, open_ended);
  return open_ended.matchWildcard(text, false, nullptr);
}

bool StringList::hasPrefixWildcardMatchNoCase(const char* text) {
  StringList open_ended(nullptr, " ,");
  copy_open_ended(strings_, open_ended);
  return open_ended.matchWildcard(text, true, nullptr);
}

// Call it only after next has returned an entry. The text is freed separately because removal from
// strings_ drops just the pointer, which take_entries relies on.
void StringList::removeCurrent() {
  char* entry = strings_.currentItem();
  std::free(entry);
  strings_.removeCurrent();
}

void StringList::removeAll() {
  rewind();
  while (next() != nullptr) removeCurrent();
}

void StringList::removeEqual(const char* text) {
  rewind();
  // The walk continues after a removal, so it depends on the list leaving its cursor where next
  // yields the following entry.
  while (const char* entry = next()) {
    if (std::strcmp(entry, text) == 0) removeCurrent();
  }
}

void StringList::removeEqualNoCase(const char* text) {
  rewind();
  while (const char* entry = next()) {
    if (stricmp_ascii(entry, text) == 0) removeCurrent();
  }
}

bool StringList::mergeFrom(const StringList& other, bool ignore_case) {
  bool added = false;
  ListWalker<char> walker(other.strings_);
  while (const char* entry = walker.next()) {
    // Entries appended earlier in this walk are seen by the test, so merging "b, b" into "a" adds
    // a single "b".
    if (ignore_case ? hasStringNoCase(entry) : hasString(entry)) continue;
    append(entry);
    added = true;
  }
  return added;
}

namespace {

// Takes every entry out of the list into an array, in order.
char** take_entries(List<char>& strings, int n) {
  // n must be the list's current item count, as the loop below fills exactly that many slots.
  char** list = new (std::nothrow) char*[static_cast<size_t>(n)];
  ASSERT(list);
  strings.rewindCursor();
  for (int i = 0; i < n; ++i) list[i] = strings.nextItem();
  // Drops the list's pointers without freeing the texts. The array now holds the only references,
  // so the caller must append each one back.
  strings.rewindCursor();
  while (strings.nextItem() != nullptr) strings.removeCurrent();
  return list;
}

}  // namespace

void StringList::sortAscending() {
  const int n = number();
  if (n < 2) return;
  char** list = take_entries(strings_, n);
  // Only pointers move, so no text is copied. strcmp compares bytes as unsigned, which puts "B"
  // before "a".
  std::sort(list, list + n, [](const char* a, const char* b) { return std::strcmp(a, b) < 0; });
  for (int i = 0; i < n; ++i) strings_.appendItem(list[i]);
  delete[] list;
}

void StringList::randomizeOrder() {
  const int n = number();
  if (n < 2) return;
  char** list = take_entries(strings_, n);
  // Each position j takes a random entry from j to the end, itself included. With n = 4, j = 1 and
  // r = 0.5, k is 2.5 cut to 2.
  for (int j = 0; j < n - 1; ++j) {
    const double r = random_fraction();  // below 1, so k stays below n
    int k = static_cast<int>(r * (n - j) + j);
    // Adding j can round the sum up to n, which would index past the array.
    if (k >= n) k = n - 1;
    std::swap(list[j], list[k]);
  }
  for (int i = 0; i < n; ++i) strings_.appendItem(list[i]);
  delete[] list;
}

char* StringList::print_to_string(const char* separator) const {
  if (isEmpty()) return nullptr;
  // The whole set is put between entries, so the default " ," joins "a" and "b" as "a ,b".
  if (separator == nullptr) separator = delimiters_;
  std::string joined;
  ListWalker<char> walker(strings_);
  bool first = true;
  while (const char* entry = walker.next()) {
    if (!first) joined += separator;
    joined += entry;
    first = false;
  }
  // malloc rather than new, because the caller releases the text with free.
  char* out = static_cast<char*>(std::malloc(joined.size() + 1));
  if (out == nullptr) EXCEPT("Out of memory in StringList::print_to_string");
  std::memcpy(out, joined.c_str(), joined.size() + 1);
  return out;
}

std::string StringList::toCommaStdString() const {
  std::string joined;
  ListWalker<char> walker(strings_);
  // A flag rather than a test for empty joined text keeps the comma after an empty first entry: ""
  // and "b" give ",b".
  bool first = true;
  while (const char* entry = walker.next()) {
    if (!first) joined += ',';
    joined += entry;
    first = false;
  }
  return joined;
}

void StringList::printEntries() const {
  ListWalker<char> walker(strings_);
  while (const char* entry = walker.next()) std::printf("[%s]\n", entry);
}

}  // namespace quarlo
