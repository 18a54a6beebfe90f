// The per-process stream of AES-GCM IV bases: never the same bytes twice,
// not in a forked child either, and a test's random source still rules.
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "quarlo_io/crypto/crypt_key_utils.h"
#include "quarlo_io/crypto/iv_base_stream.h"

namespace iv_base_stream_test {
namespace {

std::string draw() {
  unsigned char bytes[16];
  EXPECT_EQ(1, quarlo::crypt_iv_base_bytes(bytes, sizeof bytes));
  return std::string(reinterpret_cast<char*>(bytes), sizeof bytes);
}

TEST(IvBaseStream, BasesNeverRepeatInAProcessNorAcrossAFork) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(seen.insert(draw()).second);
  EXPECT_EQ(0u, seen.count(std::string(16, '\0')));

  // A child sharing the parent's stream would draw what the parent draws
  // next; each keys a stream of its own.
  int ends[2];
  ASSERT_EQ(0, pipe(ends));
  const pid_t child = fork();
  if (child == 0) {
    const std::string first = draw() + draw();
    _exit(write(ends[1], first.data(), first.size()) == 32 ? 0 : 1);
  }
  close(ends[1]);
  const std::string parent_next = draw() + draw();
  char child_first[32];
  ASSERT_EQ(32, read(ends[0], child_first, sizeof child_first));
  close(ends[0]);
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  EXPECT_NE(parent_next, std::string(child_first, 32));
  EXPECT_EQ(0u, seen.count(std::string(child_first, 16)));
}

int failing_source(unsigned char*, int) { return 0; }
int constant_source(unsigned char* out, int length) {
  for (int i = 0; i < length; ++i) out[i] = 0x5a;
  return 1;
}

TEST(IvBaseStream, ATestsRandomSourceIsUsedInstead) {
  unsigned char bytes[16];
  const quarlo::CryptRandomSource old = quarlo::set_crypt_random_source(failing_source);
  EXPECT_EQ(0, quarlo::crypt_iv_base_bytes(bytes, sizeof bytes));
  quarlo::set_crypt_random_source(constant_source);
  EXPECT_EQ(1, quarlo::crypt_iv_base_bytes(bytes, sizeof bytes));
  quarlo::set_crypt_random_source(old);
  EXPECT_EQ(std::string(16, '\x5a'), std::string(reinterpret_cast<char*>(bytes), 16));
  EXPECT_NE(std::string(16, '\x5a'), draw());
}

}  // namespace
}  // namespace iv_base_stream_test
