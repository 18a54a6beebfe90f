#include "jovalin/values/natural_compare.h"

#include <cstddef>

namespace jovalin {

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Leading zeros of the digit run at s; a run of zeros only has one fewer,
// so a lone 0 has none.
int LeadingZeros(const char* s) {
  int zeros = 0;
  while (s[zeros] == '0') ++zeros;
  if (zeros > 0 && !IsDigit(s[zeros])) --zeros;
  return zeros;
}

int RunLength(const char* s) {
  int n = 0;
  while (IsDigit(s[n])) ++n;
  return n;
}

}  // namespace

int NaturalCompare(const char* a, const char* b) {
  size_t i = 0;
  while (a[i] == b[i] && a[i] != '\0') ++i;
  const int difference = static_cast<signed char>(a[i]) - static_cast<signed char>(b[i]);
  if (difference == 0) return 0;

  // The digit run that the difference falls in starts at the same offset in
  // both texts, since everything before it is common.
  size_t run = i;
  while (run > 0 && IsDigit(a[run - 1])) --run;
  if (run == i && (!IsDigit(a[i]) || !IsDigit(b[i]))) return difference;

  const int zerosA = LeadingZeros(a + run);
  const int zerosB = LeadingZeros(b + run);
  if (zerosA != zerosB) return zerosB - zerosA;
  if (zerosA == 0) {
    const int lengthA = RunLength(a + run);
    const int lengthB = RunLength(b + run);
    if (lengthA != lengthB) return lengthA - lengthB;
  }
  return difference;
}

}  // namespace jovalin
