// MD5 codes: one-shot, keyed, incremental and over files.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "quarlo_utils/digests/digest_mac.h"
#include "quarlo_utils/digests/md5_digests.h"
#include "tests/support/child_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace {

// Takes over the digest and frees it, so a caller passes a malloc'ed block of 16 bytes and must
// not use it afterwards. Each step writes two digits and a terminator that the next step
// overwrites, which makes 32 digits and one final terminator.
std::string hex(unsigned char* digest) {
  char text[33];
  for (int i = 0; i < 16; ++i) snprintf(text + 2 * i, 3, "%02x", digest[i]);
  free(digest);
  return text;
}

// A key type shaped like the socket layer's session key.
struct Key {
  const unsigned char* key_data() const { return reinterpret_cast<const unsigned char*>("k3y!"); }
  int key_length() const { return 4; }
};

TEST(Md5Digests, OneShotAndKeyedForms) {
  EXPECT_EQ(hex(quarlo::md5_of("abc", 3)), "900150983cd24fb0d6963f7d28e17f72");
  // The key goes in front of the data, so the keyed form equals the plain MD5 of the 7 bytes
  // "k3y!abc".
  EXPECT_EQ(hex(quarlo::md5_of_keyed("abc", 3, Key())), hex(quarlo::md5_of("k3y!abc", 7)));
  unsigned char* expected = quarlo::md5_of("abc", 3);
  EXPECT_TRUE(quarlo::md5_matches(expected, "abc", 3));
  EXPECT_FALSE(quarlo::md5_matches(expected, "abd", 3));
  // A null expected digest counts as a mismatch.
  EXPECT_FALSE(quarlo::md5_matches(nullptr, "abc", 3));
  free(expected);
  expected = quarlo::md5_of_keyed("abc", 3, Key());
  EXPECT_TRUE(quarlo::md5_matches_keyed(expected, "abc", 3, Key()));
  // No key and length 0 give the keyless digest, which differs from the keyed one expected here.
  EXPECT_FALSE(quarlo::md5_matches_keyed(expected, "abc", 3, nullptr, 0));
  free(expected);
}

TEST(DigestMac, KeylessKeyedAndRestartedAfterEveryResult) {
  quarlo::DigestMac keyless;
  keyless.add("abc", 3);
  EXPECT_EQ(hex(keyless.result()), "900150983cd24fb0d6963f7d28e17f72");

  // The braces matter: with parentheses this line would declare a function.
  quarlo::DigestMac keyed{Key()};
  // Data may come in pieces; "ab" and "c" must give the same code as "abc" at once.
  keyed.add("ab", 2);
  keyed.add("c", 1);
  EXPECT_EQ(hex(keyed.result()), hex(quarlo::md5_of_keyed("abc", 3, Key())));
  // Without data in between, each result is the digest of the key alone.
  const std::string of_key = hex(quarlo::md5_of("k3y!", 4));
  EXPECT_EQ(hex(keyed.result()), of_key);
  EXPECT_EQ(hex(keyed.result()), of_key);

  // The code written into the caller's bytes is the same, and restarts too.
  unsigned char into[quarlo::kMacLength];
  keyed.add("abc", 3);
  keyed.result_into(into);
  // The bytes are copied to the heap because hex frees what it is given, and into is a local
  // array.
  EXPECT_EQ(hex(quarlo::md5_of_keyed("abc", 3, Key())),
            hex(static_cast<unsigned char*>(memcpy(malloc(16), into, 16))));
  keyed.result_into(into);
  EXPECT_EQ(of_key, hex(static_cast<unsigned char*>(memcpy(malloc(16), into, 16))));

  unsigned char* code = quarlo::md5_of_keyed("message", 7, Key());
  keyed.add("message", 7);
  EXPECT_TRUE(keyed.verify(code));
  keyed.add("massage", 7);
  EXPECT_FALSE(keyed.verify(code));
  keyed.add("message", 7);
  EXPECT_TRUE(keyed.verify(code));  // the failed check restarted the digest
  free(code);
}

TEST(DigestMac, FilesInBlocksEqualMd5sum) {
  quarlo_test::TempDir dir;
  const std::string path = dir / "three_mib";
  // The 17 extra bytes keep the length from being a multiple of a power-of-two block, so the last
  // read comes up short.
  quarlo_test::write_file(path, quarlo_test::patterned_bytes(3 * 1048576 + 17, 5));
  quarlo::DigestMac mac;
  ASSERT_TRUE(mac.addMDFile(path.c_str()));
  const quarlo_test::RunResult run = quarlo_test::run_program({"md5sum", path});
  ASSERT_EQ(run.exit_status, 0);
  // md5sum prints the 32 hex digits first and the file name after them.
  EXPECT_EQ(hex(mac.result()), run.out.substr(0, 32));

  quarlo_test::write_file(dir / "empty", "");
  quarlo::DigestMac keyed{Key()};
  // An empty file reads successfully and adds nothing, so the code is that of the key alone.
  EXPECT_TRUE(keyed.addMDFile((dir / "empty").c_str()));
  EXPECT_EQ(hex(keyed.result()), hex(quarlo::md5_of("k3y!", 4)));
}

TEST(DigestMac, UnreadableFilesAreReported) {
  quarlo_test::TempDir dir;
  const std::string missing = dir / "missing";
  quarlo::DigestMac mac;
  quarlo_test::LogCapture log;
  EXPECT_FALSE(mac.addMDFile(missing.c_str()));
  EXPECT_EQ(log.lines().back(), "addMDFile: can't open " + missing + ": " + strerror(ENOENT));
  // A directory opens but cannot be read.
  EXPECT_FALSE(mac.addMDFile(dir.path().c_str()));
  EXPECT_EQ(log.lines().back(),
            "addMDFile: error reading from " + dir.path() + ": " + strerror(EISDIR));
  // This is the MD5 of no input: neither failed call fed anything into the digest, and the object
  // still gives a result after them.
  EXPECT_EQ(hex(mac.result()), "d41d8cd98f00b204e9800998ecf8427e");
}

}  // namespace
