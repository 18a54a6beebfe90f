/*
 * Stands in for a claim agent and, when told to, answers some of the daemon's own commands badly,
 * so that a client's handling of odd replies can be tested. The start function reads the settings
 * once and puts handlers on the daemon core; from then on the loop calls them with the command
 * number and the stream. Every handler first reads the request to its end of message, then turns
 * the stream to encode and writes its answer. The handlers share no variables: what they answer
 * comes from the request or from settings read at the time of the call.
 */
#include "tests/support/test_daemon/claim_agent_role.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_io/records/record_stream.h"
#include "quarlo_io/stream/stream.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "tests/support/test_daemon/test_daemon_commands.h"

namespace quarlo_test {

namespace {

// As an array, its sizeof counts the closing NUL, so the prefix length is sizeof - 1, here 6.
constexpr const char kReplyPrefix[] = "Reply_";

int answer_claim_agent(int command, quarlo::Stream* stream) {
  jovalin::Jovalin request;
  stream->decode();
  if (!quarlo::getJovalin(*stream, request) || !stream->end_of_message()) return 0;
  jovalin::Jovalin reply;
  for (const auto& [name, expr] : request) {
    // A request with Reply_State = "Claimed" gives State = "Claimed" in the reply; attributes
    // without the prefix are passed over.
    if (name.compare(0, sizeof kReplyPrefix - 1, kReplyPrefix) != 0) continue;
    // The request keeps its own tree, so the reply gets a clone.
    reply.InsertExpr(name.substr(sizeof kReplyPrefix - 1), expr->Clone());
  }
  reply.InsertInt("Command", command);
  std::string text;
  if (request.ComputeAttrString("MyType", text)) reply.InsertString("RequestMyType", text);
  if (request.ComputeAttrString("TargetType", text)) reply.InsertString("RequestTargetType", text);
  stream->encode();
  return quarlo::emitJovalin(*stream, reply) && stream->end_of_message() ? 1 : 0;
}

int answer_short_instance(int, quarlo::Stream* stream) {
  stream->decode();
  if (!stream->end_of_message()) return 0;
  // 8 bytes when the setting gives no number; the range 0 to 64 allows an empty answer as well as
  // one that is too long.
  const std::string bytes(static_cast<size_t>(quarlo::config_int("TESTD_INSTANCE_BYTES", 8, 0, 64)),
                          'i');
  stream->encode();
  stream->emit_bytes(bytes.data(), static_cast<int>(bytes.size()));
  stream->end_of_message();
  return 1;
}

int answer_token_fault(int, quarlo::Stream* stream) {
  jovalin::Jovalin request;
  stream->decode();
  if (!quarlo::getJovalin(*stream, request) || !stream->end_of_message()) return 0;
  std::string fault;
  quarlo::config_string_into("TESTD_TOKEN_FAULT", fault);
  // The request has been read whole by now, so the client sees the daemon vanish while it waits
  // for the answer, not while it sends.
  if (fault == "die") kill(getpid(), SIGKILL);
  stream->encode();
  if (fault == "huge") {
    // A list whose every record is 60 MB, each in a message of its own
    // (within the reader's 64 MiB bound on one message).
    jovalin::Jovalin listed;
    // One record is built and sent twelve times, 720 MB in all, so memory here holds the big
    // string once rather than twelve times.
    listed.InsertString("RequestId", std::string(60 * 1000 * 1000, 'r'));
    for (int i = 0; i < 12; ++i) {
      if (!quarlo::emitJovalin(*stream, listed) || !stream->end_of_message()) return 0;
    }
    return 1;
  }
  if (fault == "trickle") {
    // A small record every TESTD_TOKEN_TRICKLE_MS, each just within a
    // reader's wait, for longer than any call may last.
    const int pause_ms = quarlo::config_int("TESTD_TOKEN_TRICKLE_MS", 15000, 1, 600000);
    jovalin::Jovalin listed;
    listed.InsertString("RequestId", "0000001");
    for (int i = 0; i < 2000; ++i) {
      if (!quarlo::emitJovalin(*stream, listed) || !stream->end_of_message()) return 0;
      // The sleep is inside the handler, which returns only after the last record or a failed
      // send: 2000 pauses of 15000 ms are 30000 seconds, over eight hours.
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
    return 1;
  }
  if (fault == "endless") {
    // A list that never ends: more records than a daemon keeps requests.
    jovalin::Jovalin listed;
    listed.InsertString("RequestId", "0000001");
    for (int i = 0; i < 2000; ++i) {
      if (!quarlo::emitJovalin(*stream, listed) || !stream->end_of_message()) return 0;
    }
    return 1;
  }
  if (fault == "empty") {
    // Success in form, with nothing in it.
    jovalin::Jovalin reply;
    reply.InsertString("Token", "");
    return quarlo::emitJovalin(*stream, reply) && stream->end_of_message() ? 1 : 0;
  }
  // Reached for "garbage" and for any value not matched above. The NUL at the end is sent too, as
  // sizeof counts it.
  static const char garbage[] = "\xff\xfe not a record \x01\x02";
  stream->emit_bytes(garbage, sizeof garbage);
  stream->end_of_message();
  return 1;
}

}  // namespace

void start_claim_agent_role(quarlo::DaemonCore& core) {
  if (quarlo::config_bool("TESTD_CLAIM_AGENT", false)) {
    core.Register_CommandHandler(quarlo::CA_CMD, "CA_CMD", answer_claim_agent, "answer_claim_agent",
                                 quarlo::ALLOW, 0, false, kBodyWaitSeconds);
    core.Register_CommandHandler(quarlo::CA_AUTH_CMD, "CA_AUTH_CMD", answer_claim_agent,
                                 "answer_claim_agent", quarlo::ALLOW, 0, true, kBodyWaitSeconds);
  }
  if (quarlo::config_is_defined("TESTD_INSTANCE_BYTES")) {
    // The daemon has a handler of its own for this command, which must go before the number can be
    // given to another.
    core.Unregister_CommandHandler(quarlo::DC_QUERY_INSTANCE);
    core.Register_CommandHandler(quarlo::DC_QUERY_INSTANCE, "DC_QUERY_INSTANCE",
                                 answer_short_instance, "answer_short_instance", quarlo::ALLOW);
  }
  std::string fault;
  if (quarlo::config_string_into("TESTD_TOKEN_FAULT", fault)) {
    // Walks the numbers from the first token command to the last, both included, so it relies on
    // the token commands being numbered without foreign commands between them.
    for (int command = quarlo::DC_GET_SESSION_TOKEN; command <= quarlo::DC_EXCHANGE_SCITOKEN;
         ++command) {
      core.Unregister_CommandHandler(command);
      core.Register_CommandHandler(command, "token fault", answer_token_fault, "answer_token_fault",
                                   quarlo::ALLOW, 0, false, kBodyWaitSeconds);
    }
  }
}

}  // namespace quarlo_test
