/*
 * Answers each broker registration with records chosen by one configured script name, so that the
 * registering side can be tried on replies that are incomplete or cut short. The start function
 * reads the script once and registers the command handler only when it is set. The handler then
 * reads the registration, sends the scripted records in order and takes ownership of the stream,
 * which stays open after the handler returns.
 */
#include "tests/support/test_daemon/broker_script_role.h"

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_io/records/record_stream.h"
#include "quarlo_io/sockets/sock.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "rlb/protocol/rlb_records.h"
#include "tests/support/test_daemon/half_message.h"
#include "tests/support/test_daemon/test_daemon_commands.h"

namespace quarlo_test {

namespace {

std::string broker_script;
int scripted_registrations = 0;
// The registration connections stay open until the daemon leaves.
std::vector<std::unique_ptr<quarlo::Stream>> kept_connections;

// Switches the stream to sending first, because the handler has just used it for reading. Each
// record ends its own message, so the peer reads them one at a time.
bool send_scripted(quarlo::Stream& stream, const jovalin::Jovalin& record) {
  stream.encode();
  return quarlo::emitJovalin(stream, record) == 1 && stream.end_of_message();
}

int scripted_registration(int, quarlo::Stream* stream) {
  jovalin::Jovalin registration;
  stream->decode();
  // A registration that can't be read whole gets no reply, isn't counted and isn't kept.
  if (!quarlo::getJovalin(*stream, registration) || !stream->end_of_message()) return 0;
  quarlo::dprintf(quarlo::D_ALWAYS, "test daemon: scripted broker %d\n", ++scripted_registrations);
  jovalin::Jovalin reply;
  if (broker_script == "half_record") {
    // A good reply, then the start of a record that never ends.
    quarlo::build_rlb_registration_reply(reply, "<127.0.0.1:9>#1", 5);
    if (send_scripted(*stream, reply) && send_half_message(stream)) {
      quarlo::dprintf(quarlo::D_ALWAYS, "test daemon: half a record sent\n");
    }
  } else if (broker_script == "no_rlbid") {
    reply.InsertInt("Command", quarlo::RLB_REGISTER);
    reply.InsertString("ClaimId", "5");
    send_scripted(*stream, reply);
  } else {
    // Any script name other than the two above lands here, not just "bad_request".
    quarlo::build_rlb_registration_reply(reply, "<127.0.0.1:9>#1", 5);
    jovalin::Jovalin no_address;
    no_address.InsertInt("Command", quarlo::RLB_REQUEST);
    no_address.InsertString("ClaimId", "abc");
    no_address.InsertString("RequestID", "1");
    jovalin::Jovalin no_request_id;
    no_request_id.InsertInt("Command", quarlo::RLB_REQUEST);
    no_request_id.InsertString("ClaimId", "abc");
    no_request_id.InsertString("MyAddress", "<127.0.0.1:9>");
    jovalin::Jovalin heartbeat;
    quarlo::build_rlb_heartbeat(heartbeat);
    // The chain stops at the first failed send, yet the connection is still kept below.
    send_scripted(*stream, reply) && send_scripted(*stream, no_address) &&
        send_scripted(*stream, no_request_id) && send_scripted(*stream, heartbeat);
  }
  if (auto* sock = dynamic_cast<quarlo::Sock*>(stream)) sock->set_due_time(0);
  // The vector now owns the stream, so the return value must be STREAM_KEPT, or it would have two
  // owners.
  kept_connections.emplace_back(stream);
  return quarlo::DaemonCoreInterface::STREAM_KEPT;
}

}  // namespace

void start_broker_script_role(quarlo::DaemonCore& core) {
  if (!quarlo::config_string_into("TESTD_RLB_SCRIPT", broker_script) || broker_script.empty()) {
    return;
  }
  // Registered after the vector was constructed, so it runs before the vector's own destructor.
  std::atexit(+[] { kept_connections.clear(); });
  core.Register_CommandHandler(quarlo::RLB_REGISTER, "RLB_REGISTER", &scripted_registration,
                               "scripted_registration", quarlo::DAEMON, quarlo::D_COMMAND, false,
                               kBodyWaitSeconds);
}

}  // namespace quarlo_test
