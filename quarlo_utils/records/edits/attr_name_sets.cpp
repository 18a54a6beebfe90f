/*
 * Cleans text into attribute names and moves names between delimited text, lists and case-blind
 * sets. The conversions into a set only add to it, so names already there stay. The conversions
 * out of a set walk it in the set's own order and either extend or first empty their target.
 */
#include "quarlo_utils/records/edits/attr_name_sets.h"

#include <cstring>

#include "quarlo_utils/strings/string_list.h"

namespace quarlo {

namespace {

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

int make_attr_name_safe(MyString& name, char replacement, bool collapse) {
  const bool blank_given = replacement == '\0';
  if (blank_given) replacement = ' ';
  name.trimWhitespace();
  for (int i = 0; i < name.length(); ++i) {
    if (!is_name_char(name[i])) name.setCharAt(i, replacement);
  }
  // A NUL replacement always removes the blanks, even without collapse: "a-b c" becomes "abc".
  // With '_' and collapse, "a--b" first becomes "a__b", then "a_b".
  if (blank_given || collapse) {
    if (replacement == ' ') {
      name.replaceAll(" ", "");
    } else {
      const char pair[] = {replacement, replacement, '\0'};
      const char single[] = {replacement, '\0'};
      name.replaceAll(pair, single);
    }
  }
  // An explicit blank without collapse can leave new blanks at the ends: "a-b-" becomes "a b " and
  // is trimmed to "a b".
  name.trimWhitespace();
  return name.length();
}

bool insert_tokens_into_name_set(jovalin::NameSet& names, const char* text,
                                 const char* delimiters) {
  if (text == nullptr || *text == '\0') return false;
  if (delimiters == nullptr) delimiters = ", \t\r\n";
  const char* p = text;
  while (*p != '\0') {
    p += std::strspn(p, delimiters);
    // After trailing delimiters the length is 0 and p stands on the final NUL, so no empty name is
    // inserted and the loop ends. Text made of delimiters alone inserts nothing but still returns
    // true.
    const size_t length = std::strcspn(p, delimiters);
    if (length > 0) names.insert(std::string(p, length));
    p += length;
  }
  return true;
}

void string_list_to_name_set(StringList& list, jovalin::NameSet& names) {
  list.rewind();
  while (const char* entry = list.next()) names.insert(entry);
}

bool fill_string_list_from_name_set(StringList& list, bool append, const jovalin::NameSet& names,
                                    bool skip_duplicates) {
  bool changed = false;
  if (!append) {
    if (!list.isEmpty()) changed = true;
    list.removeAll();
    skip_duplicates = false;  // nothing to find in an emptied list
  }
  for (const std::string& name : names) {
    if (skip_duplicates && list.hasStringNoCase(name.c_str())) continue;
    list.append(name.c_str());
    changed = true;
  }
  return changed;
}

const char* join_name_set(std::string& out, bool append, const jovalin::NameSet& names,
                          const char* delimiter) {
  if (!append) out.clear();
  if (delimiter == nullptr) delimiter = "";
  // Delimiters are counted from here, not from the start of out: appending a and b with "," to "x"
  // gives "xa,b".
  const size_t start = out.size();
  out.reserve(out.size() + names.size() * (24 + std::strlen(delimiter)));
  for (const std::string& name : names) {
    if (out.size() > start) out += delimiter;
    out += name;
  }
  return out.c_str();
}

}  // namespace quarlo
