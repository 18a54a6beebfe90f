// Proxy delegation between the two ends of a loopback connection, and the
// block callbacks against a raw peer: the wire form of a block, and lengths
// no proxy chain has.
#include <sys/stat.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/x509/proxy_delegation.h"
#include "quarlo_utils/x509/proxy_queries.h"
#include "quarlo_utils/x509/x509_error.h"
#include "tests/quarlo_io/tcp/reli_sock_test_support.h"
#include "tests/quarlo_utils/x509/x509_fixture.h"
#include "tests/support/local_servers.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

using quarlo_test::Bytes;
using quarlo_test::header;
using quarlo_test::ReliAndRaw;
using quarlo_test::ReliPair;
using quarlo_test::TempDir;
using quarlo_test::TestCertificateAuthority;

class SocketDelegation : public testing::Test {
 protected:
  void SetUp() override {
    quarlo::clear_config_knobs();
    const TestCertificateAuthority::Issued user =
        ca_.issue("user", "/O=Quarlo Test/CN=Delegating User", "", 5);
    // The credential handed on is itself a proxy, as a job's would be.
    const x509_test::DelegationRun first = x509_test::delegate_in_memory(user.credential, proxy_);
    ASSERT_EQ(0, first.completed) << quarlo::x509_last_error_text();
    char* subject = quarlo::x509_proxy_subject_name(proxy_.c_str());
    ASSERT_NE(nullptr, subject);
    proxy_subject_ = subject;
    free(subject);
  }
  void TearDown() override { quarlo::clear_config_knobs(); }

  // The delegated proxy in target: its own key, and signed by our proxy.
  void expect_delegated_proxy(const std::string& target) {
    struct stat st {};
    ASSERT_EQ(0, stat(target.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    const std::string pem = quarlo_test::read_file(target);
    EXPECT_NE(std::string::npos, pem.find("-----BEGIN PRIVATE KEY-----"));
    x509_test::Certificates certificates(pem);
    ASSERT_EQ(3u, certificates.all.size());
    EXPECT_EQ(proxy_subject_, x509_test::subject_of(certificates.all[1]));
    const std::string subject = x509_test::subject_of(certificates.all[0]);
    EXPECT_EQ(0u, subject.rfind(proxy_subject_ + "/CN=", 0)) << subject;
  }

  TempDir dir_;
  TestCertificateAuthority ca_;
  std::string proxy_ = dir_ / "proxy";
  std::string proxy_subject_;
  ReliPair pair_;
};

TEST_F(SocketDelegation, DestinationHoldsTheDelegatedProxyAndTheStreamGoesOn) {
  const std::string target = dir_ / "delegated";
  int put = 99;
  time_t end = -7;
  // The delegating end first waits for the request while the other end
  // makes a 2048-bit RSA key: seconds on a loaded machine, with a long tail.
  pair_.a.set_timeout_raw(60);
  std::thread delegating([&] {
    int64_t size = -7;
    put = pair_.a.put_x509_delegation(size, proxy_.c_str(), 0, &end);
    EXPECT_EQ(0, size);
  });
  EXPECT_EQ(0, pair_.b.get_x509_delegation(target.c_str(), true, nullptr))
      << quarlo::x509_last_error_text();
  delegating.join();
  EXPECT_EQ(0, put);
  EXPECT_EQ(0, end);
  expect_delegated_proxy(target);
  ASSERT_TRUE(quarlo_test::send_message(pair_.a, quarlo_test::pattern(10)));
  EXPECT_EQ(quarlo_test::pattern(10), quarlo_test::receive_message(pair_.b, 10));
}

TEST_F(SocketDelegation, ContinuationIsCompletedByTheFinishCall) {
  const std::string target = dir_ / "delegated";
  int put = 99;
  // The request (and its new key) is made before the delegating end starts,
  // so no wait of either end spans the key's making.
  quarlo::X509DelegationState* state = nullptr;
  ASSERT_EQ(1, pair_.b.get_x509_delegation(target.c_str(), false, &state));
  ASSERT_NE(nullptr, state);
  std::thread delegating([&] {
    int64_t size = 0;
    put = pair_.a.put_x509_delegation(size, proxy_.c_str(), 0, nullptr);
  });
  EXPECT_EQ(0, pair_.b.get_x509_delegation_finish(target.c_str(), true, state));
  delegating.join();
  EXPECT_EQ(0, put);
  expect_delegated_proxy(target);
}

TEST_F(SocketDelegation, SignerWithoutACredentialFailsBothSidesAtOnce) {
  const std::string target = dir_ / "delegated";
  int put = 99;
  std::thread delegating([&] {
    int64_t size = 0;
    put = pair_.a.put_x509_delegation(size, (dir_ / "missing").c_str(), 0, nullptr);
  });
  quarlo_test::LogCapture log;
  EXPECT_EQ(2, pair_.b.get_x509_delegation(target.c_str(), false, nullptr));
  delegating.join();
  EXPECT_EQ(-1, put);
  EXPECT_FALSE(quarlo_test::file_exists(target));
  EXPECT_TRUE(log.has_line_containing(
      "ReliSock::get_x509_delegation_finish(): delegation failed to complete: Failed to receive "
      "delegated proxy"));
}

TEST(DelegationBlocks, EmptyBlockIsOneMessageOfItsLengthAlone) {
  ReliAndRaw link;
  ASSERT_EQ(0, quarlo::relisock_gsi_put(&link.sock, nullptr, 0));
  Bytes expected = header(1, 8);
  expected.resize(expected.size() + 8, 0);
  EXPECT_EQ(expected, link.recv_raw(expected.size()));
  EXPECT_EQ(0, link.unread_on_sock());

  // And the receiving callback makes a null block of it.
  link.send_raw(expected);
  void* block = reinterpret_cast<void*>(1);
  size_t size = 7;
  EXPECT_EQ(0, quarlo::relisock_gsi_get(&link.sock, &block, &size));
  EXPECT_EQ(nullptr, block);
  EXPECT_EQ(0u, size);
}

// Lengths no proxy chain has fail the block before anything is allocated;
// a block cut short fails too; the next message is read normally.
TEST(DelegationBlocks, ImpossibleOrShortLengthsFailCleanly) {
  struct Case {
    const char* name;
    uint64_t length;
    size_t bytes_present;
  } cases[] = {
      {"two_to_the_fortieth", uint64_t{1} << 40, 0},
      {"one_above_a_mebibyte", (1u << 20) + 1, 100},
      {"all_ones", ~uint64_t{0}, 0},
      {"shorter_than_announced", 100, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReliAndRaw link;
    Bytes message = header(1, static_cast<uint32_t>(8 + c.bytes_present));
    for (int shift = 56; shift >= 0; shift -= 8) {
      message.push_back(static_cast<unsigned char>(c.length >> shift));
    }
    message.resize(message.size() + c.bytes_present, 0x5A);
    link.send_raw(message);
    const Bytes next = {1, 0, 0, 0, 2, 'o', 'k'};
    link.send_raw(next);

    void* block = reinterpret_cast<void*>(1);
    size_t size = 7;
    EXPECT_EQ(-1, quarlo::relisock_gsi_get(&link.sock, &block, &size));
    EXPECT_EQ(nullptr, block);
    EXPECT_EQ(0u, size);
    EXPECT_EQ((Bytes{'o', 'k'}), quarlo_test::receive_message(link.sock, 2));
  }
}

}  // namespace
