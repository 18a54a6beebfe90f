// Delegation of a proxy between two parties: over in-memory callbacks and
// over a connected socket pair, checked by the openssl command; end times,
// the proxy file's creation, and a side that gives up.
#include "quarlo_utils/x509/proxy_delegation.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <regex>
#include <thread>

#include "quarlo_platform/clock/clock.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/x509/proxy_queries.h"
#include "tests/quarlo_utils/x509/x509_fixture.h"
#include "tests/support/local_servers.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace quarlo;
using namespace x509_test;
using quarlo_test::read_file;
using quarlo_test::TempDir;
using quarlo_test::TestCertificateAuthority;

class ProxyDelegation : public ::testing::Test {
 protected:
  void SetUp() override {
    clear_config_knobs();
    user_ = ca_.issue("user", "/O=Quarlo Test/CN=Delegating User",
                      "subjectAltName=email:user@example.org\n", 5);
    ASSERT_TRUE(quarlo_test::file_exists(user_.credential));
  }
  void TearDown() override { clear_config_knobs(); }

  std::string verify(const std::string& proxy) {
    auto result = openssl({"verify", "-allow_proxy_certs", "-CAfile", ca_.ca_cert(), "-untrusted",
                           user_.cert, proxy});
    return result.exit_status == 0 ? result.out : "refused: " + result.out + result.err;
  }
  std::string text_of(const std::string& proxy) {
    return openssl({"x509", "-noout", "-text", "-in", proxy}).out;
  }

  TempDir dir_;
  TestCertificateAuthority ca_;
  TestCertificateAuthority::Issued user_;
};

