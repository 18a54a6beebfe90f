// What the file-transfer tests share: a transfer between the two ends of a
// loopback pair (the sender on a thread of its own), the session keys of
// both ends, and checks that the connection is still in step afterwards.
#pragma once

#include <openssl/evp.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "quarlo_io/crypto/crypt_key.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/settings/subsystem_info.h"
#include "tests/quarlo_io/tcp/reli_sock_test_support.h"

namespace quarlo_test {

// The runtime is single-threaded, and both ends of these transfers ask for
// the program's subsystem as they open their files: it is made once here,
// before any test starts its second thread.
inline const bool subsystem_made_before_threads = quarlo::get_mySubSystem() != nullptr;

// What each side of one transfer answered.
struct TransferOutcome {
  int put = 99;
  int64_t put_size = -7;
  int put_errno = 0;
  int get = 99;
  int64_t get_size = -7;
  int get_errno = 0;
};

using PutSide = std::function<int(quarlo::ReliSock&, int64_t&)>;
using GetSide = std::function<int(quarlo::ReliSock&, int64_t&)>;

// Runs put on sender and get on receiver at once; each caller ends its
// message afterwards, as the protocol leaves that to them.
inline TransferOutcome transfer(quarlo::ReliSock& sender, quarlo::ReliSock& receiver,
                                const PutSide& put, const GetSide& get) {
  TransferOutcome out;
  std::thread sending([&] {
    out.put = put(sender, out.put_size);
    out.put_errno = errno;
    sender.end_of_message();
  });
  out.get = get(receiver, out.get_size);
  out.get_errno = errno;
  receiver.end_of_message();
  sending.join();
  return out;
}

// Both ends use one session key and encrypt.
inline void share_key(ReliPair& pair, int protocol, int length) {
  const quarlo::CryptKey key = key_of(protocol, length);
  ASSERT_EQ(1, pair.a.configure_crypto(true, &key, nullptr));
  ASSERT_EQ(1, pair.b.configure_crypto(true, &key, nullptr));
}

// A message each way arrives intact: nothing of the transfer was left over.
inline void expect_in_step(ReliPair& pair) {
  ASSERT_TRUE(send_message(pair.a, pattern(300, 41)));
  EXPECT_EQ(pattern(300, 41), receive_message(pair.b, 300));
  ASSERT_TRUE(send_message(pair.b, pattern(20, 42)));
  EXPECT_EQ(pattern(20, 42), receive_message(pair.a, 20));
}

inline std::string as_text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

inline std::string sha256_of(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<char*>(digest), length);
}

}  // namespace quarlo_test
