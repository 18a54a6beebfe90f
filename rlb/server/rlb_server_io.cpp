/*
 * Reads and writes single records on a connection without making the loop wait. A caller asks
 * record_arrival first and calls a reader once the answer is whole.
 */
#include "rlb/server/rlb_server_io.h"

#include "jovalin/expressions/jovalin.h"
#include "quarlo_io/records/record_stream.h"
#include "quarlo_io/sockets/sock.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/events/selector.h"

namespace quarlo {

Sock* kept_connection(Stream* stream) {
  if (!stream || stream->type() != Stream::reli_sock) return nullptr;
  return dynamic_cast<Sock*>(stream);
}

// A connection that is no ReliSock counts as whole, so its read follows at once.
RecordArrival record_arrival(Sock& sock) {
  auto* reli = dynamic_cast<ReliSock*>(&sock);
  if (!reli) return RecordArrival::whole;
  reli->decode();
  // A flag left by an earlier read would make a broken message look like one still arriving.
  reli->clear_read_would_block();
  if (reli->msgReady()) return RecordArrival::whole;
  return reli->is_read_would_block() ? RecordArrival::arriving : RecordArrival::failed;
}

bool input_arrived(Sock& sock) {
  const int fd = sock.get_file_desc();
  if (fd >= 0) {
    Selector selector;
    selector.add_fd(fd, Selector::IO_READ);
    selector.arm_timeout(0, 0);
    selector.run();
    if (selector.fds_are_ready() && selector.fd_ready(fd, Selector::IO_READ)) return true;
  }
  return sock.input_ready();
}

// The due time is cleared only after a successful read.
bool read_kept_connection_record(Sock& sock, jovalin::Jovalin& record) {
  sock.set_io_timeout(1);
  if (!read_record(sock, record)) return false;
  sock.set_due_time(0);
  return true;
}

bool read_record(Sock& sock, jovalin::Jovalin& record) {
  sock.decode();
  return getJovalin(sock, record) && sock.end_of_message();
}

bool send_record(Sock& sock, const jovalin::Jovalin& record) {
  sock.encode();
  // Only a return of exactly 1 from emitJovalin counts as sent.
  return emitJovalin(sock, record) == 1 && sock.end_of_message();
}

void name_peer(Sock& sock, const std::string& name) {
  // Control characters would let a peer write lines of its own into the log.
  std::string described = name.substr(0, kMostPeerNameChars);
  for (char& c : described) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  // The old description is read before it is replaced, so "ab\n" gives "ab? on " followed by it.
  described += " on ";
  described += sock.peer_text();
  sock.set_peer_text(described.c_str());
}

}  // namespace quarlo
