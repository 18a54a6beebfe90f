// ReliSock's life: construction, the per-connection reset, closing, the
// outbound connect, and the session resumption the connection carried.
#include "quarlo_io/tcp/reli_sock.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "quarlo_io/crypto/handshake_digest.h"
#include "quarlo_platform/sockets/socket_calls.h"
#include "quarlo_utils/digests/digest_mac.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

// snd_buf has to exist before the body runs, because reset_framing reaches snd_buf->reset()
// through reset_send_side.
ReliSock::ReliSock() : snd_buf(std::make_unique<Buf>(kPacketCapacity, this)) { reset_framing(); }

ReliSock::ReliSock(const ReliSock& orig)
    : Sock(orig), snd_buf(std::make_unique<Buf>(kPacketCapacity, this)) {
  // Must come before restore_serialized, or it would wipe state just restored from the text.
  reset_framing();
  char* text = const_cast<ReliSock&>(orig).serialize();
  if (!text) EXCEPT("Assertion ERROR on (%s)", "buf");
  restore_serialized(text);
  free(text);
}

ReliSock::~ReliSock() {
  // A pending broker attempt must not reach this socket afterwards, nor
  // run its handler on a socket being destroyed.
  if (rlb_client.get()) {
    if (_state == sock_reverse_connect_pending) _state = sock_virgin;
    // This local reference keeps the client alive until TargetGone returns, after the member has
    // already been emptied.
    const classy_counted_ptr<ReverseConnectClient> client = rlb_client;
    rlb_client = classy_counted_ptr<ReverseConnectClient>();
    client->TargetGone();
  }
  close_socket();
  discard_authentication(auth_in_progress);
  free(connect_target);
  free(shared_port_id);
}

// The caller owns the new socket.
Stream* ReliSock::duplicate() { return new ReliSock(*this); }

void ReliSock::reset_send_side() {
  snd_queue.drop();
  snd_queue.release_spares();
  snd_write_failed = false;
  output_held = false;
  snd_buf->reset();
}

void ReliSock::reset_receive_side() {
  forget_received_message();
  rcv_tmp_buf.reset();
  rcv_partial = false;
  rcv_remaining = 0;
  rcv_header_got = 0;
  rcv_next_got = 0;
  rcv_ahead.reset();
  // Equal positions mean nothing is left of the bytes taken ahead, so has_taken_input answers
  // false.
  rcv_ahead_at = rcv_ahead_end = 0;
  rcv_ahead_lent = false;
  rcv_ahead_small = false;
  rcv_backlog = false;
  rcv_eof_seen = false;
}

// Readies the object for a new connection without closing the descriptor. The MAC modes, the
// running digests and the noted resumption are left as they are. Freed pointers are set to null
// because the next reset or the destructor frees them again.
void ReliSock::reset_framing() {
  write_pending = false;
  read_would_block = false;
  non_blocking = false;
  special_state = 0;
  ignore_next_encode_eom = 0;
  ignore_next_decode_eom = 0;
  bytes_sent = 0;
  bytes_received = 0;
  rcv_unframed_start.clear();
  client_side = 0;
  forget_unbounded_wait();
  discard_authentication(auth_in_progress);
  auth_in_progress = nullptr;
  authentication_pending = false;
  free(connect_target);
  connect_target = nullptr;
  free(shared_port_id);
  shared_port_id = nullptr;
  reset_send_side();
  reset_receive_side();
  final_send_digest = false;
  final_recv_digest = false;
  send_digest_done = false;
  recv_digest_done = false;
}

// Unlike reset_framing, this also drops the running digests and the resumption, but leaves
// connect_target, shared_port_id and a pending authentication, which the destructor releases after
// calling it.
int ReliSock::close_socket() {
  reset_send_side();
  reset_receive_side();
  final_send_digest = false;
  final_recv_digest = false;
  send_digest_done = false;
  recv_digest_done = false;
  send_md.reset();
  recv_md.reset();
  listener_keepalive = kListenerOptionsUnset;
  listener_options_inherited = false;
  forget_resumption();
  return Sock::close_socket();
}

// ---- a resumed session ----------------------------------------------------------------

void ReliSock::note_resumption_sent(const std::string& session_id, const std::string& session_tag) {
  resumption_session_id = session_id;
  resumption_session_tag = session_tag;
  // The baseline for resumption_closed_unanswered: with 120 noted here, a count still at 120 means
  // no answer, and any other count means the peer replied.
  received_at_resumption = bytes_received;
}

void ReliSock::forget_resumption() {
  resumption_session_id.clear();
  resumption_session_tag.clear();
  received_at_resumption = 0;
}

bool ReliSock::resumption_closed_unanswered() {
  if (resumption_session_id.empty() || bytes_received != received_at_resumption) return false;
  // An end of file already read settles the question without touching the socket, so this holds
  // even once the handle is invalid.
  if (rcv_eof_seen) return true;
  if (sock_handle == INVALID_SOCKET) return false;
  // A look that takes nothing: a byte waiting is an answer, not an end.
  char byte = 0;
  iovec one = {&byte, 1};
  const long seen =
      quarlo_platform::socket_recv_vector(sock_handle, &one, 1, MSG_PEEK | MSG_DONTWAIT);
  // Zero is the peer's orderly close and a positive count is a waiting byte. On failure errno
  // decides, so no other call may come between the receive and this test.
  if (seen >= 0) return seen == 0;
  return quarlo_platform::error_is_connection_lost(errno);
}

// ---- connecting ---------------------------------------------------------------------

int ReliSock::connect(const char* host, int port, bool non_blocking, ErrorStack* errstack) {
  // host may be this socket's own connect_target.
  char* target = host ? strdup(host) : nullptr;
  // Frees the old connect_target, which is why host was copied first. It also clears the
  // non_blocking member, but the parameter of the same name hides that member here and reaches
  // do_connect unchanged.
  reset_framing();
  // Set after the reset, which puts client_side back to 0.
  client_side = 1;
  forget_unbounded_wait();
  // A null host fails only here, so the previous framing state is gone even then.
  if (!target) return 0;
  // The member takes over the copy, which the next reset or the destructor frees.
  connect_target = target;
  return do_connect(connect_target, port, non_blocking, errstack);
}

}  // namespace quarlo
