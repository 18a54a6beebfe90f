/*
 * Wraps one PCRE pattern behind value semantics. compilePattern fills re_, matchText runs it
 * through jovalin::BoundedPcreExec and copies the captures out, and copying a Regex duplicates the
 * compiled bytes, so each object frees its own block with pcre_free.
 */
#include "quarlo_utils/strings/Regex.h"

#include <cstring>
#include <new>

#include "jovalin/functions/pcre_limits.h"
#include "quarlo_utils/errors/except.h"

namespace quarlo {

// PCRE reports the size of the compiled block, and a plain byte copy of it is a working pattern.
// The copy must come from pcre_malloc because the destructor releases it with pcre_free.
pcre* clone_compiled_pattern(const pcre* re) {
  if (re == nullptr) return nullptr;
  size_t size = 0;
  pcre_fullinfo(re, nullptr, PCRE_INFO_SIZE, &size);
  void* copy = pcre_malloc(size);
  if (copy == nullptr) EXCEPT("No memory to allocate re clone");
  std::memcpy(copy, re, size);
  return static_cast<pcre*>(copy);
}

Regex::~Regex() {
  if (re_) pcre_free(re_);
}

Regex::Regex(const Regex& other) : re_(clone_compiled_pattern(other.re_)) {}

Regex& Regex::operator=(const Regex& other) {
  // Self-assignment would otherwise free the pattern and then clone the freed block.
  if (this != &other) {
    if (re_) pcre_free(re_);
    re_ = clone_compiled_pattern(other.re_);
  }
  return *this;
}

bool Regex::compilePattern(const MyString& pattern, const char** errptr, int* erroffset,
                           int options) {
  if (re_) {
    pcre_free(re_);
    re_ = nullptr;
  }
  re_ = pcre_compile(pattern.c_str(), options, errptr, erroffset, nullptr);
  return re_ != nullptr;
}

bool Regex::matchText(const MyString& subject, ExtArray<MyString>* groups) const {
  if (re_ == nullptr) return false;
  int group_count = 0;
  pcre_fullinfo(re_, nullptr, PCRE_INFO_CAPTURECOUNT, &group_count);
  // PCRE wants three ints per pair: two for the offsets, one as workspace. A pattern with 2 groups
  // gets 9 slots.
  const int slots = (group_count + 1) * 3;
  int* offsets = new (std::nothrow) int[slots];
  if (offsets == nullptr) EXCEPT("No memory to allocate data for re match");

  // A match that reached its bounds is no match.
  const int pairs =
      jovalin::BoundedPcreExec(re_, subject.c_str(), subject.length(), 0, 0, offsets, slots);
  if (pairs > 0 && groups != nullptr) {
    // Every slot of the pattern is written, so an array reused from an
    // earlier match never keeps a group this match did not set.
    for (int i = 0; i <= group_count; ++i) {
      const int start = offsets[2 * i], end = offsets[2 * i + 1];
      // Trailing groups that took no part lie at or beyond pairs; earlier ones have offset -1. For
      // (a)|(b) on "b", group 1 is cleared this way.
      if (i < pairs && start >= 0 && end >= start) {
        (*groups)[i].assignChars(subject.c_str() + start, end - start);
      } else {
        (*groups)[i] = "";
      }
    }
  }
  delete[] offsets;
  return pairs > 0;
}

size_t Regex::compiledSize() const {
  if (re_ == nullptr) return 0;
  size_t size = 0;
  pcre_fullinfo(re_, nullptr, PCRE_INFO_SIZE, &size);
  return size;
}

}  // namespace quarlo
