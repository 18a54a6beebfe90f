// How a peer ended the connection in the middle of a read: an orderly close
// or a reset, and how far the message had come, so that a caller names it
// beside its own failure rather than leaving it to the log.
#include "quarlo_io/sockets/quarlo_rw.h"
#include "quarlo_io/tcp/reli_sock.h"

namespace quarlo {

void ReliSock::note_peer_end(bool after_header) {
  rcv_peer_end = quarlo_read_saw_reset() ? PeerEnd::kReset : PeerEnd::kClosed;
  rcv_peer_end_after_header = after_header;
  rcv_peer_end_message_bytes = static_cast<int64_t>(rcv_message_bytes);
}

std::string ReliSock::peer_end_text(const std::string& what) const {
  // A peer that speaks another protocol is named as that (unframed_start).
  if (rcv_peer_end == PeerEnd::kNone || !rcv_unframed_start.empty()) return "";
  std::string text =
      rcv_peer_end == PeerEnd::kReset ? "reset the connection" : "closed the connection";
  const std::string bytes = std::to_string(rcv_peer_end_message_bytes);
  if (rcv_peer_end_after_header && rcv_peer_end_message_bytes == 0) {
    text += " after the header of " + what + ", before its body was whole";
  } else if (rcv_peer_end_after_header) {
    text += " in the middle of " + what + ", after " + bytes +
            " bytes of it and the header of a packet whose body never came whole";
  } else if (rcv_peer_end_message_bytes > 0) {
    text += " in the middle of " + what + ", after " + bytes + " bytes of it";
  } else {
    text += " before sending a whole packet header of " + what;
  }
  return text;
}

}  // namespace quarlo
