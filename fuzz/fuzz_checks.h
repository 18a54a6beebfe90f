// What the fuzz targets do when an input shows a fault: stop at once, so
// that the fuzzer keeps the input and the corpus replay fails on it.
#pragma once

#include <cstdio>
#include <cstdlib>

// Traps unless the condition holds.
inline void trap_unless(bool condition) {
  if (!condition) __builtin_trap();
}

// Says what went wrong in which target, then aborts.
[[noreturn]] inline void fuzz_wrong(const char* where, const char* what) {
  std::fprintf(stderr, "%s: %s\n", where, what);
  std::abort();
}
