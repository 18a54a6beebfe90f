// Blowfish and triple-DES streams against OpenSSL's command line, which
// computes the same 64-bit cipher-feedback modes independently.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarlo_io/crypto/crypt_key.h"
#include "quarlo_io/crypto/crypto_state.h"
#include "quarlo_io/crypto/quarlo_crypt.h"
#include "tests/quarlo_io/crypto/crypto_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace cfb_ciphers_test {
namespace {

using quarlo::CryptKey;
using quarlo::CryptoState;
using quarlo_test::from_hex;
using quarlo_test::to_hex;
using Bytes = std::vector<unsigned char>;

// The ciphertext `openssl enc` makes of plain with a zero IV.
Bytes openssl_cfb(const char* cipher, const Bytes& key, const std::string& plain, bool legacy) {
  // Plaintext and ciphertext pass through files in this directory, so arbitrary bytes, zeros and
  // newlines included, never have to travel in an argument or in captured output.
  quarlo_test::TempDir dir;
  quarlo_test::write_file(dir / "plain", plain);
  std::vector<std::string> argv = {"openssl", "enc"};
  // OpenSSL 3 keeps Blowfish in its legacy provider. Naming one provider explicitly stops the
  // default one from being loaded by itself, so both are listed.
  if (legacy) argv.insert(argv.end(), {"-provider", "legacy", "-provider", "default"});
  // -K takes the raw key in hex, so no password derivation takes place. The 16 zero digits are 8
  // bytes, one block of either cipher.
  argv.insert(argv.end(), {std::string("-") + cipher, "-K", to_hex(key), "-iv", "0000000000000000",
                           "-in", dir / "plain", "-out", dir / "cipher"});
  const quarlo_test::RunResult run = quarlo_test::run_program(argv);
  EXPECT_EQ(run.exit_status, 0) << run.err;
  const std::string out = quarlo_test::read_file(dir / "cipher");
  return Bytes(out.begin(), out.end());
}

// Runs one call and copies its output into a vector. The state is advanced by the call, so
// successive calls with the same state continue one stream, while a new state begins at the zero
// IV. Null and 0 are the starting values, so a call that fails without touching them gives an
// empty result.
Bytes run_cipher(quarlo::Quarlo_Crypt_Base& cipher, CryptoState& state, const Bytes& input,
                 bool encrypt) {
  unsigned char* out = nullptr;
  int length = 0;
  const bool ok =
      encrypt ? cipher.encrypt(&state, input.data(), static_cast<int>(input.size()), out, length)
              : cipher.decrypt(&state, input.data(), static_cast<int>(input.size()), out, length);
  EXPECT_TRUE(ok);
  Bytes result(out, out + length);
  // The output buffer belongs to the caller and is released with free, not delete.
  free(out);
  return result;
}

// One row ties a cipher of the library to the OpenSSL cipher that must give the same bytes. The
// two keys differ only where the library lengthens a short key before use.
struct CfbCase {
  const char* name;
  int protocol;
  const char* openssl_cipher;
  bool legacy;
  Bytes key;
  Bytes openssl_key;  // the key OpenSSL must be given for the same stream
};

// Both keys must stay above kCases: namespace-scope objects in one file are initialised in order
// of definition, and the table copies them.
const Bytes kKey16 = from_hex("0123456789abcdeffedcba9876543210");
// The three 8-byte parts differ on purpose: if two neighbouring parts were equal, triple DES would
// collapse to single DES and a mixed-up part could go unnoticed.
const Bytes kKey24 = from_hex("0123456789abcdef1032547698badcfe0f1e2d3c4b5a6978");

const CfbCase kCases[] = {
    {"Blowfish", quarlo::CRYPT_PROTOCOL_BLOWFISH, "bf-cfb", true, kKey16, kKey16},
    {"triple DES", quarlo::CRYPT_PROTOCOL_3DES, "des-ede3-cfb", false, kKey24, kKey24},
    // A 16-byte key is padded to 24 with its own first 8 bytes.
    {"triple DES, 16-byte key", quarlo::CRYPT_PROTOCOL_3DES, "des-ede3-cfb", false, kKey16,
     from_hex("0123456789abcdeffedcba98765432100123456789abcdef")},
};

// Every protocol other than Blowfish gets the triple-DES object, so a third cipher in kCases needs
// a branch here. The tests pass several states through one such object, which works only if the
// stream position lives in the CryptoState.
std::unique_ptr<quarlo::Quarlo_Crypt_Base> cipher_for(int protocol) {
  if (protocol == quarlo::CRYPT_PROTOCOL_BLOWFISH) {
    return std::make_unique<quarlo::Quarlo_Crypt_Blowfish>();
  }
  return std::make_unique<quarlo::Quarlo_Crypt_3des>();
}

TEST(CfbCiphers, StreamsEqualOpenSslForTheSameKeyAndAZeroIv) {
  const std::string plain = quarlo_test::patterned_bytes(1000, 7);
  const Bytes plain_bytes(plain.begin(), plain.end());
  for (const CfbCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const CryptKey key(c.key.data(), static_cast<int>(c.key.size()), c.protocol, 0);
    auto cipher = cipher_for(c.protocol);
    CryptoState state(c.protocol, key);
    // In uneven chunks: the stream continues across calls.
    Bytes ours;
    for (size_t at = 0; at < plain_bytes.size();) {
      // The sizes start 1, 2, 4, 8, 3, 6, so cuts fall inside 8-byte blocks as well as on their
      // edges. The result is at least 1, which makes the loop end, and the minimum trims the last
      // chunk to what is left.
      const size_t chunk = std::min<size_t>(plain_bytes.size() - at, 1 + at % 13);
      const Bytes part(plain_bytes.begin() + static_cast<std::ptrdiff_t>(at),
                       plain_bytes.begin() + static_cast<std::ptrdiff_t>(at + chunk));
      const Bytes out = run_cipher(*cipher, state, part, true);
      ours.insert(ours.end(), out.begin(), out.end());
      at += chunk;
    }
    // Compared as hex so that a mismatch prints readably.
    EXPECT_EQ(to_hex(ours), to_hex(openssl_cfb(c.openssl_cipher, c.openssl_key, plain, c.legacy)));

    // Decryption needs a state of its own, because the sending state already stands at the end of
    // the stream. The ciphertext made in chunks is read back in one call, so chunk borders must
    // leave no trace in it.
    CryptoState receiver(c.protocol, key);
    EXPECT_EQ(run_cipher(*cipher, receiver, ours, false), plain_bytes);
    // Cipher feedback works as a stream and adds no padding: 17 bytes stay 17, where padding to
    // whole blocks would give 24.
    EXPECT_EQ(cipher->ciphertext_size(17, nullptr), 17);
  }
}

TEST(CfbCiphers, OneByteCallsEqualOneCallAndARewindStartsOver) {
  const Bytes abc = {'a', 'b', 'c'};
  for (const CfbCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const CryptKey key(c.key.data(), static_cast<int>(c.key.size()), c.protocol, 0);
    auto cipher = cipher_for(c.protocol);
    CryptoState whole(c.protocol, key);
    const Bytes at_once = run_cipher(*cipher, whole, abc, true);

    CryptoState chunks(c.protocol, key);
    Bytes bytewise;
    // All three bytes lie within the first 8-byte block, so the state must remember its place
    // inside a block between calls. If each call began afresh, 'b' would be combined with the key
    // stream byte meant for 'a'.
    for (unsigned char b : abc) bytewise.push_back(run_cipher(*cipher, chunks, {b}, true)[0]);
    EXPECT_EQ(bytewise, at_once);

    // Without a rewind the stream goes on; after one it starts over.
    EXPECT_NE(run_cipher(*cipher, chunks, abc, true), at_once);
    // Six bytes of the first block are used up by now. The rewind has to reset the place in the
    // block as well as the feedback bytes, and it keeps the key.
    chunks.rewind_stream_state();
    EXPECT_EQ(run_cipher(*cipher, chunks, abc, true), at_once);
  }
}

// A session key is expanded once: every state made from it or from a copy
// reads the same schedule, and a key given other bytes, or asked for
// another cipher, never runs on the old one.
TEST(CfbCiphers, AKeyKeepsItsExpansionForEveryStateMadeFromIt) {
  const Bytes abc = {'a', 'b', 'c'};
  for (const CfbCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const CryptKey key(c.key.data(), static_cast<int>(c.key.size()), c.protocol, 0);
    auto cipher = cipher_for(c.protocol);
    CryptoState first(c.protocol, key);
    CryptoState second(c.protocol, key);
    const CryptKey copy(key);
    CryptoState from_copy(c.protocol, copy);
    // Needed before the comparisons below, since two null schedules would also compare equal.
    ASSERT_NE(first.schedule(), nullptr);
    // The pointers are compared, not the contents: the expansion is shared, not merely repeated
    // with the same result.
    EXPECT_EQ(first.schedule(), second.schedule());
    EXPECT_EQ(first.schedule(), from_copy.schedule());
    const Bytes expected = run_cipher(*cipher, first, abc, true);
    // The first state has already moved on by three bytes. Equal output here shows that only the
    // schedule is shared and that feedback stays with each state.
    EXPECT_EQ(run_cipher(*cipher, second, abc, true), expected);
    EXPECT_EQ(run_cipher(*cipher, from_copy, abc, true), expected);

    // Other bytes: a fresh state equals one made from a never-used key.
    CryptKey reassigned(key);
    // 24 bytes cover the longest key in the table. The 16-byte cases use just the first 16.
    const Bytes other_bytes = from_hex("00112233445566778899aabbccddeeff0011223344556677");
    const CryptKey other(other_bytes.data(), static_cast<int>(c.key.size()), c.protocol, 0);
    // The target was copied from a key that is already expanded, so the assignment must replace
    // the expansion along with the bytes.
    reassigned = other;
    CryptoState after(c.protocol, reassigned);
    // The temporary key is destroyed at the end of this statement, yet the state runs afterwards,
    // so a state may not depend on the caller's key object staying alive.
    CryptoState unused(c.protocol,
                       CryptKey(other_bytes.data(), static_cast<int>(c.key.size()), c.protocol, 0));
    EXPECT_EQ(run_cipher(*cipher, after, abc, true), run_cipher(*cipher, unused, abc, true));
    // The first state is still alive, so its schedule's address cannot have been reused for the
    // new one.
    EXPECT_NE(after.schedule(), first.schedule());

    // The same key asked for the other cipher is expanded for that cipher.
    const int other_protocol = c.protocol == quarlo::CRYPT_PROTOCOL_BLOWFISH
                                   ? quarlo::CRYPT_PROTOCOL_3DES
                                   : quarlo::CRYPT_PROTOCOL_BLOWFISH;
    // The protocol given to the state decides the cipher, even though the key itself still carries
    // the other protocol number.
    CryptoState switched(other_protocol, key);
    CryptoState fresh(other_protocol,
                      CryptKey(c.key.data(), static_cast<int>(c.key.size()), c.protocol, 0));
    auto other_cipher = cipher_for(other_protocol);
    EXPECT_EQ(run_cipher(*other_cipher, switched, abc, true),
              run_cipher(*other_cipher, fresh, abc, true));
  }
}

// The command socket keeps one feedback state between datagrams: without a
// key it holds no secret and refuses to run; given another key mid-stream it
// runs as a state made for that key would.
TEST(CfbCiphers, AStateForgetsItsKeyAndTakesAnotherAsANewStateWould) {
  const Bytes abc = {'a', 'b', 'c'};
  const Bytes other_bytes = from_hex("00112233445566778899aabbccddeeff0011223344556677");
  for (const CfbCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const CryptKey key(c.key.data(), static_cast<int>(c.key.size()), c.protocol, 0);
    const CryptKey other(other_bytes.data(), static_cast<int>(c.key.size()), c.protocol, 0);
    auto cipher = cipher_for(c.protocol);
    CryptoState kept(c.protocol, key);
    run_cipher(*cipher, kept, abc, true);  // mid-stream

    kept.forget_key();
    EXPECT_EQ(kept.key().key_length(), 0);
    EXPECT_EQ(kept.key().key_data(), nullptr);
    EXPECT_EQ(kept.schedule(), nullptr);
    unsigned char* out = nullptr;
    int length = 0;
    EXPECT_FALSE(cipher->encrypt(&kept, abc.data(), 3, out, length));
    // free accepts null, so this is correct whether or not the refused call left a buffer.
    free(out);

    // The first round starts from a forgotten key, the later ones replace a key three bytes into
    // its stream, and the last returns to a key used before.
    for (const CryptKey* next : {&other, &key, &other}) {
      kept.rekey(*next);
      CryptoState fresh(c.protocol, *next);
      EXPECT_EQ(run_cipher(*cipher, kept, abc, true), run_cipher(*cipher, fresh, abc, true));
      // A rekeyed state takes the expansion held by the key, just as a new state does.
      EXPECT_EQ(kept.schedule(), fresh.schedule());
    }
  }
}

TEST(CfbCiphers, StatesWithoutCipherMaterialAreRefused) {
  quarlo::Quarlo_Crypt_Blowfish blowfish;
  unsigned char* out = nullptr;
  int length = -1;
  const unsigned char in[4] = {1, 2, 3, 4};

  // A Blowfish state can be built from an empty key, and the refusal comes only when it is run.
  // Triple DES already stops in the constructor, as the death test below shows.
  CryptoState empty_key(quarlo::CRYPT_PROTOCOL_BLOWFISH, CryptKey());
  EXPECT_FALSE(blowfish.encrypt(&empty_key, in, 4, out, length));
  EXPECT_EQ(out, nullptr);

  // This key does have bytes, so the refusal comes from a protocol number that belongs to neither
  // cipher.
  CryptoState unknown(9, CryptKey(in, 4, 9, 0));
  EXPECT_FALSE(blowfish.encrypt(&unknown, in, 4, out, length));

  const CryptKey des_key(kKey24.data(), 24, quarlo::CRYPT_PROTOCOL_3DES, 0);
  CryptoState des(quarlo::CRYPT_PROTOCOL_3DES, des_key);
  EXPECT_FALSE(blowfish.decrypt(&des, in, 4, out, length));  // another cipher's state

  quarlo::Quarlo_Crypt_3des triple;
  // A negative length is refused, while a length of zero succeeds and yields zero bytes. The same
  // state serves both calls, so a refusal must leave it usable.
  EXPECT_FALSE(triple.encrypt(&des, in, -1, out, length));
  ASSERT_TRUE(triple.encrypt(&des, in, 0, out, length));
  EXPECT_EQ(length, 0);
  free(out);
}

TEST(CfbCiphersDeathTest, TripleDesWithoutKeyBytesIsAProgrammingError) {
  // The statement runs in a child process, and both the exit code and the text on stderr must
  // match. The text is a regular expression, hence the escaped parentheses.
  EXPECT_EXIT((CryptoState(quarlo::CRYPT_PROTOCOL_3DES, CryptKey())), ::testing::ExitedWithCode(4),
              "Assertion ERROR on \\(keyData\\)");
}

}  // namespace
}  // namespace cfb_ciphers_test
