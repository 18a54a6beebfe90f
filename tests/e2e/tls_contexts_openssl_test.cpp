// The TLS contexts the SSL method makes, against the openssl command line:
// a server context refuses TLS 1.1 and takes TLS 1.2 from s_client, and a
// client context verifies s_server's certificate through the configured
// authority file or directory.
#include <openssl/ssl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "quarlo_io/auth/ssl/auth_ssl.h"
#include "tests/quarlo_io/auth/ssl/ssl_test_support.h"
#include "tests/quarlo_io/sockets/connect_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace {

using quarlo::Quarlo_Auth_SSL;
using quarlo_test::BackgroundProcess;
using quarlo_test::Listener;
using quarlo_test::RunResult;
using quarlo_test::SslWorld;
using quarlo_test::TempDir;

class TlsContextsOpensslTest : public testing::Test {
 protected:
  // The library writes to the raw descriptor; a peer that has gone must
  // give this thread EPIPE, not end the test.
  TlsContextsOpensslTest() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  }
  SslWorld world_;
  quarlo_test::AuthPair pair_;
  Quarlo_Auth_SSL method_{&pair_.client, 0};
  TempDir dir_;
};

TEST_F(TlsContextsOpensslTest, AServerContextTakesTls12AndRefusesTls11) {
  struct Case {
    const char* version;
    bool accepted;
  };
  for (const Case c : {Case{"-tls1_1", false}, Case{"-tls1_2", true}}) {
    SCOPED_TRACE(c.version);
    SSL_CTX* context = method_.make_tls_context(Quarlo_Auth_SSL::Role::server);
    ASSERT_NE(nullptr, context);
    Listener listener;
    RunResult client;
    // s_client's own security level is lowered so that only the server can
    // refuse the old version.
    quarlo_test::RunOptions options;
    options.timeout_seconds = 30;
    std::thread peer([&] {
      client = quarlo_test::run_program(
          {"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(listener.port),
           c.version, "-cipher", "DEFAULT@SECLEVEL=0", "-CAfile", world_.ca.ca_cert()},
          options);
    });
    const int fd = accept(listener.fd, nullptr, nullptr);
    ASSERT_GE(fd, 0);
    timeval limit = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    const int accepted = SSL_accept(ssl);
    if (accepted == 1) {
      EXPECT_EQ(TLS1_2_VERSION, SSL_version(ssl));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    close(fd);
    peer.join();
    SSL_CTX_free(context);
    EXPECT_EQ(c.accepted, accepted == 1);
    EXPECT_EQ(c.accepted, client.exit_status == 0) << client.out << client.err;
  }
}

TEST_F(TlsContextsOpensslTest, AClientContextVerifiesThroughTheAuthorityFileOrDirectory) {
  // A directory of hashed links, as the library looks authorities up. The
  // server answers each connection on its own (-www), never reading input.
  const std::string ca_dir = dir_.file("authorities");
  ASSERT_EQ(0, quarlo_test::run_program({"mkdir", ca_dir}).exit_status);
  const RunResult hash =
      quarlo_test::run_program({"openssl", "x509", "-hash", "-noout", "-in", world_.ca.ca_cert()});
  ASSERT_EQ(0, hash.exit_status);
  ASSERT_EQ(0, symlink(world_.ca.ca_cert().c_str(),
                       (ca_dir + "/" + hash.out.substr(0, hash.out.find('\n')) + ".0").c_str()));

  BackgroundProcess server;
  ASSERT_TRUE(server.start({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                            world_.server.cert, "-key", world_.server.key, "-www"}));
  std::string line;
  for (int i = 0; i < 5 && line.rfind("ACCEPT ", 0) != 0; ++i) line = server.read_line();
  ASSERT_EQ(0u, line.rfind("ACCEPT ", 0)) << line;
  const int port = std::stoi(line.substr(line.rfind(':') + 1));

  struct Case {
    const char* name;
    const char* ca_file;
    const char* ca_dir;
    bool verified;
  };
  const std::string ca_file = world_.ca.ca_cert();
  const Case cases[] = {
      {"the authority file", ca_file.c_str(), "", true},
      {"the authority directory", "", ca_dir.c_str(), true},
      {"no authority", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world_.set("AUTH_SSL_CLIENT_CAFILE", c.ca_file);
    world_.set("AUTH_SSL_CLIENT_CADIR", c.ca_dir);
    SSL_CTX* context = method_.make_tls_context(Quarlo_Auth_SSL::Role::client);
    ASSERT_NE(nullptr, context);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in address = quarlo_test::loopback_address(port);
    ASSERT_EQ(0, connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address));
    timeval limit = {10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, fd);
    const int connected = SSL_connect(ssl);
    EXPECT_EQ(c.verified, connected == 1);
    EXPECT_EQ(c.verified, SSL_get_verify_result(ssl) == X509_V_OK);
    if (connected == 1) {
      EXPECT_EQ("/O=Quarlo/CN=named.example", Quarlo_Auth_SSL::peer_identity(ssl));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    close(fd);
    SSL_CTX_free(context);
  }
}

}  // namespace
