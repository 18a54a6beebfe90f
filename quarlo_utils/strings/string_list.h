// StringList: a list of owned C texts split from a delimited text (a
// configuration value such as "a, b, c"), with membership tests that are
// exact, case-blind, by prefix and by wildcard, editing in place, and
// printing back into a delimited text.
//
// Entries are C-heap copies owned by the list. The list's cursor (rewind /
// next) is shared by the tests that walk with it: hasString,
// hasStringNoCase, the wildcard tests, containsAll and mergeFrom (and
// NetStringList::findAddressMatches, net_string_list.h) leave it where their walk stopped.
// lookupString, identical and the printers walk without it.
//
// Wildcard entries hold a '*': alone it matches every text; at the start
// ("*.x") texts that end in the rest; at the end ("a*") texts that start
// with the prefix; in the middle ("a*c") both; at both ends ("*b*", "a*b*")
// texts that contain the middle (after the prefix).
#pragma once

#include <string>

#include "quarlo_utils/containers/list.h"

namespace quarlo {

class StringList {
 public:
  // Splits text (when given) at any character of delimiters (NULL: none).
  StringList(const char* text = nullptr, const char* delimiters = " ,");
  // Splits text (when given) at the one delimiter; with keep_empty empty
  // fields become entries too.
  StringList(const char* text, char delimiter, bool keep_empty);
  StringList(const StringList& other);
  StringList& operator=(const StringList&) = delete;
  virtual ~StringList();

  // Appends the tokens of text: runs of delimiters and white space are one
  // gap, white space inside a token stays. A NULL text is fatal.
  void initializeFromString(const char* text);
  // Appends every field between occurrences of delimiter, empty ones
  // included, each trimmed of white space. A NULL text is fatal.
  void initializeFromString(const char* text, char delimiter);

  // Walking and plain editing.
  void rewind() { strings_.rewindCursor(); }
  char* next() { return strings_.nextItem(); }
  int number() const { return strings_.itemCount(); }
  bool isEmpty() const { return strings_.hasNoItems(); }
  // Appends a copy of text.
  void append(const char* text);

  bool hasString(const char* text);
  bool hasStringNoCase(const char* text);
  // The stored entry equal to text, or NULL.
  const char* lookupString(const char* text, bool ignore_case) const;
  // Every entry of other is present here.
  bool containsAll(const StringList& other, bool ignore_case);
  // Same number of entries, each found in the other list.
  bool identical(const StringList& other, bool ignore_case) const;
  // Some entry is a prefix of text.
  bool hasPrefixOf(const char* text);
  bool hasPrefixOfNoCase(const char* text);

  // Some entry, read as a wildcard pattern, matches text (NULL: false).
  bool hasWildcardMatch(const char* text);
  bool hasWildcardMatchNoCase(const char* text);
  // Appends a copy of every entry matching text (ignoring case) to out;
  // true when out is not empty afterwards.
  bool findWildcardMatchesNoCase(const char* text, StringList* out);
  // As the wildcard tests, with every entry also matching what starts with it.
  bool hasPrefixWildcardMatch(const char* text);
  bool hasPrefixWildcardMatchNoCase(const char* text);

  // Frees the entry at the cursor.
  void removeCurrent();
  void removeAll();
  void removeEqual(const char* text);
  void removeEqualNoCase(const char* text);
  // Appends copies of other's entries not present yet; true when any were.
  bool mergeFrom(const StringList& other, bool ignore_case);
  // Byte order, unsigned.
  void sortAscending();
  void randomizeOrder();

  // The entries joined by separator (NULL: the whole delimiter set), as a
  // C-heap text the caller frees; NULL for an empty list.
  char* print_to_string(const char* separator = nullptr) const;
  char* print_to_comma_string() const { return print_to_string(","); }
  // The entries joined by ','; "" for an empty list.
  std::string toCommaStdString() const;
  // Each entry as "[entry]" on a line of its own, on standard output.
  void printEntries() const;

 protected:
  bool matchWildcard(const char* text, bool ignore_case, StringList* matches);
  bool isDelimiter(char c) const;

  List<char> strings_;
  char* delimiters_;
};

}  // namespace quarlo
