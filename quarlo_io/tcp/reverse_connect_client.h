// ReverseConnectClient: what a TCP socket needs of the connection broker's
// client, which lives above this library.
//
// The broker's client asks a peer that cannot be reached directly to
// connect back to us. Before it asks, it calls
// ReliSock::mark_reverse_connect_pending on its target socket; when the
// attempt ends it calls ReliSock::adopt_reverse_connection with the socket
// that connected back, or null. The socket holds the client by one counted
// reference while the connection is pending.
//
// The library that builds the client registers its factory here; without
// one no broker connection can start.
#pragma once

#include "quarlo_utils/stats/classy_counted_ptr.h"

namespace quarlo {

class ErrorStack;
class ReliSock;

class ReverseConnectClient : public ClassyCountedPtr {
 public:
  // Blocking: true when the target socket is connected. Non-blocking: true
  // when the attempt is under way; the socket adopts the connection later.
  virtual bool StartReverseConnect(ErrorStack* errors, bool non_blocking) = 0;
  // Ends a pending non-blocking attempt as failed.
  virtual void AbortReverseConnect() = 0;
  // The target socket is being destroyed: the client forgets it and lets
  // go of what the attempt holds, calling no handler.
  virtual void TargetGone() {}
};

// A new client for a broker contact and its target socket, or null.
using ReverseConnectClientFactory = ReverseConnectClient* (*)(const char* broker_contact,
                                                              ReliSock* target);

// Installs the factory (null removes it).
void register_reverse_connect_client_factory(ReverseConnectClientFactory factory);
// A client from the registered factory; null when none is registered.
ReverseConnectClient* make_reverse_connect_client(const char* broker_contact, ReliSock* target);

}  // namespace quarlo