TEST_F(ProxyDelegation, InMemoryMakesALimitedProxyFileTheAuthorityAccepts) {
  const std::string proxy = dir_ / "proxy";
  DelegationRun run = delegate_in_memory(user_.credential, proxy);
  ASSERT_EQ(run.accepted, 2);
  ASSERT_EQ(run.delegated, 0) << x509_last_error_text();
  ASSERT_EQ(run.completed, 0) << x509_last_error_text();
  EXPECT_EQ(run.end_out, 0);
  EXPECT_EQ(run.to_signer.empty_blocks_sent + run.to_receiver.empty_blocks_sent, 0);

  struct stat st {};
  ASSERT_EQ(stat(proxy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(verify(proxy), proxy + ": OK\n");

  const std::string text = text_of(proxy);
  EXPECT_NE(text.find("Proxy Certificate Information: critical"), std::string::npos) << text;
  EXPECT_NE(text.find("Policy Language: 1.3.6.1.4.1.3536.1.1.1.9"), std::string::npos) << text;

  char* subject = x509_proxy_subject_name(proxy.c_str());
  ASSERT_NE(subject, nullptr);
  EXPECT_TRUE(
      std::regex_match(subject, std::regex("/O=Quarlo Test/CN=Delegating User/CN=[0-9]{10}")))
      << subject;
  free(subject);

  // The file holds the proxy, its key and the signer's certificate.
  const std::string pem = read_file(proxy);
  EXPECT_NE(pem.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
  Certificates certificates(pem);
  ASSERT_EQ(certificates.all.size(), 2u);
  EXPECT_EQ(subject_of(certificates.all[1]), "/O=Quarlo Test/CN=Delegating User");
}

TEST_F(ProxyDelegation, FullCredentialsKnobGivesInheritAll) {
  insert_config_knob("DELEGATE_FULL_JOB_GSI_CREDENTIALS", "true");
  const std::string proxy = dir_ / "proxy";
  DelegationRun run = delegate_in_memory(user_.credential, proxy);
  ASSERT_EQ(run.completed, 0) << x509_last_error_text();
  EXPECT_EQ(verify(proxy), proxy + ": OK\n");
  const std::string text = text_of(proxy);
  EXPECT_NE(text.find("Proxy Certificate Information: critical"), std::string::npos) << text;
  EXPECT_NE(text.find("Policy Language: Inherit all"), std::string::npos) << text;
}

TEST_F(ProxyDelegation, RequestedEndLimitsTheProxyOnlyBeforeTheSignersExpiry) {
  Certificates signer(read_file(user_.cert));
  const time_t signer_end = time_of(X509_get0_notAfter(signer.first()));
  const time_t now = static_cast<time_t>(quarlo_platform::wall_clock_seconds());

  struct Case {
    time_t requested;
    time_t expected_not_after;
  } cases[] = {
      {now + 3600, now + 3600},
      {signer_end + 86400, signer_end},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string proxy = dir_ / ("proxy" + std::to_string(n++));
    DelegationRun run = delegate_in_memory(user_.credential, proxy, c.requested);
    ASSERT_EQ(run.completed, 0) << x509_last_error_text();
    EXPECT_EQ(run.end_out, c.requested) << "the slot reports the time asked for";
    Certificates made(read_file(proxy));
    EXPECT_EQ(time_of(X509_get0_notAfter(made.first())), c.expected_not_after);
  }
}

TEST_F(ProxyDelegation, AnExistingProxyFileIsNeitherOpenedNorChanged) {
  const std::string proxy = dir_ / "proxy";
  quarlo_test::write_file(proxy, "precious");
  DelegationRun run = delegate_in_memory(user_.credential, proxy);
  EXPECT_EQ(run.delegated, 0);
  EXPECT_EQ(run.completed, -1);
  EXPECT_STREQ(x509_last_error_text(), "Failed to open proxy file");
  EXPECT_EQ(read_file(proxy), "precious");
}

// A write cut short by the file-size limit (in a child, which the limit
// would otherwise stop) fails and leaves no partial key file behind.
TEST_F(ProxyDelegation, AShortWriteLeavesNoFile) {
  const std::string proxy = dir_ / "proxy";
  BlockQueue to_signer, to_receiver;
  X509DelegationState* state = nullptr;
  ASSERT_EQ(accept_proxy_delegation(proxy.c_str(), queue_receive, &to_receiver, queue_send,
                                    &to_signer, &state),
            2);
  ASSERT_EQ(delegate_proxy_file(user_.credential.c_str(), 0, nullptr, queue_receive, &to_signer,
                                queue_send, &to_receiver),
            0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{100, 100};
    setrlimit(RLIMIT_FSIZE, &limit);
    int result = complete_proxy_delegation(queue_receive, &to_receiver, state);
    bool right = result == -1 &&
                 std::string(x509_last_error_text()) == "Failed to write proxy file" &&
                 access(proxy.c_str(), F_OK) != 0;
    _exit(right ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(quarlo_test::exists_nofollow(proxy));
  // The retry the removal allows.
  EXPECT_EQ(complete_proxy_delegation(queue_receive, &to_receiver, state), 0)
      << x509_last_error_text();
  EXPECT_EQ(verify(proxy), proxy + ": OK\n");
}

TEST_F(ProxyDelegation, ASignerWithoutCredentialSendsAnEmptyBlockAndTheReceiverStops) {
  const std::string proxy = dir_ / "proxy";
  DelegationRun run = delegate_in_memory(dir_ / "missing", proxy);
  EXPECT_EQ(run.delegated, -1);
  EXPECT_EQ(run.to_receiver.empty_blocks_sent, 1);
  EXPECT_EQ(run.completed, -1);
  EXPECT_STREQ(x509_last_error_text(), "Failed to receive delegated proxy");
  EXPECT_FALSE(quarlo_test::exists_nofollow(proxy));
}

TEST_F(ProxyDelegation, SignerFailuresAndTheirTexts) {
  struct Case {
    std::string request;  // block the signer receives; "-" for none at all
    std::string signer;
    const char* error;
  } cases[] = {
      {"", user_.credential, "Failed to receive delegation request"},
      {"-", user_.credential, "Failed to receive delegation request"},
      {"not a request", dir_ / "missing", "Failed to read proxy file"},
      {"not a request", user_.credential, "X509Credential::Delegate() failed"},
  };
  for (const Case& c : cases) {
    BlockQueue to_signer, to_receiver;
    if (c.request != "-") to_signer.blocks.push_back(c.request);
    time_t end = -7;
    EXPECT_EQ(delegate_proxy_file(c.signer.c_str(), 0, &end, queue_receive, &to_signer, queue_send,
                                  &to_receiver),
              -1);
    EXPECT_STREQ(x509_last_error_text(), c.error);
    ASSERT_EQ(to_receiver.blocks.size(), 1u) << c.error;
    EXPECT_EQ(to_receiver.blocks[0], "") << "the peer is told at once";
  }
}

TEST_F(ProxyDelegation, ReceiverFailuresAndTheirTexts) {
  // The send of the request fails.
  BlockQueue to_receiver;
  auto refuse = [](void*, void*, size_t) { return -1; };
  EXPECT_EQ(accept_proxy_delegation((dir_ / "p").c_str(), queue_receive, &to_receiver, refuse,
                                    nullptr, nullptr),
            -1);
  EXPECT_STREQ(x509_last_error_text(), "Failed to send delegation request");

  // Certificates that do not parse, or belong to another key.
  Certificates other(read_file(user_.cert));
  unsigned char* der = nullptr;
  int der_size = i2d_X509(other.first(), &der);
  const std::string blocks[] = {"garbage", std::string(reinterpret_cast<char*>(der), der_size)};
  OPENSSL_free(der);
  for (const std::string& block : blocks) {
    BlockQueue to_signer, replies;
    X509DelegationState* state = nullptr;
    ASSERT_EQ(accept_proxy_delegation((dir_ / "p").c_str(), queue_receive, &replies, queue_send,
                                      &to_signer, &state),
              2);
    replies.blocks.push_back(block);
    EXPECT_EQ(complete_proxy_delegation(queue_receive, &replies, state), -1);
    EXPECT_STREQ(x509_last_error_text(), "X509Credential::Acquire() failed");
  }
  EXPECT_FALSE(quarlo_test::exists_nofollow(dir_ / "p"));
}

// Blocks over a stream socket: an 8-byte length, then the bytes. A receive
// that waits longer than the guard fails and says so.
struct SocketEnd {
  int fd;
  bool timed_out = false;
};

bool wait_readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, 20000) == 1;
}

bool read_exactly(SocketEnd* end, void* buffer, size_t size) {
  char* at = static_cast<char*>(buffer);
  while (size > 0) {
    if (!wait_readable(end->fd)) {
      end->timed_out = true;
      return false;
    }
    ssize_t got = recv(end->fd, at, size, 0);
    if (got <= 0) return false;
    at += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

int socket_send(void* argument, void* bytes, size_t size) {
  auto* end = static_cast<SocketEnd*>(argument);
  uint64_t length = size;
  std::string frame(reinterpret_cast<char*>(&length), sizeof length);
  frame.append(static_cast<const char*>(bytes), size);
  return send(end->fd, frame.data(), frame.size(), MSG_NOSIGNAL) ==
                 static_cast<ssize_t>(frame.size())
             ? 0
             : -1;
}

int socket_receive(void* argument, void** bytes, size_t* size) {
  auto* end = static_cast<SocketEnd*>(argument);
  *bytes = nullptr;
  *size = 0;
  uint64_t length = 0;
  if (!read_exactly(end, &length, sizeof length) || length > (1u << 20)) return -1;
  if (length == 0) return 0;
  void* buffer = malloc(length);
  if (!read_exactly(end, buffer, length)) {
    free(buffer);
    return -1;
  }
  *bytes = buffer;
  *size = length;
  return 0;
}

TEST_F(ProxyDelegation, OverAConnectedSocketPair) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  SocketEnd receiver{fds[0]}, signer{fds[1]};
  const std::string proxy = dir_ / "proxy";
  int delegated = -9;
  std::thread signer_side([&] {
    delegated = delegate_proxy_file(user_.credential.c_str(), 0, nullptr, socket_receive, &signer,
                                    socket_send, &signer);
  });
  int accepted = accept_proxy_delegation(proxy.c_str(), socket_receive, &receiver, socket_send,
                                         &receiver, nullptr);
  signer_side.join();
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(delegated, 0);
  ASSERT_EQ(accepted, 0) << x509_last_error_text();
  EXPECT_EQ(verify(proxy), proxy + ": OK\n");
  char* identity = x509_proxy_identity_name(proxy.c_str());
  EXPECT_STREQ(identity, "/O=Quarlo Test/CN=Delegating User");
  free(identity);
}

TEST_F(ProxyDelegation, OverASocketPairAFailingSignerStopsTheReceiverAtOnce) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  SocketEnd receiver{fds[0]}, signer{fds[1]};
  const std::string proxy = dir_ / "proxy";
  const std::string missing = dir_ / "missing";
  std::thread signer_side([&] {
    delegate_proxy_file(missing.c_str(), 0, nullptr, socket_receive, &signer, socket_send, &signer);
  });
  int accepted = accept_proxy_delegation(proxy.c_str(), socket_receive, &receiver, socket_send,
                                         &receiver, nullptr);
  signer_side.join();
  close(fds[0]);
  close(fds[1]);
  EXPECT_EQ(accepted, -1);
  EXPECT_STREQ(x509_last_error_text(), "Failed to receive delegated proxy");
  EXPECT_FALSE(receiver.timed_out) << "the empty block ended the wait";
}

}  // namespace
