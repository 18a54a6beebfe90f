// Who may make this daemon tell whom to forget a session, and how often.
//
// A peer that asks for a session we do not hold (or hold without a key) is
// answered with DC_INVALIDATE_KEY at the return address it gave. That
// happens before anything about the peer is known, so the peer must not be
// able to point the daemon anywhere else, nor make it hold connections for
// it without end:
// - the message goes only back to the host the request came from (the TCP
//   connection's peer, the datagram's source), at the port its return
//   address names; a return address that names another host, anywhere in
//   it, or reaches the peer through a broker, is never contacted;
// - at most kPerPeerInFlight messages are under way to one host and
//   SEC_MAX_INVALIDATIONS_IN_FLIGHT in all (and never more than a quarter
//   of the socket table, none while it is full); past them a request is
//   dropped;
// - a session a peer names again within kRepeatSeconds is told once;
// - a message that cannot connect within kConnectSeconds is given up.
// Refusals and drops are counted and logged at most once a second.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>

#include "quarlo_utils/addresses/quarlo_sockaddr.h"

namespace quarlo {

class SessionInvalidations {
 public:
  static constexpr int kPerPeerInFlight = 2;
  static constexpr int kDefaultInFlight = 16;
  static constexpr int64_t kRepeatSeconds = 60;
  // Two seconds leave room for one lost SYN (the first retransmission
  // comes after one second) and end a connect to an address that never
  // answers long before the peer's own handshake deadline.
  static constexpr int kConnectSeconds = 2;
  // Sessions remembered as told; past this the oldest is forgotten early,
  // which at worst tells a peer twice.
  static constexpr size_t kRememberedAtMost = 4096;

  enum class Verdict {
    kSend,
    kRepeated,  // this peer's session was told within kRepeatSeconds
    kPeerBusy,  // kPerPeerInFlight already under way to this host
    kAllBusy,   // SEC_MAX_INVALIDATIONS_IN_FLIGHT under way in all
  };

  // The address to send to, when the return address a peer at `requester`
  // gave names only the requester's own host: that host with the return
  // address's port (and its shared-port id and no-UDP mark, which stay on
  // that host). Empty, with why, otherwise.
  static std::string returnTarget(const char* return_address, const quarlo_sockaddr& requester,
                                  std::string& why);
  // The requester's host as the bounds know it (an IPv4 peer seen through
  // an IPv6 socket is the IPv4 host).
  static std::string hostText(const quarlo_sockaddr& requester);

  // Whether an invalidation of session_id for the peer at host may start
  // now (now_ms on a monotonic clock); on kSend it counts as under way
  // until finished(host) and the session as told.
  Verdict admit(const std::string& host, const std::string& session_id, int64_t now_ms,
                int in_flight_limit);
  void finished(const std::string& host);

  int inFlight() const { return in_flight_; }
  int inFlightTo(const std::string& host) const;

  // What became of the requests, since the daemon started.
  struct Counts {
    int64_t sent = 0;
    int64_t refused = 0;   // return address naming another host
    int64_t repeated = 0;  // told already
    int64_t dropped = 0;   // past a bound, or no room in the socket table
  };
  Counts& counts() { return counts_; }
  const Counts& counts() const { return counts_; }

 private:
  void forgetOld(int64_t now_ms);

  int in_flight_ = 0;
  std::map<std::string, int> in_flight_by_host_;
  // Sessions told, by a keyed hash of host and session id (a peer's session
  // id may be long; a clash, which no peer can aim, only spares a peer one
  // message), oldest first.
  std::deque<std::pair<int64_t, uint64_t>> told_order_;
  std::unordered_set<uint64_t> told_;
  Counts counts_;
};

}  // namespace quarlo
