// Bulk transfer outside the framing, with the session's stream ciphers and
// with the length sent ahead; refused with AES-GCM.
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "quarlo_io/crypto/crypt_key.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "tests/quarlo_io/tcp/reli_sock_test_support.h"
#include "tests/support/log_capture.h"

namespace {

using quarlo_test::Bytes;
using quarlo_test::key_of;
using quarlo_test::LogCapture;
using quarlo_test::pattern;
using quarlo_test::ReliPair;

struct BulkCase {
  const char* name;
  int protocol;  // 0: no key
  int key_length;
  bool send_length;
};

class BulkRoundTrip : public testing::TestWithParam<BulkCase> {};

TEST_P(BulkRoundTrip, TwoHundredKilobytesArriveIntactAndTheStreamsStayInStep) {
  const BulkCase& c = GetParam();
  ReliPair pair;
  if (c.protocol) {
    const quarlo::CryptKey key = key_of(c.protocol, c.key_length);
    ASSERT_EQ(1, pair.a.configure_crypto(true, &key, nullptr));
    ASSERT_EQ(1, pair.b.configure_crypto(true, &key, nullptr));
  }
  // A framed message first, so the bulk block follows real traffic.
  ASSERT_TRUE(quarlo_test::send_message(pair.a, pattern(100, 2)));
  ASSERT_EQ(pattern(100, 2), quarlo_test::receive_message(pair.b, 100));

  const Bytes block = pattern(200 * 1024, 3);
  int put = 0;
  std::thread writer([&] {
    put = pair.a.put_bytes_nobuffer(reinterpret_cast<const char*>(block.data()),
                                    static_cast<int>(block.size()), c.send_length);
  });
  Bytes got(block.size() + 10);
  const int max = c.send_length ? static_cast<int>(got.size()) : static_cast<int>(block.size());
  const int read =
      pair.b.get_bytes_nobuffer(reinterpret_cast<char*>(got.data()), max, c.send_length);
  writer.join();
  ASSERT_EQ(static_cast<int>(block.size()), put);
  ASSERT_EQ(static_cast<int>(block.size()), read);
  got.resize(block.size());
  EXPECT_EQ(block, got);

  // Framed messages go on afterwards in both directions.
  ASSERT_TRUE(quarlo_test::send_message(pair.a, pattern(5000, 4)));
  EXPECT_EQ(pattern(5000, 4), quarlo_test::receive_message(pair.b, 5000));
  ASSERT_TRUE(quarlo_test::send_message(pair.b, pattern(70, 5)));
  EXPECT_EQ(pattern(70, 5), quarlo_test::receive_message(pair.a, 70));
}

INSTANTIATE_TEST_SUITE_P(
    Ciphers, BulkRoundTrip,
    testing::Values(BulkCase{"plain_with_length", 0, 0, true},
                    BulkCase{"blowfish", quarlo::CRYPT_PROTOCOL_BLOWFISH, 16, false},
                    BulkCase{"blowfish_with_length", quarlo::CRYPT_PROTOCOL_BLOWFISH, 16, true},
                    BulkCase{"triple_des", quarlo::CRYPT_PROTOCOL_3DES, 24, false},
                    BulkCase{"triple_des_with_length", quarlo::CRYPT_PROTOCOL_3DES, 24, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReliSockBulk, AesGcmRefusesBothDirections) {
  ReliPair pair;
  const quarlo::CryptKey key = key_of(quarlo::CRYPT_PROTOCOL_AESGCM, 32);
  ASSERT_EQ(1, pair.a.configure_crypto(true, &key, nullptr));
  LogCapture log;
  char buffer[16] = "abc";
  EXPECT_EQ(-1, pair.a.put_bytes_nobuffer(buffer, 3, true));
  EXPECT_EQ(-1, pair.a.get_bytes_nobuffer(buffer, 16, false));
  EXPECT_TRUE(log.has_line_containing(
      "ReliSock::put_bytes_nobuffer is not allowed with AES encryption, failing"));
  EXPECT_TRUE(log.has_line_containing(
      "ReliSock::get_bytes_nobuffer is not allowed with AES encryption, failing"));
  EXPECT_EQ(0, pair.b.bytes_pending()) << "nothing may reach the wire";
}

TEST(ReliSockBulk, PeerLengthsBelowOneReadNothing) {
  struct Case {
    int length;
    int result;
  };
  for (const Case& c : {Case{-1, -1}, Case{0, 0}}) {
    SCOPED_TRACE(c.length);
    ReliPair pair;
    ASSERT_EQ(1, pair.a.encode_int_message(c.length, true));
    ASSERT_TRUE(quarlo_test::send_message(pair.a, {1, 2, 3}));
    char buffer[8] = {};
    EXPECT_EQ(c.result, pair.b.get_bytes_nobuffer(buffer, sizeof buffer, true));
    // Nothing of the following message was taken as raw bytes.
    if (c.result == 0) pair.b.end_of_message();
    EXPECT_EQ(Bytes({1, 2, 3}), quarlo_test::receive_message(pair.b, 3));
  }
}

TEST(ReliSockBulk, LengthLargerThanTheBufferIsRefused) {
  ReliPair pair;
  ASSERT_EQ(1, pair.a.encode_int_message(100, true));
  LogCapture log;
  char buffer[8] = {};
  EXPECT_EQ(-1, pair.b.get_bytes_nobuffer(buffer, sizeof buffer, true));
  EXPECT_TRUE(log.has_line_containing("ReliSock::get_bytes_nobuffer: data too large for buffer."));
}

TEST(ReliSockBulk, PeerThatDiesMidBlockFails) {
  ReliPair pair;
  const Bytes block = pattern(1000, 9);
  ASSERT_EQ(1, pair.a.encode_int_message(5000, true));
  ASSERT_EQ(1000, send(pair.a.get_file_desc(), block.data(), block.size(), MSG_NOSIGNAL));
  pair.a.close_socket();
  Bytes got(5000);
  LogCapture log;
  EXPECT_EQ(-1, pair.b.get_bytes_nobuffer(reinterpret_cast<char*>(got.data()), 5000, true));
  EXPECT_TRUE(log.has_line_containing("ReliSock::get_bytes_nobuffer: Failed to receive file."));
}

TEST(ReliSockBulk, UnreadBytesOfTheMessageRefuseTheSwitch) {
  ReliPair pair;
  ASSERT_TRUE(quarlo_test::send_message(pair.a, {1, 2, 3, 4}));
  pair.b.decode();
  ASSERT_TRUE(pair.b.msgReady());
  char buffer[8];
  EXPECT_EQ(-1, pair.b.get_bytes_nobuffer(buffer, sizeof buffer, false));
}

}  // namespace
