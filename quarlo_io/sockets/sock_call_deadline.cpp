// The deadline of a client's call, and the bounds of every blocking wait
// cut to it: however many waits and loops a call makes, it ends whole at
// its deadline.
#include <algorithm>
#include <cstdint>

#include "quarlo_io/sockets/sock.h"
#include "quarlo_platform/clock/clock.h"

namespace quarlo {

namespace {
constexpr int64_t kCallNanosecondsPerSecond = 1000000000;
}  // namespace

void Sock::begin_call(int seconds) {
  unbounded_wait_ = -1;
  call_seconds_ = std::max(seconds, 1);
  call_due_ =
      quarlo_platform::monotonic_nanoseconds() + int64_t{call_seconds_} * kCallNanosecondsPerSecond;
}

bool Sock::call_deadline_passed() const {
  return call_due_ != 0 && quarlo_platform::monotonic_nanoseconds() >= call_due_;
}

int64_t Sock::cut_to_call(int64_t due) const {
  if (call_due_ == 0) return due;
  return due == 0 ? call_due_ : std::min(due, call_due_);
}

int64_t Sock::wait_due(int seconds) const {
  const int64_t own = seconds > 0 ? quarlo_platform::monotonic_nanoseconds() +
                                        int64_t{seconds} * kCallNanosecondsPerSecond
                                  : 0;
  return cut_to_call(own);
}

namespace {

// seconds (0 none) cut to what is left until due, rounded up and at least
// 1: a bound of 0 would be none at all.
int cut_seconds(int seconds, int64_t due) {
  if (due == 0) return seconds;
  const int64_t left = due - quarlo_platform::monotonic_nanoseconds();
  const int64_t rounded =
      std::max<int64_t>((left + kCallNanosecondsPerSecond - 1) / kCallNanosecondsPerSecond, 1);
  if (seconds <= 0) return static_cast<int>(std::min<int64_t>(rounded, INT32_MAX));
  return static_cast<int>(std::min<int64_t>(seconds, rounded));
}

}  // namespace

int Sock::unbounded_wait() {
  // Looked up once a call (or a socket outside one): a wait of every
  // packet costs no look at the configuration.
  if (unbounded_wait_ < 0) unbounded_wait_ = unbounded_wait_seconds();
  return unbounded_wait_;
}

int Sock::read_wait_seconds() {
  const int own = timeout_secs > 0 || deadline != 0 ? timeout_secs : unbounded_wait();
  return call_due_ == 0 ? own : cut_seconds(own, call_due_);
}

int Sock::write_wait_seconds() {
  // A write waits only while the peer takes nothing; the stream deadline
  // never bounded it, the call's does.
  const int own = timeout_secs > 0 ? timeout_secs : unbounded_wait();
  return call_due_ == 0 ? own : cut_seconds(own, call_due_);
}

}  // namespace quarlo
