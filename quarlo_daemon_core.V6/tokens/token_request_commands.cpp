// The registered token commands: each reads its request record and the end
// of the message, asks its body for the reply and writes it. A request that
// cannot be read is logged in the handler's words and gets no answer.
#include "quarlo_daemon_core.V6/loop/current_core.h"
#include "quarlo_daemon_core.V6/tokens/token_requests.h"
#include "quarlo_io/records/record_stream.h"
#include "quarlo_io/sockets/sock.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

namespace {

using TokenBody = jovalin::Jovalin (*)(const jovalin::Jovalin&, const TokenPeer&);

// Copies what the token bodies need to know about the caller out of the socket, so they take a
// TokenPeer instead of a stream. A stream that is not a Sock yields a default-constructed peer
// with no grants_administrator set here.
TokenPeer token_peer_of(Stream* stream) {
  TokenPeer peer;
  Sock* sock = dynamic_cast<Sock*>(stream);
  if (!sock) return peer;
  peer.identity = sock->full_user();
  // The null test comes first because a std::string cannot be assigned from a null pointer;
  // auth_method_used() below gets the same treatment.
  peer.user = sock->user_part() ? sock->user_part() : "";
  peer.authenticated = sock->is_user_authenticated();
  peer.mapped = sock->identity_is_mapped();
  peer.address = sock->peer_address().ip_text().c_str();
  peer.encrypted = sock->is_encrypting();
  peer.method = sock->auth_method_used() ? sock->auth_method_used() : "";
  peer.policy = sock->policy();
  peer.serial = static_cast<uint64_t>(sock->serial());
  // Holds the raw sock pointer and asks for the authorization only when called, so a copy of the
  // peer must not call it after the stream is gone.
  peer.grants_administrator = [sock](const char* operation) {
    return current_core_grants(operation, ADMINISTRATOR, sock->peer_address(), sock->full_user(),
                               D_SECURITY);
  };
  return peer;
}

// Both the record and the end of the message must be read for success. On false, request may
// already be partly filled and must not be used.
bool read_token_request(Stream* stream, const char* handler_name, jovalin::Jovalin& request) {
  stream->decode();
  if (getJovalin(*stream, request) && stream->end_of_message()) return true;
  dprintf(D_FULLDEBUG, "%s: failed to read input from client\n", handler_name);
  return false;
}

// Each call sends one whole message: the record counts as sent only when its end of message goes
// out too.
bool send_token_reply(Stream* stream, const jovalin::Jovalin& reply, const char* failure_line) {
  if (emitJovalin(*stream, reply) && stream->end_of_message()) return true;
  dprintf(D_FULLDEBUG, "%s", failure_line);
  return false;
}

// The handlers with one reply record: "<name>: failed to send response ad
// to client" when it does not go out.
int serve_token_command(Stream* stream, const char* handler_name, TokenBody body,
                        const char* failure_line) {
  jovalin::Jovalin request;
  if (!read_token_request(stream, handler_name, request)) return 0;
  // The request has been read to its end before the body runs, and the stream turns to writing
  // only once the reply is complete.
  const jovalin::Jovalin reply = body(request, token_peer_of(stream));
  stream->encode();
  // The result tells only whether the reply went out, not what it says: a refusal that reaches the
  // client also returns 1.
  return send_token_reply(stream, reply, failure_line) ? 1 : 0;
}

}  // namespace

int handle_dc_session_token(int, Stream* stream) {
  return serve_token_command(stream, "handle_dc_session_token", session_token_reply,
                             "handle_dc_session_token: failed to send response ad to client\n");
}

int handle_dc_start_token_request(int, Stream* stream) {
  return serve_token_command(
      stream, "handle_dc_start_token_request", start_token_request_reply,
      "handle_dc_start_token_request: failed to send response ad to client\n");
}

int handle_dc_finish_token_request(int, Stream* stream) {
  return serve_token_command(
      stream, "handle_dc_finish_token_request", finish_token_request_reply,
      "handle_dc_finish_token_request: failed to send response ad to client\n");
}

// The failure line is passed whole rather than built from the handler's name because the wording
// differs: the two approve handlers say "final response ad", the others in this group "response
// ad".
int handle_dc_approve_token_request(int, Stream* stream) {
  return serve_token_command(
      stream, "handle_dc_approve_token_request", approve_token_request_reply,
      "handle_dc_approve_token_request: failed to send final response ad to client\n");
}

int handle_dc_auto_approve_token_request(int, Stream* stream) {
  return serve_token_command(
      stream, "handle_dc_auto_approve_token_request", auto_approve_token_request_reply,
      "handle_dc_auto_approve_token_request: failed to send final response ad to client\n");
}

int handle_dc_exchange_scitoken(int, Stream* stream) {
  return serve_token_command(stream, "handle_dc_exchange_scitoken", exchange_scitoken_reply,
                             "handle_dc_exchange_scitoken: failed to send response ad to client\n");
}

// Answers with a series of records, each its own message, so it cannot use serve_token_command.
// The whole list is gathered before the first write.
int handle_dc_list_token_request(int, Stream* stream) {
  jovalin::Jovalin request;
  if (!read_token_request(stream, "handle_dc_list_token_request", request)) return 0;
  const std::vector<jovalin::Jovalin> records =
      list_token_requests_reply(request, token_peer_of(stream));
  stream->encode();
  for (size_t i = 0; i < records.size(); ++i) {
    // Only the choice of log line depends on this: of three records, i = 2 is the final one. An
    // empty list sends nothing and returns 1.
    const bool final_record = i + 1 == records.size();
    if (!send_token_reply(stream, records[i],
                          final_record ? "handle_dc_list_token_request: failed to send final "
                                         "response ad to client\n"
                                       : "handle_dc_list_token_request: failed to send "
                                         "response ad to client\n")) {
      // Stops at the first failure; records already sent are not taken back.
      return 0;
    }
  }
  return 1;
}

}  // namespace quarlo
