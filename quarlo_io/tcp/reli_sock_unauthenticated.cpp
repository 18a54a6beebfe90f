// The bounds on what a peer that is not yet authorized can make a daemon
// hold: a few tens of KB per message (the handshake's records are a few
// hundred bytes; the largest honest message is an authentication method's
// token, a Kerberos ticket with its authorization data or a TLS flight
// with a certificate chain), and a total over all such connections, so
// that many connections each within its bound cannot add up to much.
#include <atomic>

#include "quarlo_io/sockets/quarlo_rw.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/logging/repeated_line.h"
#include "quarlo_utils/settings/param_lookup.h"

namespace quarlo {

namespace {

constexpr int64_t kDefaultUnauthenticatedMessage = 64 * 1024;
constexpr int64_t kDefaultUnauthenticatedTotal = 16 * 1024 * 1024;

std::atomic<int64_t> unauthenticated_message_bound{kDefaultUnauthenticatedMessage};
std::atomic<int64_t> unauthenticated_total_bound{kDefaultUnauthenticatedTotal};
std::atomic<int64_t> unauthenticated_held{0};

RepeatedLine message_bound_line;
RepeatedLine total_bound_line;

}  // namespace

void ReliSock::configure_unauthenticated_bounds() {
  long long message = kDefaultUnauthenticatedMessage;
  config_int64("TCP_MAX_UNAUTHENTICATED_MESSAGE_SIZE", &message, true,
               kDefaultUnauthenticatedMessage, true, kAlwaysRoomFor, INT64_MAX);
  long long total = kDefaultUnauthenticatedTotal;
  config_int64("TCP_MAX_UNAUTHENTICATED_BYTES", &total, true, kDefaultUnauthenticatedTotal, true, 0,
               INT64_MAX);
  unauthenticated_message_bound = message;
  unauthenticated_total_bound = total;
}

int64_t ReliSock::unauthenticated_bytes_held() { return unauthenticated_held; }

void ReliSock::lift_unauthenticated_bounds() {
  release_unauthenticated_share();
  rcv_unauthenticated = false;
}

void ReliSock::release_unauthenticated_share() {
  if (rcv_unauthenticated_share == 0) return;
  unauthenticated_held -= rcv_unauthenticated_share;
  rcv_unauthenticated_share = 0;
}

bool ReliSock::unauthenticated_room_for(int length) {
  const int64_t message_after = rcv_message_bytes + length;
  const int64_t message_bound = unauthenticated_message_bound;
  bool refused = false;
  char scratch[64];
  if (message_after > message_bound) {
    refused = true;
    dprintf_repeated(message_bound_line, D_ALWAYS,
                     "IO: Incoming message from %s exceeds the limit of %lld bytes before its "
                     "peer is authorized (TCP_MAX_UNAUTHENTICATED_MESSAGE_SIZE); closing the "
                     "connection.\n",
                     peer_description(peer_for_io(), sock_handle, scratch),
                     static_cast<long long>(message_bound));
  } else {
    const int64_t total_after = unauthenticated_held.fetch_add(length) + length;
    rcv_unauthenticated_share += length;
    const int64_t total_bound = unauthenticated_total_bound;
    if (message_after > kAlwaysRoomFor && total_after > total_bound) {
      refused = true;
      dprintf_repeated(total_bound_line, D_ALWAYS,
                       "IO: Connections whose peers are not yet authorized would hold more than "
                       "%lld bytes (TCP_MAX_UNAUTHENTICATED_BYTES); closing the connection from "
                       "%s.\n",
                       static_cast<long long>(total_bound),
                       peer_description(peer_for_io(), sock_handle, scratch));
    }
  }
  if (!refused) return true;
  close_socket();  // which gives back this message's share
  return false;
}

}  // namespace quarlo
