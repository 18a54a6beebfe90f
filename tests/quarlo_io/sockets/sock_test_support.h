// A concrete socket over Sock for tests of the socket base: the protocol
// operations do nothing, and the keys handed to the protocol layer are
// recorded.
#pragma once

#include <string>

#include "quarlo_io/crypto/crypt_key.h"
#include "quarlo_io/sockets/sock.h"

namespace quarlo_test {

// The overrides return fixed values, so what a test observes comes from Sock itself. The kind
// given to the constructor is what type() reports; with safe_sock the same class stands in for a
// UDP socket.
class TestSock : public quarlo::Sock {
 public:
  explicit TestSock(stream_type kind = reli_sock) : kind_(kind) {}
  // Closed here and not left to the base class: while this destructor runs, virtual calls made by
  // close_socket still reach the overrides below.
  ~TestSock() override { close_socket(); }

  // As the TCP socket does once a connection is made.
  void mark_connected() { _state = sock_connected; }

  int emit_bytes(const void*, int) override { return -1; }
  int get_bytes(void*, int) override { return 0; }
  int borrow_string(char*&, int) override { return 0; }
  int peek_byte(char&) override { return 0; }
  int end_of_message() override { return 0; }
  bool message_consumed() override { return false; }
  stream_type type() const override { return kind_; }
  Stream* duplicate() override { return nullptr; }
  char* serialize() override { return nullptr; }
  const char* restore_serialized(const char*) override { return nullptr; }
  int64_t bytes_left_in_message() override { return -1; }
  int pull_packet() override { return 0; }
  int connect(const char*, int, bool, quarlo::ErrorStack*) override { return 0; }
  bool msgReady() override { return false; }
  const char* incoming_mac_key_id() override { return nullptr; }
  int connect_via_broker(const char*, const char*, int, bool, quarlo::ErrorStack*) override {
    return 0;
  }
  void cancel_broker_connect() override {}
  int connect_shared_port_local(const char*, const char*, bool) override { return 0; }
  void set_target_shared_port_id(const char*) override {}
  bool send_shared_port_id() override { return true; }
  // Keeps the pointer and not a copy of the key, so a test may compare it but should not read
  // through it later. A null id is recorded as "", because std::string cannot be built from null.
  bool apply_mac_key(int mode, quarlo::CryptKey* key, const char* key_id) override {
    applied_mac_mode = mode;
    applied_mac_key = key;
    applied_mac_key_id = key_id ? key_id : "";
    return true;
  }
  bool apply_crypto_key_id(const char* key_id) override {
    applied_crypto_key_id = key_id ? key_id : "";
    return true;
  }

  // -1 means that the hook has not been called; the tests see 0 for no MAC and 1 for one in use.
  int applied_mac_mode = -1;
  quarlo::CryptKey* applied_mac_key = nullptr;
  std::string applied_mac_key_id;
  std::string applied_crypto_key_id;

 private:
  stream_type kind_;
};

}  // namespace quarlo_test
