// The bound of a wait nobody else bounds: on the end that connected, the
// session deadline's length (SEC_TCP_SESSION_DEADLINE), so that a server
// that never answers, answers half a message, drips it or never reads
// cannot hold a client for ever. And whether the last read ended at its
// bound or at the call's deadline, for the caller's reason.
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_utils/config/lookup/kept_settings.h"

namespace quarlo {

namespace {
constexpr int64_t kWaitNanosecondsPerSecond = 1000000000;
}  // namespace

int client_default_wait_seconds() {
  // Read for every wait of a client: kept until the configuration changes.
  static KeptIntSetting session_deadline("SEC_TCP_SESSION_DEADLINE", 120, 1, INT32_MAX);
  return session_deadline.value();
}

int ReliSock::unbounded_wait_seconds() const {
  return client_side ? client_default_wait_seconds() : 0;
}

int ReliSock::pull_bounded_packet() {
  rcv_timed_out = false;
  rcv_call_ended = false;
  rcv_too_long = false;
  // The packets after a message's first read under the bound worked out
  // for it, from its first wait on: a message of many packets costs one
  // look at the bounds and the clock, not one a packet.
  const bool under_way = rcv_message_begun && !non_blocking;
  const int wait = under_way ? rcv_message_wait : read_wait_seconds();
  const int64_t began = under_way ? rcv_message_began : quarlo_platform::monotonic_nanoseconds();
  const int got = rcv_packet(peer_for_io(), sock_handle, wait);
  if (!under_way && rcv_message_begun) {
    rcv_message_wait = wait;
    rcv_message_began = began;
  }
  if (got != 0 || non_blocking) return got;
  const int64_t waited = quarlo_platform::monotonic_nanoseconds() - began;
  // A read under the deadline ends as its second comes, which the strict
  // due_time_passed() does not count yet.
  const time_t due = Stream::due_time();
  const bool past_deadline = due != 0 && quarlo_platform::wall_clock_seconds() >= due;
  const bool past_wait = wait > 0 && waited >= int64_t{wait} * kWaitNanosecondsPerSecond;
  rcv_call_ended = call_deadline_passed();
  rcv_timed_out = past_deadline || past_wait || rcv_call_ended;
  // The bound itself where it was the wait's or the call's; a deadline set
  // by someone else is told by the time it took.
  if (rcv_call_ended) {
    rcv_waited_seconds = call_seconds();
  } else if (past_wait && !past_deadline) {
    rcv_waited_seconds = wait;
  } else {
    rcv_waited_seconds =
        static_cast<int>((waited + kWaitNanosecondsPerSecond / 2) / kWaitNanosecondsPerSecond);
  }
  return got;
}

}  // namespace quarlo
