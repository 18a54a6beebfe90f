// The daemon's instance id and the clock offset to it: short exchanges.
// The instance id's failures are logged and kept as the handle's error with
// their cause; the clock offset's are logged only.
#include <memory>
#include <string>

#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_daemon_client/handle/daemon.h"
#include "quarlo_daemon_client/handle/timed_out_waits.h"
#include "quarlo_io/records/tirel_no_ckpt.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/errors/error_stack.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

namespace {

// The failure texts in getInstanceID spell this length out as 16, so they have to change together
// with it.
constexpr int kInstanceIdLength = 16;
// Given to the connect and again to the command start, so the two waits add up. With 5 for each, a
// slow daemon can hold the caller for about 10.
constexpr int kInstanceTimeout = 5;
constexpr int kClockOffsetTimeout = 30;

// The two clock-offset queries: which name their lines give, and the
// exchange run once the command is started.
struct ClockQuery {
  const char* name;  // "getTimeOffset"
  // Both queries share this signature so that one function can drive either. It returns false when
  // the exchange failed, and low and high are then not to be used.
  bool (*run)(Stream& stream, int& low, int& high);
};

// The single query yields one number, which is copied to high to fit the shared signature. An
// offset of 3 comes back as the range 3 to 3.
bool run_offset_query(Stream& stream, int& low, int& high) {
  const bool ok = time_offset_query(stream, low);
  high = low;
  return ok;
}

bool run_offset_range_query(Stream& stream, int& low, int& high) {
  return time_offset_query_range(stream, low, high);
}

}  // namespace

// Asks the daemon for its instance id over a fresh connection. The caller's string is written only
// at the very end, so after a false return it still holds what it held before.
bool Daemon::getInstanceID(std::string& instance_id) {
  if (dprintf_category_enabled(D_COMMAND)) {
    dprintf(D_COMMAND, "Daemon::getInstanceID() making connection to '%s'\n",
            addr_ ? addr_ : "NULL");
  }
  auto sock = std::make_unique<ReliSock>();
  describe();
  // Each failure is logged and kept as the handle's error with its cause.
  ErrorStack causes;
  // Common exit for the failures below: it logs, joins the step's own reason with whatever causes
  // were collected, sets the handle's error and returns false, so each caller can return its
  // result directly. The logged text must hold exactly one %s, which takes the address.
  const auto failed = [&](int code, const char* logged, const std::string& why) {
    const char* shown = addr_ ? addr_ : "NULL";
    dprintf(D_FULLDEBUG, logged, shown);
    std::string text =
        "Failed to get the instance ID of the daemon at '" + std::string(shown) + "': " + why;
    if (!causes.isEmpty()) text += ": " + causes.fullText();
    setError(code, text.c_str());
    return false;
  };
  if (!addr_) {
    // locate left its reason in the handle's error.
    dprintf(D_FULLDEBUG, "Daemon::getInstanceID() failed to connect to remote daemon at 'NULL'\n");
    // An error already present says more than this general text, so it is kept. The text is only
    // for a handle that has neither an address nor a reason.
    if (!error_) setError(CA_LOCATE_FAILED, "Failed to get the instance ID: no daemon address");
    return false;
  }
  if (!connectSocket(sock.get(), kInstanceTimeout, &causes, false, false)) {
    return failed(CA_CONNECT_FAILED,
                  "Daemon::getInstanceID() failed to connect to remote daemon at '%s'\n",
                  "cannot connect");
  }
  // The causes stack is the same one the connect used, so the text built by the failure helper can
  // quote the reason from either step.
  if (!startCommand(DC_QUERY_INSTANCE, sock.get(), kInstanceTimeout, &causes)) {
    return failed(CA_COMMUNICATION_ERROR,
                  "Daemon::getInstanceID() failed to send command to remote daemon at '%s'\n",
                  "the command DC_QUERY_INSTANCE failed");
  }
  // The request has no body, so ending an empty message is all that has to be sent.
  sock->encode();
  if (!sock->end_of_message()) {
    return failed(
        CA_COMMUNICATION_ERROR,
        "Daemon::getInstanceID() failed to send end of message to remote daemon at '%s'\n",
        "cannot send the end of the request");
  }
  sock->decode();
  char bytes[kInstanceIdLength];
  // Only the whole id counts: a short answer is a failure, never an id.
  const int got = sock->get_bytes(bytes, kInstanceIdLength);
  // The text depends on how much came: with 7 bytes it says that the reply holds 7 of the 16, and
  // with 0 or a negative result it says that no reply of 16 bytes came.
  if (got != kInstanceIdLength) {
    note_timed_out_wait(nullptr, *sock, "the instance id");
    return failed(CA_INVALID_REPLY,
                  "Daemon::getInstanceID() failed to read instance ID from remote daemon at '%s'\n",
                  got > 0 ? "the reply holds " + std::to_string(got) + " of the 16 bytes of an ID"
                          : std::string("no reply of 16 bytes came"));
  }
  // The end of the message is checked before the id is handed out, so a reply of another shape is
  // refused even when its first 16 bytes were read.
  if (!sock->end_of_message()) {
    return failed(
        CA_INVALID_REPLY,
        "Daemon::getInstanceID() failed to read end of message from remote daemon at '%s'\n",
        "the reply does not end after the 16 bytes of its ID");
  }
  // The length is given explicitly because the id is raw bytes: it has no terminator and may
  // contain zero bytes.
  instance_id.assign(bytes, kInstanceIdLength);
  return true;
}

// Carries out either clock query on a connection of its own. The outputs are 0 from the start and
// are set back to 0 after a failed query, so false always comes with 0 and 0. Callers must go by
// the return value, because 0 is also a valid offset.
static bool query_clock_offset(Daemon& daemon, const ClockQuery& query, int& low, int& high) {
  low = 0;
  high = 0;
  const char* addr = daemon.address();
  if (dprintf_category_enabled(D_COMMAND)) {
    dprintf(D_COMMAND, "Daemon::%s(%s,...) making connection to %s\n", query.name,
            command_name_or_number(DC_TIME_OFFSET), addr ? addr : "NULL");
  }
  auto sock = std::make_unique<ReliSock>();
  // The missing address is tested first, because connectSocket uses the handle's address without
  // checking it.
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
  // The query may have stored something before it failed, which is why both outputs are cleared
  // again below.
  if (query.run(*sock, low, high)) return true;
  note_timed_out_wait(nullptr, *sock, "the clock offset");
  low = 0;
  high = 0;
  return false;
}

// The single offset arrives in the low output. The high one holds the same number and is dropped.
bool Daemon::getTimeOffset(int& offset) {
  int unused = 0;
  return query_clock_offset(*this, {"getTimeOffset", run_offset_query}, offset, unused);
}

bool Daemon::getTimeOffsetRange(int& min_offset, int& max_offset) {
  return query_clock_offset(*this, {"getTimeOffsetRange", run_offset_range_query}, min_offset,
                            max_offset);
}

}  // namespace quarlo
