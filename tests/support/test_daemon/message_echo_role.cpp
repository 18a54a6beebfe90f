#include "tests/support/test_daemon/message_echo_role.h"

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_io/records/record_stream.h"
#include "quarlo_io/stream/stream.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "tests/support/test_daemon/half_message.h"
#include "tests/support/test_daemon/test_daemon_commands.h"

namespace quarlo_test {

namespace {

struct MessageEcho : quarlo::Service {
  int accepted = 0;

  int echo(int, quarlo::Stream* stream) {
    quarlo::dprintf(quarlo::D_ALWAYS, "test daemon: message echo %d\n", ++accepted);
    jovalin::Jovalin first, second;
    stream->decode();
    if (!quarlo::getJovalin(*stream, first) || !quarlo::getJovalin(*stream, second) ||
        !stream->end_of_message()) {
      return 0;
    }
    // Returning without an answer closes the connection: the peer hangs up.
    if (quarlo::config_bool("TESTD_MSG_ECHO_HANGUP", false)) return 0;
    if (quarlo::config_bool("TESTD_MSG_ECHO_HALF_REPLY", false)) return sendHalfReply(stream);
    const int wait_ms = quarlo::config_int("TESTD_MSG_ECHO_WAIT_MS", 0, 0, 30000);
    if (wait_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    first.PutBool("Echoed", true);
    second.PutBool("Echoed", true);
    stream->encode();
    return quarlo::emitJovalin(*stream, first) && quarlo::emitJovalin(*stream, second) &&
                   stream->end_of_message()
               ? 1
               : 0;
  }

  // The start of a reply and nothing more: the connection is held open,
  // and never read, until the process ends.
  int sendHalfReply(quarlo::Stream* stream) {
    if (!send_half_message(stream)) return 0;
    quarlo::dprintf(quarlo::D_ALWAYS, "test daemon: half a reply sent\n");
    held.emplace_back(stream);
    return quarlo::DaemonCoreInterface::STREAM_KEPT;
  }

  std::vector<std::unique_ptr<quarlo::Stream>> held;
};

// A daemon receives messages with a payload wait, as the daemon core's own
// message commands do: a command whose body has not come yet is parked
// instead of blocking the loop. A sender whose loop is inside the client
// end of another connection's handshake waits for this daemon's answer
// there, and would write the body this daemon waits for only after it.
constexpr int kPayloadWaitSeconds = 300;

}  // namespace

void register_message_echo_role(quarlo::DaemonCore& core) {
  // Lives as long as the process, beyond the core that holds its
  // registration. A heap object whose only other holder were a pointer
  // nothing reads would count as leaked once the core is gone at exit: the
  // optimiser may drop a store that is never read.
  static MessageEcho echo_role;
  core.Register_ServiceCommandHandler(
      TESTD_MSG_ECHO, "TESTD_MSG_ECHO", static_cast<quarlo::CommandHandlercpp>(&MessageEcho::echo),
      "MessageEcho::echo", &echo_role, quarlo::ALLOW, 0, false, kPayloadWaitSeconds);
}

}  // namespace quarlo_test
