// The waiting room: the places an accepted connection takes in the socket
// table while its exchange waits on the loop for the peer's bytes. Idle or
// half-sent connections would otherwise fill it for the whole handshake
// deadline and turn every honest newcomer away. So, as a careful server
// does, a newcomer takes the place of the oldest connection still waiting
// before its peer was authorized: its peer's own oldest once the peer holds
// TCP_MAX_UNAUTHENTICATED_CONNECTIONS_PER_PEER of them, anyone's when the
// table is full. Connections that have not yet sent a whole first message
// (idle, or a header's few bytes) go before those in the middle of a
// handshake, which an honest client goes through in a few round trips: a
// flood of the cheap kind cannot push those out. Exchanges past
// authorization, and the daemon's own outgoing connections, are never
// closed for a newcomer.
#include <cstring>

#include "quarlo_daemon_core.V6/commands/daemon_command_protocol.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/config/lookup/kept_settings.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/logging/repeated_line.h"
#include "quarlo_utils/strings/MyString.h"

namespace quarlo {

namespace {

constexpr int kDefaultWaitingPerPeer = 256;

RepeatedLine peer_bound_line;
RepeatedLine table_full_line;
RepeatedLine no_room_line;

}  // namespace

bool DaemonCommandProtocol::evictable() const {
  if (!isTcp || !nonblocking || !sock) return false;
  const auto* reli = static_cast<const ReliSock*>(sock);
  return reli->held_to_unauthenticated_bounds();
}

DaemonCommandProtocol* DaemonCommandProtocol::oldestEvictable(const char* peer_ip,
                                                              int& count) const {
  DaemonCommandProtocol* oldest = nullptr;  // of those yet to send a whole first message
  DaemonCommandProtocol* oldest_in_handshake = nullptr;
  count = 0;
  host_->forEachWaitingExchange([&](DaemonCommandProtocol& waiting) {
    DaemonCommandProtocol* exchange = &waiting;
    if (exchange == this || !exchange->evictable()) return;
    if (peer_ip && std::strcmp(exchange->peerIp(""), peer_ip) != 0) return;
    ++count;
    DaemonCommandProtocol*& kind = exchange->sentFirstMessage() ? oldest_in_handshake : oldest;
    if (!kind || secondsBetween(exchange->handleReqStart, kind->handleReqStart) > 0) {
      kind = exchange;
    }
  });
  return oldest ? oldest : oldest_in_handshake;
}

bool DaemonCommandProtocol::findRoomToWait() {
  static KeptIntSetting per_peer_bound("TCP_MAX_UNAUTHENTICATED_CONNECTIONS_PER_PEER",
                                       kDefaultWaitingPerPeer, 1);
  const int per_peer = per_peer_bound.value();
  const char* ip = peerIp("");
  // No peer can hold its bound while the whole table holds fewer.
  if (*ip && host_->socketsInUse() >= per_peer) {
    int held = 0;
    if (DaemonCommandProtocol* oldest = oldestEvictable(ip, held); oldest && held >= per_peer) {
      dprintf_repeated(peer_bound_line, D_ALWAYS,
                       "DaemonCommandProtocol: %s has %d connections waiting before "
                       "authorization, the limit per peer "
                       "(TCP_MAX_UNAUTHENTICATED_CONNECTIONS_PER_PEER); its oldest is closed "
                       "for its new one.\n",
                       ip, held);
      oldest->evict();
    }
  }
  MyString reason;
  if (!host_->FdSafetyLimitExceeded(sock->get_file_desc(), &reason, 1)) return true;
  int waiting = 0;
  DaemonCommandProtocol* oldest = oldestEvictable(nullptr, waiting);
  if (!oldest) {
    dprintf_repeated(no_room_line, D_ALWAYS, "%s\n", reason.c_str());
    return false;
  }
  dprintf_repeated(table_full_line, D_ALWAYS,
                   "DaemonCommandProtocol: %s; the oldest of %d connections waiting before "
                   "authorization (from %s) is closed for a new one from %s.\n",
                   reason.c_str(), waiting, oldest->peerIp("an unknown peer"),
                   peerIp("an unknown peer"));
  oldest->evict();
  return true;
}

void DaemonCommandProtocol::evict() {
  host_->Cancel_Socket(sock, prevSockEntry);
  prevSockEntry = nullptr;
  failure_ = "evicted";
  result = 0;
  Finish();
  // The registration's reference: the last one, as the exchange waited.
  releaseRef();
}

}  // namespace quarlo
