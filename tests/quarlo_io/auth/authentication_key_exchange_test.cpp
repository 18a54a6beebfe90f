// The session key's way from server to client after a method succeeded:
// real ends on both sides, and a client against a server that sends what
// the test scripts.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarlo_io/crypto/crypt_key.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_utils/errors/error_stack.h"
#include "tests/quarlo_io/auth/authentication_test_support.h"
#include "tests/quarlo_io/tcp/reli_sock_test_support.h"
#include "tests/support/log_capture.h"

namespace authentication_key_exchange_test {
namespace {

using quarlo::CryptKey;
using quarlo::ErrorStack;
using quarlo_test::AuthPair;
using quarlo_test::AuthWorld;
using quarlo_test::Bytes;
using quarlo_test::EndResults;
using quarlo_test::has_entry;
using quarlo_test::run_ends;

class KeyExchangeTest : public testing::Test {
 protected:
  KeyExchangeTest() { world_.set("SEC_CLAIMTOBE_USER", "alice"); }
  AuthWorld world_;
  quarlo_test::LogCapture log_;
};

TEST_F(KeyExchangeTest, TheClientReceivesTheServersKey) {
  AuthPair pair;
  const CryptKey sent = quarlo_test::key_of(quarlo::CRYPT_PROTOCOL_AESGCM, 32);
  CryptKey* server_key = new CryptKey(sent.key_data(), sent.key_length(), sent.protocol(), 300);
  CryptKey* client_key = nullptr;
  const EndResults results = run_ends(
      [&] {
        return pair.client.run_authentication(client_key, "CLAIMTOBE", nullptr, -1, false, nullptr);
      },
      [&] {
        return pair.server.run_authentication(server_key, "CLAIMTOBE", nullptr, -1, false, nullptr);
      });
  EXPECT_EQ(1, results.client);
  EXPECT_EQ(1, results.server);
  ASSERT_NE(nullptr, client_key);
  EXPECT_EQ(32, client_key->key_length());
  EXPECT_EQ(0, memcmp(sent.key_data(), client_key->key_data(), 32));
  EXPECT_EQ(quarlo::CRYPT_PROTOCOL_AESGCM, client_key->protocol());
  EXPECT_EQ(300, client_key->duration());
  EXPECT_TRUE(log_.has_line_containing("AUTHENTICATE: Exchanging keys with remote side."));
  delete client_key;
  delete server_key;
}

// The bytes the server sends: the handshake's pick and the claim's reply
// (8 bytes each), then the key messages, if any.
TEST_F(KeyExchangeTest, OnlyAKeySlotBringsKeyMessages) {
  struct Case {
    bool key_slots;
    double server_bytes;
  };
  for (const Case c : {Case{false, 16}, Case{true, 24}}) {
    SCOPED_TRACE(c.key_slots);
    AuthPair pair;
    CryptKey placeholder;
    CryptKey* client_key = &placeholder;  // set to null by the exchange
    CryptKey* server_key = nullptr;
    const EndResults results = run_ends(
        [&] {
          return c.key_slots
                     ? pair.client.run_authentication(client_key, "CLAIMTOBE", nullptr, -1, false,
                                                      nullptr)
                     : pair.client.run_authentication("CLAIMTOBE", nullptr, -1, false, nullptr);
        },
        [&] {
          return c.key_slots
                     ? pair.server.run_authentication(server_key, "CLAIMTOBE", nullptr, -1, false,
                                                      nullptr)
                     : pair.server.run_authentication("CLAIMTOBE", nullptr, -1, false, nullptr);
        });
    EXPECT_EQ(1, results.client);
    EXPECT_EQ(1, results.server);
    EXPECT_EQ(c.server_bytes, pair.server.sent_byte_count());
    EXPECT_EQ(c.server_bytes, pair.client.received_byte_count());
    if (c.key_slots) {
      EXPECT_EQ(nullptr, client_key);
    }
    // Nothing of the exchange is left in the way of the next message.
    ASSERT_TRUE(pair.server.encode_int_message(77, true));
    int next = 0;
    ASSERT_TRUE(pair.client.decode_int_message(next, true));
    EXPECT_EQ(77, next);
  }
}

// Wire forms of a scripted server's messages.
Bytes int_bytes(int value) {
  const uint32_t bits = static_cast<uint32_t>(value);
  const unsigned char pad = value < 0 ? 0xFF : 0x00;
  return {pad,
          pad,
          pad,
          pad,
          static_cast<unsigned char>(bits >> 24),
          static_cast<unsigned char>(bits >> 16),
          static_cast<unsigned char>(bits >> 8),
          static_cast<unsigned char>(bits)};
}

Bytes ints(std::initializer_list<int> values) {
  Bytes out;
  for (int value : values) {
    const Bytes one = int_bytes(value);
    out.insert(out.end(), one.begin(), one.end());
  }
  return out;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Plays the server's part of the handshake and of the claim, then sends
// the key messages as given, then goes away.
int scripted_server(quarlo::ReliSock& server, const std::vector<Bytes>& key_messages) {
  int mask = 0;
  if (!server.decode_int_message(mask, true) || !server.encode_int_message(2, true)) return 0;
  server.decode();
  int flag = 0;
  std::string name;
  if (!server.code(flag) || !server.code(name) || !server.end_of_message()) return 0;
  if (!server.encode_int_message(1, true)) return 0;
  for (const Bytes& message : key_messages) {
    if (!quarlo_test::send_message(server, message)) return 0;
  }
  server.close_socket();
  return 1;
}

TEST_F(KeyExchangeTest, TheClientTrustsNoLengthItWasSent) {
  enum Slot { kNull, kUntouched, kKey };
  struct Case {
    const char* name;
    std::vector<Bytes> messages;
    int result;
    Slot slot;
    int key_length;  // of the key received
  };
  const Bytes wrapped16 = quarlo_test::pattern(16, 3);
  const Bytes wrapped32 = quarlo_test::pattern(32, 3);
  const Case cases[] = {
      {"whole", {ints({1}), ints({16, 1, 0, 16}) + wrapped16}, 1, kKey, 16},
      {"key shorter than the bytes", {ints({1}), ints({16, 1, 0, 32}) + wrapped32}, 1, kKey, 16},
      {"largest wrapped length",
       {ints({1}), ints({16, 1, 0, 1048576}) + quarlo_test::pattern(1048576, 3)},
       1,
       kKey,
       16},
      // A key shorter than its cipher needs: AES takes 32 bytes, triple DES
      // pads any key out to its 24.
      {"AES key of 1 byte", {ints({1}), ints({1, 3, 0, 16}) + wrapped16}, 0, kNull, 0},
      {"AES key of 31 bytes", {ints({1}), ints({31, 3, 0, 32}) + wrapped32}, 0, kNull, 0},
      {"AES key of 32 bytes", {ints({1}), ints({32, 3, 0, 32}) + wrapped32}, 1, kKey, 32},
      {"3DES key of 1 byte", {ints({1}), ints({1, 2, 0, 16}) + wrapped16}, 1, kKey, 1},
      {"no key", {ints({0})}, 1, kNull, 0},
      {"wrapped length 0", {ints({1}), ints({16, 3, 0, 0})}, 0, kNull, 0},
      {"negative wrapped length", {ints({1}), ints({16, 3, 0, -5}) + wrapped16}, 0, kNull, 0},
      {"wrapped length past 1 MiB",
       {ints({1}), ints({16, 3, 0, 1048577}) + wrapped16},
       0,
       kNull,
       0},
      {"key length 0", {ints({1}), ints({0, 3, 0, 16}) + wrapped16}, 0, kNull, 0},
      {"negative key length", {ints({1}), ints({-1, 3, 0, 16}) + wrapped16}, 0, kNull, 0},
      {"key longer than the bytes", {ints({1}), ints({17, 3, 0, 16}) + wrapped16}, 0, kNull, 0},
      {"fewer bytes than announced",
       {ints({1}), ints({16, 3, 0, 16}) + quarlo_test::pattern(8, 3)},
       0,
       kNull,
       0},
      {"more in the flag's message", {ints({1, 5})}, 0, kNull, 0},
      {"the server goes after the flag", {ints({1})}, 0, kUntouched, 0},
      {"the server goes before the flag", {}, 0, kNull, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AuthPair pair;
    CryptKey placeholder;
    CryptKey* client_key = &placeholder;
    ErrorStack errors;
    const EndResults results = run_ends(
        [&] {
          return pair.client.run_authentication(client_key, "CLAIMTOBE", &errors, -1, false,
                                                nullptr);
        },
        [&] { return scripted_server(pair.server, c.messages); });
    EXPECT_EQ(1, results.server);
    EXPECT_EQ(c.result, results.client);
    EXPECT_EQ(c.result == 0, has_entry(errors, 1005, "Failed to securely exchange session key"))
        << errors.fullText();
    switch (c.slot) {
      case kNull: EXPECT_EQ(nullptr, client_key); break;
      case kUntouched: EXPECT_EQ(&placeholder, client_key); break;
      case kKey:
        ASSERT_TRUE(client_key != nullptr && client_key != &placeholder);
        EXPECT_EQ(c.key_length, client_key->key_length());
        EXPECT_EQ(
            0, memcmp(wrapped32.data(), client_key->key_data(), static_cast<size_t>(c.key_length)));
        delete client_key;
        break;
    }
  }
}

}  // namespace
}  // namespace authentication_key_exchange_test
