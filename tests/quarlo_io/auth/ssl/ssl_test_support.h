// The SSL method's world: a trusted test authority with a server and a
// client certificate, the AUTH_SSL_* settings that name them (and the
// built-in method hooks), and both ends
// of the method on a real loopback connection whose client connected with
// the contact parameters a test chooses (the "alias" among them). The
// server end runs non-blocking on a thread and is resumed whenever it waits.
#pragma once

#include <poll.h>

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "quarlo_io/auth/ssl/auth_ssl.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_io/security/security_method_hooks.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "tests/quarlo_io/auth/authentication_test_support.h"
#include "tests/support/local_servers.h"

namespace quarlo_test {

// The names in the server certificate.
constexpr const char* kServerSubject = "/O=Quarlo/CN=named.example";
constexpr const char* kServerIdentity = "/O=Quarlo/CN=named.example";
constexpr const char* kClientIdentity = "/O=Quarlo/CN=alice";

class SslWorld {
 public:
  SslWorld() {
    server = ca.issue("ssl-server", kServerSubject,
                      "extendedKeyUsage=serverAuth\n"
                      "subjectAltName=DNS:host.b.example,DNS:*.wild.example\n");
    client = ca.issue("ssl-client", kClientIdentity, "extendedKeyUsage=clientAuth\n");
    quarlo::install_security_method_hooks(quarlo::built_in_security_method_hooks());
    reset_settings();
  }
  // Back to the standard settings: both credentials, both ends trusting the
  // authority, no further requirement, nothing cached.
  void reset_settings() {
    for (const char* knob :
         {"AUTH_SSL_REQUIRE_CLIENT_CERTIFICATE", "AUTH_SSL_REQUIRE_CLIENT_MAPPING",
          "SSL_SKIP_HOST_CHECK", "CERTIFICATE_MAPFILE", "AUTH_SSL_ALLOW_CLIENT_PROXY",
          "AUTH_SSL_SERVER_CADIR", "AUTH_SSL_CLIENT_CADIR", "AUTH_SSL_CIPHERLIST",
          "SCITOKENS_FILE"}) {
      world.set(knob, "");
    }
    world.set("AUTH_SSL_SERVER_CAFILE", ca.ca_cert().c_str());
    world.set("AUTH_SSL_CLIENT_CAFILE", ca.ca_cert().c_str());
    use_server_credential(server);
    use_client_credential(client);
    quarlo::SecMan::setTokenOwner("");
    quarlo::Authentication::requestMapFileReload();
    quarlo::Quarlo_Auth_SSL::reset_server_ready_for_tests();
  }
  ~SslWorld() {
    quarlo::SecMan::setTokenOwner("");
    quarlo::Quarlo_Auth_SSL::reset_server_ready_for_tests();
  }

  void set(const char* name, const char* value) { world.set(name, value); }
  void use_client_credential(const TestCertificateAuthority::Issued& issued) {
    world.set("AUTH_SSL_CLIENT_CERTFILE", issued.cert.c_str());
    world.set("AUTH_SSL_CLIENT_KEYFILE", issued.key.c_str());
  }
  void use_server_credential(const TestCertificateAuthority::Issued& issued) {
    world.set("AUTH_SSL_SERVER_CERTFILE", issued.cert.c_str());
    world.set("AUTH_SSL_SERVER_KEYFILE", issued.key.c_str());
  }

  AuthWorld world;
  TestCertificateAuthority ca;
  TestCertificateAuthority::Issued server;
  TestCertificateAuthority::Issued client;
};

// A client connected to "<127.0.0.1:port?params>" and the server's
// accepted end.
struct SslConnection {
  explicit SslConnection(const std::string& params) {
    EXPECT_EQ(1, listener.listen(quarlo::ADDRESS_PROTOCOL_IPV4, 0));
    listener.set_timeout_raw(kAuthSocketTimeout);
    client.set_timeout_raw(kAuthSocketTimeout);
    std::string target = "<127.0.0.1:" + std::to_string(listener.local_port());
    if (!params.empty()) target += "?" + params;
    target += ">";
    EXPECT_EQ(1, client.connect(target.c_str(), 0, false, nullptr));
    server.reset(listener.accept());
    EXPECT_NE(nullptr, server);
    if (server) server->set_timeout_raw(kAuthSocketTimeout);
  }
  quarlo::ReliSock listener;
  quarlo::ReliSock client;
  std::unique_ptr<quarlo::ReliSock> server;
};

// Resumes a waiting server end until it answers; each resume first waits
// (bounded) for the client's next bytes. resumes counts the waits. The
// client's own socket time-outs bound each step; the two minutes are only a
// backstop, since a loaded machine took more than 30 s for a whole exchange.
template <typename Resume>
int resume_until_done(quarlo::ReliSock& sock, int result, int& resumes, Resume resume) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (result == 2 && std::chrono::steady_clock::now() < deadline) {
    ++resumes;
    if (!sock.msgReady()) {
      pollfd item = {sock.get_file_desc(), POLLIN, 0};
      poll(&item, 1, 100);
    }
    result = resume();
  }
  return result;
}

struct SslResults {
  int client = -1;
  int server = -1;
  int resumes = 0;
};

// Both ends of the method, the server non-blocking.
inline SslResults run_ssl_ends(quarlo::Quarlo_Auth_SSL& client, quarlo::Quarlo_Auth_SSL& server) {
  SslResults results;
  const EndResults ends = run_ends(
      [&] { return client.authenticate(nullptr, nullptr, false); },
      [&] {
        const int first = server.authenticate(nullptr, nullptr, true);
        return resume_until_done(*server.socket(), first, results.resumes,
                                 [&] { return server.authenticate_continue(nullptr, true); });
      });
  results.client = ends.client;
  results.server = ends.server;
  return results;
}

// A connection and both ends of the method run over it once.
struct SslRun {
  explicit SslRun(const std::string& params, bool scitokens = false)
      : connection(params),
        client(&connection.client, 0, scitokens),
        server(connection.server.get(), 0, scitokens),
        results(run_ssl_ends(client, server)) {}
  SslConnection connection;
  quarlo::Quarlo_Auth_SSL client;
  quarlo::Quarlo_Auth_SSL server;
  SslResults results;
};

}  // namespace quarlo_test
