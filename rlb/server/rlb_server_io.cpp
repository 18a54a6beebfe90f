#include "rlb/server/rlb_server_io.h"

#include "jovalin/jovalin.h"
#include "quarlo_io/records/record_stream.h"
#include "quarlo_io/sockets/sock.h"

namespace quarlo {

Sock* read_kept_connection_record(Stream* stream, jovalin::Jovalin& record) {
  if (!stream || stream->type() != Stream::reli_sock) return nullptr;
  auto* sock = dynamic_cast<Sock*>(stream);
  if (!sock) return nullptr;
  sock->set_io_timeout(1);
  if (!read_record(*sock, record)) return nullptr;
  // A kept connection lives until a side drops it: a deadline left from
  // the command's exchange would have the loop call its handler for ever.
  sock->set_due_time(0);
  return sock;
}

bool read_record(Sock& sock, jovalin::Jovalin& record) {
  sock.decode();
  return getJovalin(sock, record) && sock.end_of_message();
}

bool send_record(Sock& sock, const jovalin::Jovalin& record) {
  sock.encode();
  return emitJovalin(sock, record) == 1 && sock.end_of_message();
}

void name_peer(Sock& sock, const std::string& name) {
  const std::string described = name + " on " + sock.peer_text();
  sock.set_peer_text(described.c_str());
}

}  // namespace quarlo
