// DCCollector::requestScheddToken: a token for a scheduler, asked of the
// collector on a connection of its own.
#include <memory>
#include <string>
#include <vector>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_client/collectors/dc_collector.h"
#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_daemon_client/handle/token_replies.h"
#include "quarlo_io/records/record_stream.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/errors/error_stack.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

namespace {

// Asks a collector for a token in one blocking exchange: a request record is built, a fresh TCP
// socket is connected, the command is started, the record is sent and one reply record is read and
// interpreted. The steps depend on each other in that order, and the first that fails ends the
// call with false. Failures go to the caller's error stack when there is one, and those of the
// exchange also to the debug log. The handle's persistent update socket and its queue are not
// used.
constexpr int kScheddTokenConnectTimeout = 5;
constexpr int kScheddTokenCommandTimeout = 20;

// Accepts a null errstack. The format must hold exactly one %s, because the address is the only
// argument passed on.
void push(ErrorStack* errstack, const char* subsystem, int code, const char* format,
          const char* address) {
  if (errstack) errstack->pushEntryf(subsystem, code, format, address);
}

}  // namespace

bool DCCollector::requestScheddToken(const std::string& schedd_name,
                                     const std::vector<std::string>& bounds, int lifetime,
                                     std::string& token, ErrorStack* errstack) {
  jovalin::Jovalin request;
  if (!bounds.empty()) {
    std::string joined;
    // The comma depends on text already being there: "READ" and "WRITE" give "READ,WRITE", and a
    // single bound gets no comma.
    for (const std::string& bound : bounds) joined += (joined.empty() ? "" : ",") + bound;
    if (!request.InsertString("LimitAuthorization", joined)) {
      if (errstack) errstack->pushEntry("DCCollector", 1, "Failed to insert authorization bound.");
      return false;
    }
  }
  // The insert runs inside the condition: a lifetime of 0 is sent, while -1 skips both the insert
  // and the failure branch.
  if (lifetime >= 0 && !request.InsertInt("TokenLifetime", lifetime)) {
    if (errstack) errstack->pushEntry("DCCollector", 1, "Failed to insert lifetime.");
    return false;
  }
  if (!request.InsertString("Name", schedd_name)) {
    if (errstack) errstack->pushEntry("DCCollector", 1, "Failed to insert schedd name.");
    return false;
  }

  auto sock = std::make_unique<ReliSock>();
  const char* addr = address();
  // Messages print this instead of addr, so a null address never reaches a %s.
  const char* shown = addr ? addr : "(unknown)";
  // The address is tested first, so no connection is tried without one.
  if (!addr || !connectSocket(sock.get(), kScheddTokenConnectTimeout, errstack, false, false)) {
    push(errstack, "DCCollector", 2, "Failed to connect to remote daemon at '%s'", shown);
    dprintf(D_FULLDEBUG,
            "DCCollector::requestScheddToken() failed to connect to remote daemon at '%s'\n",
            shown);
    return false;
  }
  if (!startCommand(IMPERSONATION_TOKEN_REQUEST, sock.get(), kScheddTokenCommandTimeout, errstack,
                    nullptr, false, nullptr)) {
    push(errstack, "DAEMON", 1,
         "failed to start command for token request with remote collector at '%s'.", shown);
    dprintf(D_FULLDEBUG,
            "DCCollector::requestScheddToken() failed to start command for token request with "
            "remote collector at '%s'.\n",
            shown);
    return false;
  }
  sock->encode();
  // The request counts as sent only once its end of message has gone out too; only then does the
  // socket turn to reading.
  if (!emitJovalin(*sock, request) || !sock->end_of_message()) {
    push(errstack, "DAEMON", 1, "Failed to send request to remote collector at '%s'", shown);
    dprintf(D_FULLDEBUG,
            "DCCollector::requestScheddToken() failed to send request to remote collector at "
            "'%s'\n",
            shown);
    return false;
  }
  sock->decode();
  jovalin::Jovalin reply;
  // A record that arrives without its end of message is a failed receive, and token is still
  // untouched at this point.
  if (!getJovalin(*sock, reply) || !sock->end_of_message()) {
    push(errstack, "DAEMON", 1, "Failed to receive response from remote collector at '%s'", shown);
    dprintf(D_FULLDEBUG,
            "DCCollector::requestScheddToken() failed to receive response from remote daemon at "
            "'%s'\n",
            shown);
    return false;
  }
  switch (interpret_token_reply(reply, token, errstack)) {
    case TokenReplyKind::kToken: return true;
    case TokenReplyKind::kError: return false;
    // One exchange is all this method makes, and it can't hand a request id back, so these replies
    // share the malformed one's error report below.
    case TokenReplyKind::kRequestId:
    case TokenReplyKind::kPending:
    case TokenReplyKind::kMalformed: break;
  }
  push(errstack, "DAEMON", 1,
       "BUG! DCCollector::requestScheddToken() received a malformed ad, containing no "
       "resulting token and no error message, from remote collector at '%s'",
       shown);
  dprintf(D_FULLDEBUG,
          "BUG!  DCCollector::requestScheddToken() received a malformed ad, containing no "
          "resulting token and no error message, from remote daemon at '%s'\n",
          shown);
  return false;
}

}  // namespace quarlo
