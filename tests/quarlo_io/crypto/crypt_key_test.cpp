// Session keys as values, and the key utilities.
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarlo_io/crypto/crypt_key.h"
#include "quarlo_io/crypto/crypt_key_utils.h"
#include "quarlo_io/crypto/hmac_functions.h"
#include "tests/quarlo_io/crypto/crypto_test_support.h"
#include "tests/support/child_process.h"

namespace crypt_key_test {
namespace {

using quarlo::CryptKey;
using quarlo_test::from_hex;
using quarlo_test::to_hex;
using Bytes = std::vector<unsigned char>;

// Gives 1, 2, 3 and so on. Up to 255 the values are distinct and nonzero, so a misplaced byte or a
// stray terminator shows in a comparison.
Bytes numbered(int count) {
  Bytes bytes;
  for (int i = 0; i < count; ++i) bytes.push_back(static_cast<unsigned char>(i + 1));
  return bytes;
}

TEST(CryptKey, EmptyKeysHaveNoBytesAndCopiesAreDeep) {
  const unsigned char bytes[3] = {7, 8, 9};
  // Four ways to have no key: the default, a null pointer despite a length of 5, a length of zero,
  // and a negative length. They must all look alike afterwards.
  for (const CryptKey& empty : {CryptKey(), CryptKey(nullptr, 5, 1, 0), CryptKey(bytes, 0, 1, 0),
                                CryptKey(bytes, -2, 1, 0)}) {
    EXPECT_EQ(empty.key_data(), nullptr);
    EXPECT_EQ(empty.key_length(), 0);
    // With no bytes there is nothing to repeat, so padding gives null and not a block of zeros.
    EXPECT_EQ(empty.padded_key(8), nullptr);
  }
  CryptKey key(bytes, 3, quarlo::CRYPT_PROTOCOL_3DES, 600);
  EXPECT_EQ(key.key_data()[3], 0);  // the extra terminating byte
  CryptKey copy(key);
  // Each object owns its buffer, so destroying or reassigning one cannot affect the other.
  EXPECT_NE(copy.key_data(), key.key_data());
  EXPECT_EQ(memcmp(copy.key_data(), bytes, 3), 0);
  EXPECT_EQ(copy.protocol(), quarlo::CRYPT_PROTOCOL_3DES);
  EXPECT_EQ(copy.duration(), 600);
  CryptKey assigned;
  assigned = key;
  // Self-assignment must keep the bytes. An assignment that released the old buffer before copying
  // would read freed memory here.
  assigned = assigned;
  EXPECT_EQ(assigned.key_length(), 3);
  EXPECT_EQ(assigned.key_data()[2], 9);
  // Assigning an empty key has to drop the old bytes, not leave them in place.
  assigned = CryptKey();
  EXPECT_EQ(assigned.key_data(), nullptr);
}

TEST(CryptKey, PaddedKeyRepeatsShortKeysAndFoldsLongOnes) {
  const Bytes key16 = numbered(16);
  const CryptKey short_key(key16.data(), 16, quarlo::CRYPT_PROTOCOL_3DES, 0);
  // The caller owns the padded buffer and frees it. Here 16 bytes become 24: values 1 to 16
  // followed by 1 to 8.
  unsigned char* padded = short_key.padded_key(24);
  ASSERT_NE(padded, nullptr);
  Bytes expected = key16;
  expected.insert(expected.end(), key16.begin(), key16.begin() + 8);
  EXPECT_EQ(Bytes(padded, padded + 24), expected);
  // The buffer is one byte longer than asked for, with a zero at the end as in key_data.
  EXPECT_EQ(padded[24], 0);
  free(padded);

  const Bytes key30 = numbered(30);
  const CryptKey long_key(key30.data(), 30, quarlo::CRYPT_PROTOCOL_3DES, 0);
  padded = long_key.padded_key(24);
  expected.assign(key30.begin(), key30.begin() + 24);
  // The six bytes beyond the 24th are XORed onto the front, so they still influence the key.
  // Position 0 becomes 1 XOR 25 = 24, and positions 6 to 23 stay as they were.
  for (int i = 24; i < 30; ++i)
    expected[static_cast<size_t>(i - 24)] ^= key30[static_cast<size_t>(i)];
  EXPECT_EQ(Bytes(padded, padded + 24), expected);
  free(padded);

  EXPECT_EQ(long_key.padded_key(0), nullptr);  // no place to fold into
}

// Returning 0 reports failure, and the buffer is left unwritten.
int failing_generator(unsigned char*, int) { return 0; }

TEST(CryptKeyUtils, RandomKeysAndTheirFailure) {
  // The argument counts random bytes, not digits: 4 bytes make 8 hex characters.
  char* hex = quarlo::crypt_random_hex_key(4);
  ASSERT_NE(hex, nullptr);
  const std::string text = hex;
  free(hex);
  EXPECT_EQ(text.size(), 8u);
  for (char c : text)
    EXPECT_TRUE(isdigit(static_cast<unsigned char>(c)) || (c >= 'a' && c <= 'f')) << text;

  unsigned char* a = quarlo::crypt_random_key(32);
  unsigned char* b = quarlo::crypt_random_key(32);
  ASSERT_TRUE(a && b);
  // Two honest 32-byte draws coincide with a chance of about 1 in 2^256, so this does not fail by
  // accident.
  EXPECT_NE(to_hex(a, 32), to_hex(b, 32));
  free(a);
  free(b);

  // The source is shared by the whole process, so the old one is kept and put back. The checks in
  // between are EXPECT, not ASSERT, so that a failure cannot skip the restoring call.
  const quarlo::CryptRandomSource old = quarlo::set_crypt_random_source(failing_generator);
  EXPECT_EQ(quarlo::crypt_random_key(16), nullptr);
  EXPECT_EQ(quarlo::crypt_random_hex_key(4), nullptr);
  quarlo::set_crypt_random_source(old);
  a = quarlo::crypt_random_key(16);
  EXPECT_NE(a, nullptr);
  free(a);
}

TEST(CryptKeyUtils, HashOfTextAndPaddedLengths) {
  // The expected value is the MD5 digest of the three letters, without the terminating zero.
  unsigned char* digest = quarlo::crypt_hash_key_text("abc");
  EXPECT_EQ(to_hex(digest, 16), "900150983cd24fb0d6963f7d28e17f72");
  free(digest);
  // The length goes to the next multiple strictly above it, so at least one byte is always added:
  // 15 gives 16, but 16 gives 24 and 0 gives 8.
  EXPECT_EQ(quarlo::crypt_padded_length(15, 8), 16);
  EXPECT_EQ(quarlo::crypt_padded_length(16, 8), 24);
  EXPECT_EQ(quarlo::crypt_padded_length(0, 8), 8);
}

// RFC 5869, the SHA-256 cases.
TEST(HkdfSha256, MatchesTheReferenceCases) {
  // The expected output also sets how many bytes are requested, since its hex text is twice as
  // long as the result.
  struct Case {
    Bytes key, salt, info;
    const char* okm;
  };
  Bytes long_key, long_salt, long_info;
  // The three runs are 0x00 to 0x4f, 0x60 to 0xaf and 0xb0 to 0xff, so the last one just fits in a
  // byte.
  for (int i = 0; i < 80; ++i) {
    long_key.push_back(static_cast<unsigned char>(i));
    long_salt.push_back(static_cast<unsigned char>(0x60 + i));
    long_info.push_back(static_cast<unsigned char>(0xb0 + i));
  }
  const Case cases[] = {
      {Bytes(22, 0x0b), from_hex("000102030405060708090a0b0c"), from_hex("f0f1f2f3f4f5f6f7f8f9"),
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {long_key, long_salt, long_info,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e5"
       "9"
       "0e09da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {Bytes(22, 0x0b),
       {},
       {},
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.okm);
    Bytes out(strlen(c.okm) / 2);
    // In the last case salt and info are empty vectors, whose data() may be null. A null pointer
    // with length 0 must therefore be accepted.
    ASSERT_EQ(quarlo::hkdf_sha256(c.key.data(), c.key.size(), c.salt.data(), c.salt.size(),
                                  c.info.data(), c.info.size(), out.data(), out.size()),
              0);
    EXPECT_EQ(to_hex(out), c.okm);
  }
  // More than 255 blocks cannot be expanded.
  Bytes too_long(255 * 32 + 1);
  // 255 * 32 is 8160 and this asks for 8161. HKDF numbers its blocks with a single byte, so there
  // is no block 256 to take the last byte from.
  EXPECT_EQ(quarlo::hkdf_sha256(cases[0].key.data(), 22, nullptr, 0, nullptr, 0, too_long.data(),
                                too_long.size()),
            -1);
  // A null key with a nonzero length is refused. The output size is valid here, so the key alone
  // causes the failure.
  EXPECT_EQ(quarlo::hkdf_sha256(nullptr, 4, nullptr, 0, nullptr, 0, too_long.data(), 32), -1);
}

// RFC 2202, HMAC-SHA1: key and data must not be swapped.
TEST(HmacSha1, MatchesTheReferenceCases) {
  struct Case {
    Bytes key;
    std::string data;
    const char* digest;
  };
  // The 80-byte key exceeds SHA-1's 64-byte block and is hashed down first, a separate path from
  // the two shorter keys.
  const Case cases[] = {
      {Bytes(20, 0x0b), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
      {Bytes{'J', 'e', 'f', 'e'}, "what do ya want for nothing?",
       "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
      {Bytes(80, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.digest);
    unsigned char out[64] = {};
    // Any value other than 20 would do: it shows that the call writes the length itself.
    unsigned int length = 99;
    quarlo::hmac_sha1(reinterpret_cast<const unsigned char*>(c.data.data()), c.data.size(),
                      c.key.data(), c.key.size(), out, &length);
    ASSERT_EQ(20u, length);
    EXPECT_EQ(to_hex(out, 20), c.digest);
  }
  unsigned int length = 99;
  // The length must be set to 0 even though nothing is computed, so a caller never reads a stale
  // size.
  quarlo::hmac_sha1(nullptr, 4, nullptr, 0, nullptr, &length);
  EXPECT_EQ(0u, length) << "no output buffer, no digest";
}

TEST(CryptKeyUtils, DerivedKeyEqualsOpenSslsHkdf) {
  const std::string secret = "a shared secret of the pool";
  unsigned char* key = quarlo::crypt_derive_key(
      reinterpret_cast<const unsigned char*>(secret.data()), static_cast<int>(secret.size()), 32);
  ASSERT_NE(key, nullptr);
  // The salt and info strings must equal the ones built into crypt_derive_key. Changing either
  // there changes every derived key, and this comparison would then fail.
  const quarlo_test::RunResult run = quarlo_test::run_program(
      {"openssl", "kdf", "-keylen", "32", "-kdfopt", "digest:SHA256", "-kdfopt",
       "hexkey:" + to_hex(reinterpret_cast<const unsigned char*>(secret.data()), secret.size()),
       "-kdfopt", "salt:tolvexar", "-kdfopt", "info:keygen", "HKDF"});
  ASSERT_EQ(run.exit_status, 0) << run.err;
  std::string expected;
  // The tool prints upper-case pairs separated by colons. Keeping only hex digits and lowering
  // them turns "AB:CD" into "abcd", the form to_hex gives.
  for (char c : run.out) {
    if (isxdigit(static_cast<unsigned char>(c))) expected += static_cast<char>(tolower(c));
  }
  EXPECT_EQ(to_hex(key, 32), expected);
  free(key);
  EXPECT_EQ(quarlo::crypt_derive_key(nullptr, 4, 32), nullptr);
}

}  // namespace
}  // namespace crypt_key_test
