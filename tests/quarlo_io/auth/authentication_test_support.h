// Both ends of an authentication on a real loopback connection: the world
// they run in (empty configuration, loopback host, built-in methods only, a
// fresh certificate map), a connected pair, and a way to run the two ends
// at once, the server on a thread of its own. Every wait is bounded by the
// sockets' time-out.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "quarlo_io/auth/auth_method_base.h"
#include "quarlo_io/auth/auth_method_registry.h"
#include "quarlo_io/auth/authentication.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_utils/errors/error_stack.h"
#include "tests/quarlo_io/security/security_world.h"
#include "tests/quarlo_io/sockets/connect_test_support.h"

namespace quarlo_test {

constexpr int kAuthSocketTimeout = 10;

class AuthWorld {
 public:
  AuthWorld() {
    loopback_host(security.addresses);
    reset();
  }
  ~AuthWorld() {
    reset();
    quarlo_platform::reset_wall_clock();
  }
  AuthWorld(const AuthWorld&) = delete;
  AuthWorld& operator=(const AuthWorld&) = delete;

  void set(const char* name, const char* value) { security.set(name, value); }

  SecurityWorld security;

 private:
  static void reset() {
    quarlo::reset_auth_methods_for_tests();
    quarlo::Authentication::requestMapFileReload();
  }
};

// client connected to server over loopback; client is the connecting end.
struct AuthPair {
  AuthPair() {
    client.set_timeout_raw(kAuthSocketTimeout);
    server.set_timeout_raw(kAuthSocketTimeout);
    EXPECT_TRUE(client.connect_socketpair(server));
    EXPECT_EQ(1, client.is_client());
    EXPECT_EQ(0, server.is_client());
  }
  quarlo::ReliSock client;
  quarlo::ReliSock server;
};

// Whether an "AUTHENTICATE" entry of the stack has this code and text.
inline bool has_entry(const quarlo::ErrorStack& errors, int code, const std::string& text) {
  for (int depth = 0; errors.subsystemAt(depth) != nullptr; ++depth) {
    if (errors.codeAt(depth) == code && text == errors.messageAt(depth) &&
        std::string("AUTHENTICATE") == errors.subsystemAt(depth)) {
      return true;
    }
  }
  return false;
}

struct EndResults {
  int client = -1;
  int server = -1;
};

// Runs the server end on a thread and the client end here; both results.
inline EndResults run_ends(const std::function<int()>& client_end,
                           const std::function<int()>& server_end) {
  EndResults results;
  std::thread server_thread([&] { results.server = server_end(); });
  results.client = client_end();
  server_thread.join();
  return results;
}

// A method for driving the driver: answers a fixed result without a word on
// the wire, and may claim to have seen another host or a user, or move the
// wall clock on while it runs. A result of 2 waits once: the resumed method
// answers continue_result.
class ScriptedMethod : public quarlo::Quarlo_Auth_Base {
 public:
  struct Script {
    int result = 0;
    const char* remote_host = nullptr;  // null: the connection's peer
    const char* remote_user = nullptr;
    int continue_result = 1;
    int64_t clock_shift = 0;
    // The socket's time-out while the method runs, -2 until it ran.
    int seen_timeout = -2;
    int runs = 0;
    int resumes = 0;
  };
  ScriptedMethod(quarlo::ReliSock* sock, int mode, Script& script)
      : Quarlo_Auth_Base(sock, mode), script_(script) {}
  int authenticate(const char*, quarlo::ErrorStack*, bool) override {
    ++script_.runs;
    script_.seen_timeout = socket()->current_timeout();
    if (script_.remote_host) setRemoteHost(script_.remote_host);
    if (script_.remote_user) setRemoteUser(script_.remote_user);
    if (script_.clock_shift) quarlo_platform::shift_wall_clock(script_.clock_shift);
    return script_.result;
  }
  int authenticate_continue(quarlo::ErrorStack*, bool) override {
    ++script_.resumes;
    return script_.continue_result;
  }
  int isUsable() override { return 1; }

 private:
  Script& script_;
};

// Registers ScriptedMethod for one bit; each end of a test gets its own
// script (the bit is shared by both ends, the script says which end ran).
template <int Bit>
struct ScriptedBit {
  explicit ScriptedBit(const char* name, int result = 0) {
    client_script.result = server_script.result = result;
    instance() = this;
    quarlo::AuthMethodEntry entry;
    entry.name = name;
    entry.create = [](quarlo::ReliSock* sock) -> quarlo::Quarlo_Auth_Base* {
      ScriptedBit* self = instance();
      return new ScriptedMethod(sock, Bit,
                                sock->is_client() ? self->client_script : self->server_script);
    };
    quarlo::register_auth_method(Bit, entry);
  }
  ~ScriptedBit() { instance() = nullptr; }
  static ScriptedBit*& instance() {
    static ScriptedBit* current = nullptr;
    return current;
  }
  ScriptedMethod::Script client_script;
  ScriptedMethod::Script server_script;
};

}  // namespace quarlo_test
