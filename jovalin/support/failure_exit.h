// The library's own end of the process, for states its logic excludes.
//
// The call site stores its source file and line, then calls FailureExit,
// which writes "**** Jovalin Failure in FILE, line N:" and the message to
// standard error and exits with status 1.
#pragma once

#include <cstdint>

namespace jovalin {

extern const char* FailureFile;
extern int32_t FailureLine;

[[noreturn]] void FailureExit(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace jovalin

#define JOVALIN_FAILURE(...)             \
  do {                                   \
    ::jovalin::FailureFile = __FILE__;   \
    ::jovalin::FailureLine = __LINE__;   \
    ::jovalin::FailureExit(__VA_ARGS__); \
  } while (0)
