// The token commands of the handle: each builds its request record, opens a
// connection of its own, starts its command, sends the record and reads
// the reply. Each step's failure has its own texts: the one pushed onto the
// caller's error stack as ("DAEMON", 1, ...) and the one logged at
// D_FULLDEBUG, each with the daemon's address (or the step's fallback).
#include <cstdio>
#include <memory>
#include <string>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_daemon_client/handle/daemon.h"
#include "quarlo_daemon_client/handle/timed_out_waits.h"
#include "quarlo_daemon_client/handle/token_replies.h"
#include "quarlo_io/records/record_stream.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/addresses/quarlo_netaddr.h"
#include "quarlo_utils/errors/error_stack.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"

namespace quarlo {

namespace {

// The connect limit goes to connectSocket and the command limit to startCommand, so a slow connect
// does not use up the time given to the command.
constexpr int kTokenConnectTimeout = 5;
constexpr int kTokenCommandTimeout = 20;
// A daemon keeps at most this many pending token requests: a longer list is
// a peer that does not stop.
constexpr size_t kMostListedTokenRequests = 1000;
// The bytes of messages a list keeps records from: a thousand requests of a
// few kilobytes each. The records kept take at most about ten times this.
constexpr int64_t kTokenListByteBudget = 4 * 1024 * 1024;

// One failure of the exchange: the pushed text and the logged line (either
// may be absent), with %s the address or the fallback.
struct ExchangeFailure {
  // Both texts are printf formats run with a single string argument, so each may hold one %s and a
  // literal percent sign must be doubled. A null text skips that half of the report.
  const char* pushed;
  const char* logged;
  // Stands in for the address when the daemon has none, so the %s is never fed a null pointer.
  const char* fallback = "(unknown)";
};

// The failures of one operation's exchange, step by step. A step without
// texts of its own (the end of the request) takes the previous step's.
struct TokenExchange {
  // Used in the D_COMMAND line of run_token_exchange. The failure texts spell out the method name
  // themselves, so a rename has to touch both.
  const char* name;  // "startTokenRequest"
  int command;
  // The tables below fill these members by position, in the order the steps run. A member added or
  // moved here shifts the texts of every table.
  ExchangeFailure connect;
  ExchangeFailure start;
  ExchangeFailure send;
  ExchangeFailure send_end;
  ExchangeFailure receive;
  ExchangeFailure receive_end;
  // Turns encryption on for the request and the reply once the command has started. Left out of an
  // initializer it stays false, and open_token_exchange then leaves the socket as startCommand set
  // it up.
  bool encrypt = false;
};

// Shared by the tables below, so a change of wording here changes what several operations push.
constexpr const char* kConnectPushed = "Failed to connect to remote daemon at '%s'";
constexpr const char* kSendPushed = "Failed to send Jovalin to remote daemon at '%s'";

// The closing true is the encrypt flag. The send and send_end entries are alike, so a caller
// cannot tell from the text whether the record or the end of its message failed.
const TokenExchange kStartExchange = {
    "startTokenRequest",
    DC_START_TOKEN_REQUEST,
    {kConnectPushed, "Daemon::startTokenRequest() failed to connect to remote daemon at '%s'\n"},
    {"failed to start command for token request with remote daemon at '%s'.",
     "Daemon::startTokenRequest() failed to start command for token request with remote daemon "
     "at '%s'.\n"},
    {kSendPushed, "Daemon::startTokenRequest() failed to send Jovalin to remote daemon at '%s'\n",
     "unknown"},
    {kSendPushed, "Daemon::startTokenRequest() failed to send Jovalin to remote daemon at '%s'\n",
     "unknown"},
    {"Failed to receive response from remote daemon at '%s'",
     "Daemon::startTokenRequest() failed to receive response from remote daemon at '%s'\n"},
    {"Failed to read end-of-message from remote daemon at '%s'",
     "Daemon::startTokenRequest() failed to read end of message from remote daemon at '%s'\n"},
    true};

// The fallbacks differ by step: an entry that names none takes "(unknown)", the others show
// "NULL".
const TokenExchange kFinishExchange = {
    "finishTokenRequest",
    DC_FINISH_TOKEN_REQUEST,
    {kConnectPushed, "Daemon::finishTokenRequest() failed to connect to remote daemon at '%s'\n",
     "NULL"},
    {"failed to start command for token request with remote daemon at '%s'.",
     "Daemon::finishTokenRequest() failed to start command for token request with remote daemon "
     "at '%s'.\n",
     "NULL"},
    {kSendPushed, "Daemon::finishTokenRequest() Failed to send Jovalin to remote daemon at '%s'\n",
     "NULL"},
    {kSendPushed, "Daemon::finishTokenRequest() Failed to send Jovalin to remote daemon at '%s'\n",
     "NULL"},
    {"Failed to receive response from remote daemon at '%s'",
     "Daemon::finishTokenRequest() failed to receive response from remote daemon at '%s'\n"},
    {"Failed to read end-of-message from remote daemon at '%s'\n",
     "Daemon::finishTokenRequest() failed to read end of message from remote daemon at '%s'\n"}};

// The list reads its replies in a loop of its own (listTokenRequest).
const TokenExchange kListExchange = {
    "listTokenRequest",
    DC_LIST_TOKEN_REQUEST,
    {kConnectPushed, "Daemon::listTokenRequest() failed to connect to remote daemon at '%s'\n",
     "NULL"},
    {"Failed to start command for listing token requests with remote daemon at '%s'.",
     "Daemon::listTokenRequest() failed to start command for listing token requests with remote "
     "daemon at '%s'.\n",
     "NULL"},
    {kSendPushed, "Daemon::listTokenRequest() Failed to send Jovalin to remote daemon at '%s'\n"},
    {kSendPushed, "Daemon::listTokenRequest() Failed to send Jovalin to remote daemon at '%s'\n"},
    {nullptr, nullptr},
    {nullptr, nullptr}};

const TokenExchange kApproveExchange = {
    "approveTokenRequest",
    DC_APPROVE_TOKEN_REQUEST,
    {kConnectPushed, "Daemon::approveTokenRequest() failed to connect to remote daemon at '%s'\n"},
    {"command for approving token requests with remote daemon at '%s'.",
     "Daemon::approveTokenRequest() failed to start command for approving token requests with "
     "remote daemon at '%s'.\n",
     "NULL"},
    {kSendPushed,
     "Daemon::approveTokenRequest() Failed to send Jovalin to remote daemon at '%s'\n"},
    {kSendPushed,
     "Daemon::approveTokenRequest() Failed to send Jovalin to remote daemon at '%s'\n"},
    {"Failed to receive response from remote daemon at '%s'\n",
     "Daemon::approveTokenRequest() failed to receive response from remote daemon at '%s'\n"},
    {"Failed to read end-of-message from remote daemon at '%s'",
     "Daemon::approveTokenRequest() failed to read end of message from remote daemon at '%s'\n"}};

// A failed start is only logged by this table and a failed send is only pushed. What the caller
// finds on the stack after a failed start is therefore whatever startCommand put there itself.
const TokenExchange kAutoApproveExchange = {
    "autoApproveTokenRequest",
    DC_AUTO_APPROVE_TOKEN_REQUEST,
    {kConnectPushed,
     "Daemon::autoApproveTokenRequest() failed to connect to remote daemon at '%s'\n", "NULL"},
    {nullptr,
     "Daemon::autoApproveTokenRequest() failed to start command for auto-approving token requests "
     "with remote daemon at '%s'.\n"},
    {kSendPushed, nullptr},
    {kSendPushed, nullptr},
    {"Failed to receive response from remote daemon at '%s'\n",
     "Daemon::autoApproveTokenRequest() failed to receive response from remote daemon at '%s'\n"},
    {"Failed to read end-of-message from remote daemon at '%s'\n",
     "Daemon::autoApproveTokenRequest() failed to read end of message from remote daemon at "
     "'%s'\n"}};

// The start step and both ends of message have no pushed text. Those failures still make the call
// return false, so a caller must go by the result and not by a new entry on the stack.
const TokenExchange kSessionTokenExchange = {
    "getSessionToken",
    DC_GET_SESSION_TOKEN,
    {kConnectPushed, "Daemon::getSessionToken() failed to connect to remote daemon at '%s'\n",
     "NULL"},
    {nullptr,
     "Daemon::getSessionToken() failed to start command for token request with remote daemon at "
     "'%s'.\n"},
    {kSendPushed, "Daemon::getSessionToken() Failed to send Jovalin to remote daemon at '%s'\n"},
    {nullptr, "Daemon::getSessionToken() failed to send end of message to remote daemon at '%s'\n"},
    {"Failed to receive response from remote daemon at '%s'\n",
     "Daemon::getSessionToken() failed to receive response from remote daemon at '%s'\n"},
    {nullptr,
     "Daemon::getSessionToken() failed to read end of message from remote daemon at '%s'\n"}};

// Here the end of the request has texts of its own, so a failure to write the record and a failure
// to end the message can be told apart.
const TokenExchange kSciTokenExchange = {
    "exchangeSciToken",
    DC_EXCHANGE_SCITOKEN,
    {kConnectPushed, "Daemon::exchangeSciToken() failed to connect to remote daemon at '%s'\n",
     "NULL"},
    {"Failed to start command for SciToken exchange with remote daemon at '%s'.\n",
     "Daemon::exchangeSciToken() failed to start command for SciToken exchange with remote daemon "
     "at '%s'.\n"},
    {kSendPushed, "Daemon::exchangeSciToken() Failed to send Jovalin to remote daemon at '%s'\n"},
    {"Failed to send end of message to remote daemon at '%s'",
     "Daemon::exchangeSciToken() failed to send end of message to remote daemon at '%s'\n"},
    {"Failed to receive response from remote daemon at '%s'\n",
     "Daemon::exchangeSciToken() failed to receive response from remote daemon at '%s'\n"},
    {"Failed to read end of message to remote daemon at '%s'",
     "Daemon::exchangeSciToken() failed to read end of message from remote daemon at '%s'\n"}};

// Pushes ("DAEMON", code, text) when there is a stack.
void push_daemon_error(ErrorStack* errstack, int code, const std::string& text) {
  // A null stack is allowed, and callers that want only the true or false result may pass one. The
  // text is handed over as it stands, not as a format.
  if (errstack) errstack->pushEntry("DAEMON", code, text.c_str());
}

std::string with_address(const char* format, const char* address) {
  // snprintf cuts the result at 1023 characters and always ends it, so a very long address
  // shortens the message and does not overrun the buffer. The address is an argument, never the
  // format, so percent signs in it print as they are.
  char buffer[1024];
  std::snprintf(buffer, sizeof buffer, format, address);
  return buffer;
}

// A failure of a step: its texts, false.
bool exchange_failed(const ExchangeFailure& failure, const char* addr, ErrorStack* errstack) {
  const char* shown = addr ? addr : failure.fallback;
  if (failure.pushed) push_daemon_error(errstack, 1, with_address(failure.pushed, shown));
  // The finished line goes through "%s" because it now contains the address, and a percent sign in
  // that must not be read as a conversion by dprintf.
  if (failure.logged) dprintf(D_FULLDEBUG, "%s", with_address(failure.logged, shown).c_str());
  // The constant false lets a caller report and leave in one return statement.
  return false;
}

// A failure while the request is built: pushed as it is, logged with a
// line end after prefix.
bool request_failed(const char* text, ErrorStack* errstack, const char* prefix = "") {
  // The prefix goes to the log alone. The stack entry keeps the bare text, since the caller
  // already knows which method it called.
  push_daemon_error(errstack, 1, text);
  dprintf(D_FULLDEBUG, "%s%s\n", prefix, text);
  return false;
}

// The authorization list and lifetime of a token request; false when they
// cannot be set.
bool insert_token_limits(jovalin::Jovalin& request, const std::vector<std::string>& authz,
                         int lifetime) {
  // Starts as true because having nothing to set is no failure: an empty list and a lifetime of 0
  // leave the record untouched and still succeed.
  bool inserted = true;
  if (!authz.empty()) {
    std::string joined;
    // Joins with commas and no spaces, so READ and WRITE become "READ,WRITE". The comma depends on
    // the text gathered so far, which keeps one from leading the list.
    for (const std::string& name : authz) joined += (joined.empty() ? "" : ",") + name;
    inserted = request.InsertString("LimitAuthorization", joined);
  }
  // A lifetime of zero or less is left out of the record instead of being sent. The insert stands
  // before "&& inserted" so that it is tried even after the list failed, while the earlier failure
  // still decides the result.
  if (lifetime > 0) inserted = request.InsertInt("TokenLifetime", lifetime) && inserted;
  return inserted;
}

}  // namespace

// ---- the exchange ----------------------------------------------------------------------------

// Connects, starts the command, sends the request and turns to reading;
// null after a failure (its texts given).
static std::unique_ptr<ReliSock> open_token_exchange(Daemon& daemon, const char*& addr,
                                                     const TokenExchange& exchange,
                                                     const jovalin::Jovalin& request,
                                                     ErrorStack* errstack) {
  // The socket is owned here until the last return, so each early return of null also destroys it.
  auto sock = std::make_unique<ReliSock>();
  daemon.describe();
  // Stored through the caller's reference before a step can fail, because the caller needs the
  // address for its own messages about the reply. It is read after describe(), not before.
  addr = daemon.address();
  // The null test comes first, so connectSocket is not tried without an address. Past this step
  // addr is not null.
  if (!addr || !daemon.connectSocket(sock.get(), kTokenConnectTimeout, errstack, false, false)) {
    exchange_failed(exchange.connect, addr, errstack);
    return nullptr;
  }
  // startCommand gets the caller's stack as well. This step's own text is pushed after it returns,
  // and so lands after anything added there.
  if (!daemon.startCommand(exchange.command, sock.get(), kTokenCommandTimeout, errstack, nullptr,
                           false, nullptr)) {
    exchange_failed(exchange.start, addr, errstack);
    return nullptr;
  }
  // This has to stand between the start of the command and the first byte of the request. Any
  // later, and the record with the client ID would already have been written under the old
  // setting.
  if (exchange.encrypt) sock->set_encrypting(true);
  // The socket works in one direction at a time: encode() for writing the request, decode()
  // further down for reading the reply.
  sock->encode();
  if (!emitJovalin(*sock, request)) {
    exchange_failed(exchange.send, addr, errstack);
    return nullptr;
  }
  // Ends the request as one message, which must happen before the socket is turned round to read
  // the reply.
  if (!sock->end_of_message()) {
    exchange_failed(exchange.send_end, addr, errstack);
    return nullptr;
  }
  // Done here so that both readers, run_token_exchange and listTokenRequest, get a socket they can
  // read from at once.
  sock->decode();
  return sock;
}

// The whole exchange with one reply record.
static bool run_token_exchange(Daemon& daemon, const TokenExchange& exchange,
                               const jovalin::Jovalin& request, jovalin::Jovalin& reply,
                               const char*& addr, ErrorStack* errstack) {
  // The check spares the address lookup when the category is off. The lookup runs before
  // open_token_exchange has called describe(), so it uses a pointer of its own and allows for
  // null.
  if (dprintf_category_enabled(D_COMMAND)) {
    const char* current = daemon.address();
    dprintf(D_COMMAND, "Daemon::%s() making connection to '%s'\n", exchange.name,
            current ? current : "NULL");
  }
  std::unique_ptr<ReliSock> sock = open_token_exchange(daemon, addr, exchange, request, errstack);
  // The failed step has already given its texts, so nothing is added here.
  if (!sock) return false;
  if (!getJovalin(*sock, reply)) {
    // Called while the socket still holds the state of the failed read, and before the general
    // text, so a note about a timeout would come first on the stack.
    note_timed_out_wait(errstack, *sock, "the token reply");
    return exchange_failed(exchange.receive, addr, errstack);
  }
  // The reply is already filled at this point, but a reply whose message does not end properly
  // counts as failed and the callers do not interpret it.
  if (!sock->end_of_message()) return exchange_failed(exchange.receive_end, addr, errstack);
  return true;
}

// ---- the operations ---------------------------------------------------------------------------

bool Daemon::startTokenRequest(const std::string& identity, const std::vector<std::string>& authz,
                               int lifetime, const std::string& client_id, std::string& token,
                               std::string& request_id, ErrorStack* errstack) {
  jovalin::Jovalin request;
  // All the checks and inserts come before the exchange, so a request that cannot be built never
  // opens a connection.
  if (!insert_token_limits(request, authz, lifetime)) {
    return request_failed("Failed to create token request Jovalin", errstack);
  }
  std::string domain;
  // The domain is looked up only when it will be appended. A full identity with an '@' works even
  // where UID_DOMAIN is not set.
  if (identity.empty() || identity.find('@') == std::string::npos) {
    if (!config_string_into("UID_DOMAIN", domain)) {
      return request_failed("No UID_DOMAIN set!", errstack);
    }
  }
  // With UID_DOMAIN "site", an empty identity becomes "quarlo@site", "worker" becomes
  // "worker@site", and "worker@other" is sent unchanged.
  if (identity.empty()) {
    if (!request.InsertString("User", "quarlo@" + domain)) {
      return request_failed("Failed to set the default username", errstack);
    }
  } else if (identity.find('@') == std::string::npos) {
    if (!request.InsertString("User", identity + "@" + domain)) {
      return request_failed("Unable to set requested id.", errstack);
    }
  } else if (!request.InsertString("User", identity)) {
    return request_failed("Unable to set requested identity.", errstack);
  }
  // An empty client ID is refused with the same text as a failed insert, and the insert is then
  // not tried.
  if (client_id.empty() || !request.InsertString("ClientId", client_id)) {
    return request_failed("Unable to set client ID.", errstack);
  }
  jovalin::Jovalin reply;
  const char* addr = nullptr;
  if (!run_token_exchange(*this, kStartExchange, request, reply, addr, errstack)) return false;
  // Both kToken and kRequestId count as success, so true alone does not tell the caller which of
  // the two it has. For kError nothing is added here, as the interpreter was given the stack.
  // There is no default, so a kind added later needs a case of its own or it ends in the malformed
  // text.
  switch (interpret_start_token_reply(reply, token, request_id, errstack)) {
    case TokenReplyKind::kError: return false;
    case TokenReplyKind::kToken:
    case TokenReplyKind::kRequestId: return true;
    case TokenReplyKind::kPending:
    case TokenReplyKind::kMalformed: break;
  }
  // Formatted once because the same text is both pushed and logged; request_failed adds the line
  // end for the log.
  const std::string text = with_address(
      "BUG!  Daemon::startTokenRequest() received a malformed ad, containing no resulting token "
      "and no error message, from remote daemon at '%s'",
      addr ? addr : "(unknown)");
  return request_failed(text.c_str(), errstack);
}

bool Daemon::finishTokenRequest(const std::string& client_id, const std::string& request_id,
                                std::string& token, ErrorStack* errstack) {
  jovalin::Jovalin request;
  // Both IDs are required, and the client ID is checked first. With both empty, the caller hears
  // only about the client ID.
  if (client_id.empty() || !request.InsertString("ClientId", client_id)) {
    return request_failed("Unable to set client ID.", errstack);
  }
  if (request_id.empty() || !request.InsertString("RequestId", request_id)) {
    return request_failed("Unable to set request ID.", errstack);
  }
  jovalin::Jovalin reply;
  const char* addr = nullptr;
  if (!run_token_exchange(*this, kFinishExchange, request, reply, addr, errstack)) return false;
  // An empty token: the request still awaits approval.
  const TokenReplyKind kind = interpret_finish_token_reply(reply, token, errstack);
  // Every kind but kMalformed leaves here, and only kError gives false. A request still pending
  // also returns true, so a caller that polls must look at the token and not just at the result.
  if (kind != TokenReplyKind::kMalformed) return kind != TokenReplyKind::kError;
  const char* shown = addr ? addr : "(unknown)";
  // Pushed and logged separately, not through request_failed, because the two texts are not the
  // same: the logged one has a comma after "ad" and a line end.
  push_daemon_error(errstack, 1,
                    with_address("BUG!  Daemon::finishTokenRequest() received a malformed ad "
                                 "containing no resulting token and no error message, from remote "
                                 "daemon at '%s'",
                                 shown));
  dprintf(D_FULLDEBUG,
          "BUG!  Daemon::finishTokenRequest() received a malformed ad, containing no resulting "
          "token and no error message, from remote daemon at '%s'\n",
          shown);
  return false;
}

bool Daemon::listTokenRequest(const std::string& request_id, std::vector<jovalin::Jovalin>& records,
                              ErrorStack* errstack) {
  // The list does not pass through run_token_exchange, so it writes this line itself.
  if (dprintf_category_enabled(D_COMMAND)) {
    dprintf(D_COMMAND, "Daemon::listTokenRequest() making connection to '%s'\n",
            addr_ ? addr_ : "NULL");
  }
  jovalin::Jovalin request;
  // Unlike the finish and approve commands, an empty ID is accepted here: the request then goes
  // out without a RequestId.
  if (!request_id.empty() && !request.InsertString("RequestId", request_id)) {
    return request_failed("Unable to set request ID.", errstack);
  }
  const char* addr = nullptr;
  std::unique_ptr<ReliSock> sock =
      open_token_exchange(*this, addr, kListExchange, request, errstack);
  if (!sock) return false;
  // The daemon ends the list with a record whose Owner is 0. The whole
  // list ends at the command's deadline, its messages within the list's
  // byte budget, its records at the daemon's own bound on their count.
  size_t listed = 0;
  // The counter belongs to the socket and may already include bytes read while the command was
  // started. Taking its value now keeps those out of the list's budget.
  const double list_began = sock->received_byte_count();
  for (;;) {
    jovalin::Jovalin record;
    // If the counter stood at 600 when the list began and is now 1,049,176, then 1,048,576 bytes
    // of list were read and the next message may take 3,145,728 of the 4,194,304.
    const auto read = static_cast<int64_t>(sock->received_byte_count() - list_began);
    // Set again before each record, because the bound applies to a single message while the budget
    // covers the list. Setting it once would let every record be as large as the whole budget.
    sock->bound_message_size(kTokenListByteBudget - read);
    // The record and the end of its message are one step: a record whose message does not end
    // properly is neither interpreted nor kept.
    if (!getJovalin(*sock, record) || !sock->end_of_message()) {
      const char* shown = addr ? addr : "NULL";
      note_timed_out_wait(errstack, *sock, "the token request list");
      // Only a message over the bound gets this extra entry. It goes before the general one and
      // counts the records accepted so far, so that a list that is too large can be told from a
      // broken connection.
      if (sock->last_read_too_long()) {
        // Built by joining strings, since with_address fills in one string and this text also
        // needs two numbers.
        push_daemon_error(errstack, 2,
                          "Remote daemon at '" + std::string(shown) + "' sent more than the " +
                              std::to_string(kTokenListByteBudget) +
                              " bytes a list of token requests keeps, after " +
                              std::to_string(listed) + " requests");
      }
      push_daemon_error(
          errstack, 2,
          with_address("Failed to receive response Jovalin from remote daemon at '%s'", shown));
      dprintf(D_FULLDEBUG,
              "Daemon::listTokenRequest() Failed to receive response Jovalin from remote daemon at "
              "'%s'\n",
              shown);
      return false;
    }
    // The end record is not counted and not stored. When it comes first, the call succeeds and
    // adds no records. An end that carries an error gives false even though records may have been
    // added already.
    switch (interpret_list_record(record, errstack)) {
      case ListRecordKind::kEnd: return true;
      case ListRecordKind::kEndError: return false;
      case ListRecordKind::kListed: break;
    }
    // Counted before the record is kept: the 1000th is stored, the 1001st makes the count exceed
    // the limit and fails the call. Exactly 1000 records followed by the end record succeed. The
    // texts below spell out 1000, so they must change together with the constant.
    if (++listed > kMostListedTokenRequests) {
      const char* shown = addr ? addr : "NULL";
      push_daemon_error(errstack, 2,
                        with_address("Remote daemon at '%s' listed more token requests than a "
                                     "daemon keeps (1000)",
                                     shown));
      dprintf(D_FULLDEBUG,
              "Daemon::listTokenRequest() Remote daemon at '%s' listed more token requests than "
              "a daemon keeps (1000)\n",
              shown);
      return false;
    }
    // Appends to the caller's vector, which is not cleared at the start or on failure. After false
    // it can hold the first part of a list, so the caller must go by the result before using it.
    records.push_back(record);
  }
}

// The answer of approve and auto-approve: ErrorCode 0, or the remote error.
static bool approval_reply_ok(const jovalin::Jovalin& reply, const char* missing_pushed,
                              const char* missing_logged, const char* addr, ErrorStack* errstack) {
  // The first two kinds settle the answer without further text here. Only a reply with no result
  // goes on to the caller's two formats, each of which takes the address as its one %s.
  switch (interpret_approval_reply(reply, errstack)) {
    case ApprovalReplyKind::kApproved: return true;
    case ApprovalReplyKind::kError: return false;
    case ApprovalReplyKind::kNoResult: break;
  }
  const char* shown = addr ? addr : "(unknown)";
  push_daemon_error(errstack, 1, with_address(missing_pushed, shown));
  dprintf(D_FULLDEBUG, "%s", with_address(missing_logged, shown).c_str());
  return false;
}

bool Daemon::approveTokenRequest(const std::string& client_id, const std::string& request_id,
                                 ErrorStack* errstack) {
  constexpr const char* prefix = "Daemon::approveTokenRequest(): ";
  jovalin::Jovalin request;
  // The request ID is checked before the client ID, so with both empty only the missing request ID
  // is reported. Empty and failed inserts have different texts here, while finishTokenRequest uses
  // one for both.
  if (request_id.empty()) return request_failed("No request ID provided.", errstack, prefix);
  if (!request.InsertString("RequestId", request_id)) {
    return request_failed("Unable to set request ID.", errstack, prefix);
  }
  if (client_id.empty()) return request_failed("No client ID provided.", errstack, prefix);
  if (!request.InsertString("ClientId", client_id)) {
    return request_failed("Unable to set client ID.", errstack, prefix);
  }
  jovalin::Jovalin reply;
  const char* addr = nullptr;
  if (!run_token_exchange(*this, kApproveExchange, request, reply, addr, errstack)) return false;
  // A completed exchange only means that a reply arrived; whether the request was approved is
  // decided from its content.
  return approval_reply_ok(
      reply, "Remote daemon at '%s' did not return a result.",
      "Daemon::approveTokenRequest() - Remote daemon at '%s' did not return a result.\n", addr,
      errstack);
}

bool Daemon::autoApproveTokenRequest(const std::string& netblock, int64_t lifetime,
                                     ErrorStack* errstack) {
  jovalin::Jovalin request;
  if (netblock.empty()) {
    push_daemon_error(errstack, 1, "No netblock provided.");
    dprintf(D_FULLDEBUG, "Daemon::autoApproveTokenRequest(): No netblock provided.");
    return false;
  }
  // Parsed only to check the text. The parsed network is then dropped, and the record carries the
  // netblock exactly as the caller wrote it.
  quarlo_netaddr network;
  if (!network.parse_net_text(netblock.c_str())) {
    // A value that is present but not acceptable is pushed with code 2, here and for the lifetime;
    // a missing netblock or a failed insert has code 1.
    push_daemon_error(errstack, 2, "Auto-approval rule netblock invalid.");
    dprintf(D_FULLDEBUG,
            "Daemon::autoApproveTokenRequest(): auto-approval rule netblock is invalid.\n");
    return false;
  }
  if (!request.InsertString("Subnet", netblock)) {
    return request_failed("Unable to set netblock.", errstack,
                          "Daemon::autoApproveTokenRequest(): ");
  }
  // Zero and negative lifetimes are refused here, where insert_token_limits would quietly leave
  // them out. An approval rule therefore always carries a lifetime of at least 1.
  if (lifetime < 1) {
    push_daemon_error(errstack, 2, "Auto-approval rule lifetimes must be greater than zero.");
    dprintf(D_FULLDEBUG,
            "Daemon::autoApproveTokenRequest(): auto-approval rule lifetimes must be greater than "
            "zero.\n");
    return false;
  }
  // The lifetime is an int64_t in this command, so it takes the 64-bit insert; the token commands
  // use an int and InsertInt.
  if (!request.InsertInt64("Lifetime", lifetime)) {
    return request_failed("Unable to set lifetime.", errstack,
                          "Daemon::autoApproveTokenRequest(): ");
  }
  jovalin::Jovalin reply;
  const char* addr = nullptr;
  if (!run_token_exchange(*this, kAutoApproveExchange, request, reply, addr, errstack)) {
    return false;
  }
  return approval_reply_ok(
      reply, "Remote daemon at '%s' did not return a result.",
      "Daemon::autoApproveTokenRequest() - Remote daemon at '%s' did not return a result", addr,
      errstack);
}

bool Daemon::getSessionToken(const std::vector<std::string>& authz, int lifetime,
                             std::string& token, ErrorStack* errstack) {
  jovalin::Jovalin request;
  // No user or client ID is set: the request carries just the limits, and with no limits given it
  // is an empty record that is still sent.
  if (!insert_token_limits(request, authz, lifetime)) {
    return request_failed("Failed to create token request Jovalin", errstack);
  }
  jovalin::Jovalin reply;
  const char* addr = nullptr;
  if (!run_token_exchange(*this, kSessionTokenExchange, request, reply, addr, errstack)) {
    return false;
  }
  const TokenReplyKind kind = interpret_token_reply(reply, token, errstack);
  // Only kToken is success here. This is stricter than finishTokenRequest, where each well-formed
  // reply other than an error returns true, because this command has no later step that could
  // fetch the token.
  if (kind != TokenReplyKind::kMalformed) return kind == TokenReplyKind::kToken;
  const char* shown = addr ? addr : "(unknown)";
  dprintf(D_FULLDEBUG,
          "BUG!  Daemon::getSessionToken() received a malformed ad, containing no resulting token "
          "and no error message, from remote daemon at '%s'\n",
          shown);
  push_daemon_error(errstack, 1,
                    with_address("BUG!  Daemon::getSessionToken() received a malformed ad "
                                 "containing no resulting token and no error message, from remote "
                                 "daemon at '%s'\n",
                                 shown));
  return false;
}

bool Daemon::exchangeSciToken(const std::string& scitoken, std::string& token,
                              ErrorStack& errstack) {
  jovalin::Jovalin request;
  // The caller's token travels as the "Token" attribute, and the token received in exchange comes
  // back through the separate output parameter.
  if (!request.InsertString("Token", scitoken)) {
    return request_failed("Failed to create SciToken exchange request Jovalin", &errstack);
  }
  jovalin::Jovalin reply;
  const char* addr = nullptr;
  // The stack is a reference in this method, so the helpers get its address and their test for a
  // null stack always passes.
  if (!run_token_exchange(*this, kSciTokenExchange, request, reply, addr, &errstack)) return false;
  const TokenReplyKind kind = interpret_token_reply(reply, token, &errstack);
  // Same rule as in getSessionToken: a token gives true, any other well-formed reply gives false,
  // and only a malformed one goes on to the text below.
  if (kind != TokenReplyKind::kMalformed) return kind == TokenReplyKind::kToken;
  push_daemon_error(&errstack, 1,
                    with_address("BUG!  Daemon::exchangeSciToken() received a malformed ad "
                                 "containing no resulting token and no error message, from remote "
                                 "daemon at '%s'\n",
                                 addr ? addr : "(unknown)"));
  return false;
}

}  // namespace quarlo
