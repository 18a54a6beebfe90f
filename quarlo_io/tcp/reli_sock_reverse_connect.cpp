// Reverse connections: the connection broker's client asks the peer to
// connect back to us, and this socket adopts the connection that comes in.
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/errors/except.h"

namespace quarlo {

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
    is_client_ = 1;
    if (accepted->_state == sock_connected) {
      mark_connected("REVERSE CONNECT");
    } else {
      _state = accepted->_state;
    }
    // The handle is ours now; the other socket closes without it.
    accepted->invalidate_handle();
    accepted->close_socket();
  }
  rlb_client = classy_counted_ptr<ClassyCountedPtr>();
}

}  // namespace quarlo
