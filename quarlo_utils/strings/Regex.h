// Regex: a compiled regular expression (PCRE, classic 8-bit interface) that
// matches MyString texts and hands out the capture groups as MyStrings.
#pragma once

#include <pcre.h>

#include <cstddef>

#include "quarlo_utils/containers/ExtArray.h"
#include "quarlo_utils/strings/MyString.h"

namespace quarlo {

class Regex {
 public:
  Regex() : re_(nullptr) {}
  ~Regex();
  // Copies hold their own compiled pattern.
  Regex(const Regex& other);
  Regex& operator=(const Regex& other);

  // Compiles the pattern (no buffer reads as the empty pattern) with the
  // PCRE option bits as given, replacing any pattern compiled before. On
  // failure *errptr and *erroffset tell what and where, and no pattern is
  // held.
  bool compilePattern(const MyString& pattern, const char** errptr, int* erroffset, int options);
  bool isReady() const { return re_ != nullptr; }

  // Matches the subject. When it matches and groups is given, groups[0] is
  // the whole match and groups[i] group i, for every group of the pattern;
  // a group that took no part gives the empty string. False when nothing is
  // compiled (groups untouched) or the subject does not match.
  bool matchText(const MyString& subject, ExtArray<MyString>* groups) const;

  // Size of the compiled pattern in bytes; 0 without one.
  size_t compiledSize() const;

 private:
  pcre* re_;
};

// A private byte copy of a compiled pattern (NULL for NULL), from pcre_malloc.
pcre* clone_compiled_pattern(const pcre* re);

}  // namespace quarlo
