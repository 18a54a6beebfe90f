// Reverse connections: the connection broker's client asks the peer to
// connect back to us, and this socket adopts the connection that comes in.
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

int ReliSock::connect_via_broker(const char* broker_contact, const char*, int, bool non_blocking,
                                 ErrorStack* errstack) {
  // One broker attempt per socket: a caller that tries again uses a new one.
  if (rlb_client.get()) EXCEPT("Assertion ERROR on (%s)", "!m_rlb_client.get()");
  rlb_client = make_reverse_connect_client(broker_contact, this);
  // The client ends the attempt through adopt_reverse_connection, which
  // lets our reference go while the client is still running: this one
  // keeps it alive until the call returns.
  const classy_counted_ptr<ReverseConnectClient> client = rlb_client;
  if (!client.get() || !client->StartReverseConnect(errstack, non_blocking)) {
    // A client that failed stays attached until the socket goes.
    dprintf(D_ALWAYS, "Failed to reverse connect to %s via RLB.\n", peer_text());
    return 0;
  }
  if (non_blocking) return CONNECT_IN_PROGRESS;
  rlb_client = classy_counted_ptr<ReverseConnectClient>();
  return 1;
}

void ReliSock::cancel_broker_connect() {
  if (!rlb_client.get()) EXCEPT("Assertion ERROR on (%s)", "m_rlb_client.get()");
  const classy_counted_ptr<ReverseConnectClient> client = rlb_client;
  client->AbortReverseConnect();
}

void ReliSock::mark_reverse_connect_pending() {
  if (_state == sock_assigned) close_socket();
  if (_state != sock_virgin) EXCEPT("Assertion ERROR on (%s)", "_state == sock_virgin");
  _state = sock_reverse_connect_pending;
}

void ReliSock::adopt_reverse_connection(ReliSock* accepted) {
  if (_state != sock_reverse_connect_pending) {
    EXCEPT("Assertion ERROR on (%s)", "_state == sock_reverse_connect_pending");
  }
  _state = sock_virgin;
  if (accepted) {
    if (!assignRLBSocket(accepted->get_file_desc())) {
      EXCEPT("Assertion ERROR on (%s)", "assign_rc");
    }
    client_side = 1;
    forget_unbounded_wait();
    if (accepted->_state == sock_connected) {
      mark_connected("REVERSE CONNECT");
    } else {
      _state = accepted->_state;
    }
    // The handle is ours now; the other socket closes without it.
    accepted->invalidate_handle();
    accepted->close_socket();
  }
  rlb_client = classy_counted_ptr<ReverseConnectClient>();
}

}  // namespace quarlo
