// The two simplest authentication methods.
//
// Claim-to-be (bit 2, "CLAIMTOBE"): the client states a user name and the
// server takes it without proof. It is only as strong as the network
// between the ends; the driver's host check still compares the connection's
// address with the remote host, which this method leaves at the peer's
// address.
//
// Anonymous ("ANONYMOUS", run for bit 128): the server gives the client the
// fixed identity QUARLO_ANONYMOUS_USER. It is built as a claim method, so
// its mode is the claim bit 2.
//
// Wire (typed codec, ints in their 8-byte form):
//   claim:     client [int 1][name] or [int 0]; server [int result]
//   anonymous: server [int 1]
// The claim's server end on a non-blocking socket answers 2 (would block)
// until the client's whole message has arrived, and reads it in
// authenticate_continue; anonymous never waits. wrap and unwrap are the
// base's.
#pragma once

#include "quarlo_io/auth/auth_method_base.h"

namespace quarlo {

class Quarlo_Auth_Claim : public Quarlo_Auth_Base {
 public:
  explicit Quarlo_Auth_Claim(ReliSock* sock);
  int authenticate(const char* remote_address, ErrorStack* errors, bool non_blocking) override;
  int authenticate_continue(ErrorStack* errors, bool non_blocking) override;
  int isUsable() override { return 1; }

 private:
  int authenticate_client();
  // The server end once the client's message is whole; 2 before.
  int serve_when_whole(bool non_blocking);
  // The server end answered 2 and waits for the claim.
  bool waiting_for_claim_ = false;
  int authenticate_server();
  // Tells the client 0 and fails; the message is ended.
  int refuse_claim();
};

class Quarlo_Auth_Anonymous : public Quarlo_Auth_Claim {
 public:
  explicit Quarlo_Auth_Anonymous(ReliSock* sock);
  int authenticate(const char* remote_address, ErrorStack* errors, bool non_blocking) override;
};

}  // namespace quarlo
