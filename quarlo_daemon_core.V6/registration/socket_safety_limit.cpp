// The socket table's descriptor safety limit: how many sockets the table
// takes in (the handshakes under way counted) before a new connection is
// refused, so that the process never runs out of descriptors mid-exchange.
#include <algorithm>

#include "quarlo_daemon_core.V6/registration/socket_table.h"
#include "quarlo_platform/processes/processes.h"
#include "quarlo_utils/events/selector.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/strings/MyString.h"

namespace quarlo {

namespace {

// Descriptors kept out of the socket table's reach for what else a daemon
// opens (its logs, pipes, files a handler reads, outgoing connections): an
// eighth of the process's limit, and at least this many.
constexpr int64_t kDescriptorReserve = 32;

}  // namespace

void SocketTable::configure() {
  safety_limit_ = 0;
  descriptor_limit_ = quarlo_platform::descriptor_limit();
}

int SocketTable::safetyLimit() {
  if (safety_limit_) return safety_limit_;
  const int max = Selector::fd_capacity();
  int limit = std::max(max - 10, 20);
  const int configured = config_int("NETWORK_MAX_PENDING_CONNECTS", 0);
  if (configured != 0) limit = configured;
  // Past its capacity the selector ends the process: stay below it.
  limit = std::min(limit, max - 10);
  // Past the descriptor limit accept fails: the table fills first, so a
  // newcomer always has a descriptor to be taken in with (and to take the
  // place of a connection waiting before authorization).
  if (descriptor_limit_ == 0) descriptor_limit_ = quarlo_platform::descriptor_limit();
  if (descriptor_limit_ > 0) {
    const int64_t reserve = std::max<int64_t>(kDescriptorReserve, descriptor_limit_ / 8);
    limit = static_cast<int>(std::min<int64_t>(limit, descriptor_limit_ - reserve));
  }
  dprintf(D_FULLDEBUG, "File descriptor limits: max %d, safe %d\n", max, limit);
  safety_limit_ = limit;
  return limit;
}

bool SocketTable::safetyLimitExceeded(int fd, MyString* message, int extra) {
  const int count = inUse();
  const int limit = safetyLimit();
  if (limit < 0 || count + extra <= limit) return false;
  if (count >= 15) {
    if (message) {
      message->assignFormatted(
          "file descriptor safety level exceeded:  limit %d,  registered socket count %d,  fd %d",
          limit, count, fd);
    }
    return true;
  }
  if (message) {
    dprintf(D_NETWORK | D_VERBOSE,
            "Ignoring file descriptor safety limit (%d), because only %d sockets are registered "
            "(fd is %d)\n",
            limit, count, fd);
  }
  return false;
}

}  // namespace quarlo
