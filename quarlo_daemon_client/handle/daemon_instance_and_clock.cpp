// The daemon's instance id and the clock offset to it: short exchanges
// whose failures are logged only.
#include <memory>
#include <string>

#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_daemon_client/handle/daemon.h"
#include "quarlo_daemon_client/handle/timed_out_waits.h"
#include "quarlo_io/records/tirel_no_ckpt.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

namespace {

constexpr int kInstanceIdLength = 16;
constexpr int kInstanceTimeout = 5;
constexpr int kClockOffsetTimeout = 30;

// The two clock-offset queries: which name their lines give, and the
// exchange run once the command is started.
struct ClockQuery {
  const char* name;  // "getTimeOffset"
  bool (*run)(Stream& stream, int& low, int& high);
};

bool run_offset_query(Stream& stream, int& low, int& high) {
  const bool ok = time_offset_query(stream, low);
  high = low;
  return ok;
}

bool run_offset_range_query(Stream& stream, int& low, int& high) {
  return time_offset_query_range(stream, low, high);
}

}  // namespace

bool Daemon::getInstanceID(std::string& instance_id) {
  if (dprintf_category_enabled(D_COMMAND)) {
    dprintf(D_COMMAND, "Daemon::getInstanceID() making connection to '%s'\n",
            addr_ ? addr_ : "NULL");
  }
  auto sock = std::make_unique<ReliSock>();
  describe();
  if (!addr_ || !connectSocket(sock.get(), kInstanceTimeout, nullptr, false, false)) {
    dprintf(D_FULLDEBUG, "Daemon::getInstanceID() failed to connect to remote daemon at '%s'\n",
            addr_ ? addr_ : "NULL");
    return false;
  }
  if (!startCommand(DC_QUERY_INSTANCE, sock.get(), kInstanceTimeout, nullptr)) {
    dprintf(D_FULLDEBUG,
            "Daemon::getInstanceID() failed to send command to remote daemon at '%s'\n", addr_);
    return false;
  }
  sock->encode();
  if (!sock->end_of_message()) {
    dprintf(D_FULLDEBUG,
            "Daemon::getInstanceID() failed to send end of message to remote daemon at '%s'\n",
            addr_);
    return false;
  }
  sock->decode();
  char bytes[kInstanceIdLength];
  // Only the whole id counts: a short answer is a failure, never an id.
  if (sock->get_bytes(bytes, kInstanceIdLength) != kInstanceIdLength) {
    note_timed_out_wait(nullptr, *sock, "the instance id");
    dprintf(D_FULLDEBUG,
            "Daemon::getInstanceID() failed to read instance ID from remote daemon at '%s'\n",
            addr_);
    return false;
  }
  if (!sock->end_of_message()) {
    dprintf(D_FULLDEBUG,
            "Daemon::getInstanceID() failed to read end of message from remote daemon at '%s'\n",
            addr_);
    return false;
  }
  instance_id.assign(bytes, kInstanceIdLength);
  return true;
}

static bool query_clock_offset(Daemon& daemon, const ClockQuery& query, int& low, int& high) {
  low = 0;
  high = 0;
  const char* addr = daemon.address();
  if (dprintf_category_enabled(D_COMMAND)) {
    dprintf(D_COMMAND, "Daemon::%s(%s,...) making connection to %s\n", query.name,
            command_name_or_number(DC_TIME_OFFSET), addr ? addr : "NULL");
  }
  auto sock = std::make_unique<ReliSock>();
  if (!addr || !daemon.connectSocket(sock.get(), kClockOffsetTimeout, nullptr, false, false)) {
    dprintf(D_FULLDEBUG, "Daemon::%s() failed to connect to remote daemon at '%s'\n", query.name,
            addr ? addr : "NULL");
    return false;
  }
  if (!daemon.startCommand(DC_TIME_OFFSET, sock.get(), kClockOffsetTimeout, nullptr)) {
    dprintf(D_FULLDEBUG, "Daemon::%s() failed to send command to remote daemon at '%s'\n",
            query.name, addr);
    return false;
  }
  if (query.run(*sock, low, high)) return true;
  note_timed_out_wait(nullptr, *sock, "the clock offset");
  low = 0;
  high = 0;
  return false;
}

bool Daemon::getTimeOffset(int& offset) {
  int unused = 0;
  return query_clock_offset(*this, {"getTimeOffset", run_offset_query}, offset, unused);
}

bool Daemon::getTimeOffsetRange(int& min_offset, int& max_offset) {
  return query_clock_offset(*this, {"getTimeOffsetRange", run_offset_range_query}, min_offset,
                            max_offset);
}

}  // namespace quarlo
