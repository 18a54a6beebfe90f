// The named mutex that stands for a lock path.
//
// Every process that locks the same path through a mutex must reach the
// same mutex, so its name is derived from the path alone: "Global\" and the
// path with '\' turned into '/' and upper-case letters into lower case, at
// most 259 characters. File locks and the log lock both use it.
#pragma once

#include <cstdint>
#include <string>

#include "quarlo_platform/files/locks.h"

namespace quarlo {

// The "Global\..." name of the mutex that stands for a lock path.
std::string lock_mutex_name(const std::string& lock_path);

// Takes the mutex of a lock path: waits without limit when blocking, else at
// most 10 seconds. Timeout means another process holds it; the mutex is
// taken only for Signaled and Abandoned (see lock_mutex_taken).
quarlo_platform::NamedMutex::WaitResult wait_for_lock_mutex(quarlo_platform::NamedMutex& mutex,
                                                            bool blocking);
bool lock_mutex_taken(quarlo_platform::NamedMutex::WaitResult result);

// For tests: how long a non-blocking wait lasts, in milliseconds (10,000
// unless set). A negative value restores the default.
void set_lock_mutex_try_wait_for_tests(int64_t milliseconds);

}  // namespace quarlo
