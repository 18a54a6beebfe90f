// The client end of the command handshake against the test daemon:
// the client's world (loopback, empty configuration, the log captured), a
// connected socket, one started command and its payload round trip.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarlo_io/command_handshake/sec_man_start_command.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/errors/error_stack.h"
#include "tests/quarlo_io/auth/authentication_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_command_server.h"

namespace quarlo_test {

// A server that offers CLAIMTOBE, wants AES (Blowfish beside it),
// encryption and integrity, and lets anyone run WRITE and READ commands.
inline std::vector<std::string> claim_server_settings(std::vector<std::string> more = {}) {
  std::vector<std::string> settings = {
      "SEC_DEFAULT_AUTHENTICATION_METHODS=CLAIMTOBE",
      "SEC_DEFAULT_CRYPTO_METHODS=AES,BLOWFISH",
      "SEC_DEFAULT_ENCRYPTION=REQUIRED",
      "SEC_DEFAULT_INTEGRITY=REQUIRED",
      "ALLOW_WRITE=*",
      "ALLOW_READ=*",
  };
  settings.insert(settings.end(), more.begin(), more.end());
  return settings;
}

// Whether an entry of the error stack has this code and its text contains
// the fragment.
inline bool stack_has_error(const quarlo::ErrorStack& errors, int code,
                            const std::string& fragment) {
  for (int depth = 0; errors.subsystemAt(depth); ++depth) {
    if (errors.codeAt(depth) == code &&
        std::string(errors.messageAt(depth)).find(fragment) != std::string::npos) {
      return true;
    }
  }
  return false;
}

// The name of a parameterised case: its "name" field.
template <class Case>
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  return info.param.name;
}

class HandshakeClient {
 public:
  HandshakeClient() {
    world.set("SEC_CLIENT_AUTHENTICATION_METHODS", "CLAIMTOBE");
    world.set("SEC_CLIENT_CRYPTO_METHODS", "AES,BLOWFISH");
    world.set("ALLOW_CLIENT", "*");
  }

  void set(const char* name, const char* value) { world.set(name, value); }

  // A blocking socket connected to the server.
  std::unique_ptr<quarlo::ReliSock> connect(const TestCommandServer& server) {
    auto sock = std::make_unique<quarlo::ReliSock>();
    sock->set_timeout_raw(10);
    EXPECT_EQ(1, sock->connect(server.address().c_str(), 0, false, nullptr));
    return sock;
  }

  quarlo::StartCommandRequest request(quarlo::Sock* sock, int command) {
    quarlo::StartCommandRequest req;
    req.m_cmd = command;
    req.m_sock = sock;
    req.m_errstack = &errors;
    return req;
  }

  quarlo::StartCommandResult start(quarlo::Sock* sock, int command) {
    return sec_man.startCommand(request(sock, command));
  }

  // Sends the command's payload and reads the server's answer.
  static std::string round_trip(quarlo::Sock& sock, const std::string& payload) {
    std::string text = payload;
    sock.encode();
    if (!sock.code(text) || !sock.end_of_message()) return "<send failed>";
    std::string answer;
    sock.decode();
    if (!sock.get(answer) || !sock.end_of_message()) return "<no answer>";
    return answer;
  }

  bool has_error(int code, const std::string& fragment) const {
    return stack_has_error(errors, code, fragment);
  }

  AuthWorld world;
  LogCapture log;
  quarlo::SecMan sec_man;
  quarlo::ErrorStack errors;
};

}  // namespace quarlo_test
