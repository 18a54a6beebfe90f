/*
 * Turns a lock path into a mutex name, bounds the wait on that mutex when the caller does not want
 * to block, and tells which wait results mean ownership.
 */
#include "quarlo_utils/files/locks/lock_mutex.h"

#include <atomic>

namespace quarlo {

namespace {
constexpr int64_t default_try_wait_ms = 10000;
std::atomic<int64_t> try_wait_ms{default_try_wait_ms};
}  // namespace

std::string lock_mutex_name(const std::string& lock_path) {
  std::string name = "Global\\";
  for (char c : lock_path) {
    // Only the path is folded, so the prefix keeps its own backslash: "C:\Tmp\A" becomes
    // "Global\c:/tmp/a".
    if (c == '\\') c = '/';
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    name += c;
  }
  if (name.size() > 259) name.resize(259);
  return name;
}

quarlo_platform::NamedMutex::WaitResult wait_for_lock_mutex(quarlo_platform::NamedMutex& mutex,
                                                            bool blocking) {
  return mutex.wait(blocking ? -1 : try_wait_ms.load());
}

bool lock_mutex_taken(quarlo_platform::NamedMutex::WaitResult result) {
  using R = quarlo_platform::NamedMutex::WaitResult;
  // Abandoned means the last owner ended without releasing the mutex; the waiter owns it all the
  // same.
  return result == R::Signaled || result == R::Abandoned;
}

void set_lock_mutex_try_wait_for_tests(int64_t milliseconds) {
  try_wait_ms.store(milliseconds < 0 ? default_try_wait_ms : milliseconds);
}

}  // namespace quarlo
