// Integer arithmetic of the language on 64-bit patterns.
//
// Addition, subtraction, multiplication and negation wrap modulo 2^64, so they
// are done on unsigned patterns (signed overflow is undefined in C++). Division
// and remainder truncate toward zero; the one quotient that does not fit,
// INT64_MIN / -1, wraps to INT64_MIN and its remainder is 0. Shift counts are
// reduced modulo 64 to 0..63 whatever their sign.
#pragma once

#include <cstdint>

namespace jovalin {

inline int64_t WrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

inline int64_t WrapSub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}

inline int64_t WrapMul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

inline int64_t WrapNegate(int64_t a) { return static_cast<int64_t>(0 - static_cast<uint64_t>(a)); }

// Callers have checked that the divisor is not 0.
inline int64_t TruncatingDivide(int64_t a, int64_t b) {
  if (b == -1) return WrapNegate(a);
  return a / b;
}

inline int64_t TruncatingRemainder(int64_t a, int64_t b) {
  if (b == -1) return 0;
  return a % b;
}

// The count modulo 64, never negative.
inline unsigned ShiftCount(int64_t count) {
  return static_cast<unsigned>(static_cast<uint64_t>(count) & 63u);
}

inline int64_t ShiftLeft(int64_t value, int64_t count) {
  return static_cast<int64_t>(static_cast<uint64_t>(value) << ShiftCount(count));
}

// A negative value keeps its sign and is shifted count places: no change for
// a count of 0 or less, -1 from 64 places on.
inline int64_t ShiftRightArithmetic(int64_t value, int64_t count) {
  if (value >= 0) return value >> ShiftCount(count);
  if (count <= 0) return value;
  if (count >= 64) return -1;
  return value >> count;
}

// A negative value shifted by a count other than 0 takes one place with a zero
// entering at the top, then (count - 1) modulo 64 more.
inline int64_t ShiftRightLogical(int64_t value, int64_t count) {
  if (value >= 0) return value >> ShiftCount(count);
  if (count == 0) return value;
  const uint64_t once = static_cast<uint64_t>(value) >> 1;
  const unsigned rest = static_cast<unsigned>((static_cast<uint64_t>(count) - 1) & 63u);
  return static_cast<int64_t>(once >> rest);
}

}  // namespace jovalin
