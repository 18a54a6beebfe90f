// AES-GCM packets with a 16-byte IV, checked against Python's cryptography
// package in both directions, and the packet state under refused packets.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarlo_io/crypto/crypt_key.h"
#include "quarlo_io/crypto/crypt_key_utils.h"
#include "quarlo_io/crypto/crypto_state.h"
#include "quarlo_io/crypto/quarlo_crypt.h"
#include "tests/quarlo_io/crypto/crypto_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/log_capture.h"

namespace aesgcm_packets_test {
namespace {

using quarlo::CryptKey;
using quarlo::CryptoState;
using quarlo::Quarlo_Crypt_AESGCM;
using quarlo::StreamCryptoState;
using quarlo_test::from_hex;
using quarlo_test::to_hex;
using Bytes = std::vector<unsigned char>;

// 32 bytes, the length of an AES-256 key. The Python scripts receive the same bytes in hex, so
// both sides work under one key.
const Bytes kKey = from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

CryptKey aes_key() { return CryptKey(kKey.data(), 32, quarlo::CRYPT_PROTOCOL_AESGCM, 0); }

// The fixed path is used when it is executable; otherwise the bare name is passed on for
// run_program to find.
std::string python() {
  return access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
}

// Runs a script with the arguments; its standard output without the newline.
std::string run_python(const std::string& script, const std::vector<std::string>& args) {
  // After -c Python puts the string -c at sys.argv[0], so the scripts find their arguments from
  // index 1 on.
  std::vector<std::string> argv = {python(), "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  const quarlo_test::RunResult run = quarlo_test::run_program(argv);
  // A script that raises, for instance because a tag does not match, exits with a non-zero status,
  // and its error output goes into the test's message.
  EXPECT_EQ(run.exit_status, 0) << run.err;
  std::string out = run.out;
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// Encrypts one packet and moves the state on by one, so the order of the calls is the order in
// which a receiver has to open the packets.
Bytes seal(CryptoState& state, const Bytes& aad, const Bytes& plain) {
  Quarlo_Crypt_AESGCM cipher;
  // The size depends on the state and has to be asked for before encrypting. A first packet adds
  // 32 bytes, IV and tag, and a later one adds the 16-byte tag alone.
  Bytes out(static_cast<size_t>(
      cipher.ciphertext_size(static_cast<int>(plain.size()), &state.stream_state())));
  EXPECT_TRUE(Quarlo_Crypt_AESGCM::encrypt(
      &state, &state.stream_state(), aad.empty() ? nullptr : aad.data(),
      static_cast<int>(aad.size()), plain.data(), static_cast<int>(plain.size()), out.data(),
      static_cast<int>(out.size())));
  return out;
}

// Opens one packet. On success plain is cut to the length of the body; on failure it keeps its
// full size so that the caller can look at what was left in it.
bool open_packet(CryptoState& state, const Bytes& aad, const Bytes& packet, Bytes& plain) {
  // The buffer has to be at least as large as the packet. The fill value 0xEE shows whether
  // decrypt wrote to a byte, since an untouched byte would not read as zero.
  plain.assign(packet.size() + 1, 0xEE);
  // The length goes in as the room available and comes back as the number of plaintext bytes.
  int length = static_cast<int>(plain.size());
  const bool ok = Quarlo_Crypt_AESGCM::decrypt(
      &state, &state.stream_state(), aad.empty() ? nullptr : aad.data(),
      static_cast<int>(aad.size()), packet.data(), static_cast<int>(packet.size()), plain.data(),
      length);
  if (ok) plain.resize(static_cast<size_t>(length));
  return ok;
}

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The IV base travels in clear as the first 16 bytes of the first packet. The second packet
// carries no IV: its IV is the base with the first four bytes, read as a big-endian number, raised
// by one modulo 2^32, and the other twelve kept. A base starting 00000005 gives 00000006. Python
// raises an exception if either tag fails.
const char kPythonOpens[] = R"(
import sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key, first, later, aad1, aad2 = (bytes.fromhex(a) for a in sys.argv[1:6])
aes = AESGCM(key)
base = first[:16]
p1 = aes.decrypt(base, first[16:], aad1)
nxt = ((int.from_bytes(base[:4], 'big') + 1) % 2**32).to_bytes(4, 'big') + base[4:]
p2 = aes.decrypt(nxt, later, aad2)
print(p1.hex() + ' ' + p2.hex())
)";

TEST(AesGcmPackets, OurPacketsOpenInPythonsCryptography) {
  // The sender picks its own base, so Python can learn it only from the first packet.
  CryptoState sender(quarlo::CRYPT_PROTOCOL_AESGCM, aes_key());
  const Bytes aad1 = text("header of packet one"), aad2 = text("h2");
  const Bytes first = seal(sender, aad1, text("first body"));
  const Bytes later = seal(sender, aad2, text("second, longer body"));
  // 10 bytes of body, 16 of IV and 16 of tag make 42. The second packet has 19 of body and 16 of
  // tag, 35 in all.
  EXPECT_EQ(first.size(), 10u + 32u);
  EXPECT_EQ(later.size(), 19u + 16u);
  // The arguments stand in the order in which the script unpacks them: key, both packets, then
  // both AADs.
  EXPECT_EQ(run_python(kPythonOpens,
                       {to_hex(kKey), to_hex(first), to_hex(later), to_hex(aad1), to_hex(aad2)}),
            to_hex(text("first body")) + " " + to_hex(text("second, longer body")));
}

// Base 0xFFFFFFFF... so the second IV wraps in its first four bytes.
const char kPythonSeals[] = R"(
import sys
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
key, aad1, aad2 = (bytes.fromhex(a) for a in sys.argv[1:4])
aes = AESGCM(key)
base = bytes.fromhex('ffffffff0102030405060708090a0b0c')
nxt = bytes(4) + base[4:]
print((base + aes.encrypt(base, b'from python', aad1)).hex())
print(aes.encrypt(nxt, b'', aad2).hex())
)";

TEST(AesGcmPackets, PythonsPacketsOpenHereAndTheIvWraps) {
  const Bytes aad1 = text("a1"), aad2 = text("second aad");
  const std::string out = run_python(kPythonSeals, {to_hex(kKey), to_hex(aad1), to_hex(aad2)});
  // run_python strips newlines at the end alone, so the one between the two packets is still there
  // to divide them.
  const size_t line_end = out.find('\n');
  ASSERT_NE(line_end, std::string::npos);
  CryptoState receiver(quarlo::CRYPT_PROTOCOL_AESGCM, aes_key());
  Bytes plain;
  ASSERT_TRUE(open_packet(receiver, aad1, from_hex(out.substr(0, line_end)), plain));
  EXPECT_EQ(plain, text("from python"));
  // The receiver had no base of its own for this direction and took it from the packet. It is
  // stored as sent, and the count is applied for each packet.
  EXPECT_EQ(to_hex(receiver.stream_state().decrypt_iv_base, 16),
            "ffffffff0102030405060708090a0b0c");
  // This IV starts with ffffffff plus one, which wraps to 00000000. No carry may reach the fifth
  // byte: with one, the IV would differ from Python's and the tag would fail.
  ASSERT_TRUE(open_packet(receiver, aad2, from_hex(out.substr(line_end + 1)), plain));
  // The packet is a tag and nothing else, so success with no plaintext is the right outcome and
  // not a sign of failure.
  EXPECT_TRUE(plain.empty());
  EXPECT_EQ(receiver.stream_state().decrypt_count, 2u);
}

TEST(AesGcmPackets, TwoStatesFromOneKeySendDifferentIvsAndBothDecrypt) {
  CryptoState a(quarlo::CRYPT_PROTOCOL_AESGCM, aes_key());
  CryptoState b(quarlo::CRYPT_PROTOCOL_AESGCM, aes_key());
  const Bytes from_a = seal(a, {}, text("same"));
  const Bytes from_b = seal(b, {}, text("same"));
  // GCM loses both secrecy and authenticity when an IV repeats under one key. Two states of one
  // key therefore need bases of their own, even for the same text.
  EXPECT_NE(Bytes(from_a.begin(), from_a.begin() + 16), Bytes(from_b.begin(), from_b.begin() + 16));
  // Each packet gets a new receiver, because a first packet is what sets the receiver's base.
  for (const Bytes* packet : {&from_a, &from_b}) {
    CryptoState receiver(quarlo::CRYPT_PROTOCOL_AESGCM, aes_key());
    Bytes plain;
    ASSERT_TRUE(open_packet(receiver, {}, *packet, plain));
    EXPECT_EQ(plain, text("same"));
  }
  Quarlo_Crypt_AESGCM cipher;
  // State a has sent its first packet, so 100 bytes grow by the tag to 116. For the fresh state
  // the IV is added too, which gives 132.
  EXPECT_EQ(cipher.ciphertext_size(100, &a.stream_state()), 116);
  CryptoState fresh(quarlo::CRYPT_PROTOCOL_AESGCM, aes_key());
  EXPECT_EQ(cipher.ciphertext_size(100, &fresh.stream_state()), 132);
  unsigned char* out = nullptr;
  int length = 0;
  EXPECT_FALSE(cipher.encrypt(&fresh, kKey.data(), 4, out, length));  // packets only
}

// A session's key is set up for the cipher once: every state made from it
// or its copies starts from the same keyed context, interleaved traffic in
// both directions goes through, and the states outlive the key.
TEST(AesGcmPackets, StatesOfOneKeyShareItsKeyedContextAndOutliveIt) {
  auto session = std::make_unique<CryptKey>(aes_key());
  auto sender = std::make_unique<CryptoState>(quarlo::CRYPT_PROTOCOL_AESGCM, *session);
  // The second state is made from a copy of the key, to show that copying a key does not set the
  // cipher up a second time.
  const CryptKey connection_copy(*session);
  auto receiver = std::make_unique<CryptoState>(quarlo::CRYPT_PROTOCOL_AESGCM, connection_copy);
  ASSERT_NE(sender->aes_key_context(), nullptr);
  EXPECT_EQ(sender->aes_key_context(), receiver->aes_key_context());
  // A key with other bytes must get another context; without this the equal pointers above could
  // also come from one context for the whole program.
  const Bytes other_bytes(32, 0x5A);
  const CryptKey other(other_bytes.data(), 32, quarlo::CRYPT_PROTOCOL_AESGCM, 0);
  CryptoState stranger(quarlo::CRYPT_PROTOCOL_AESGCM, other);
  EXPECT_NE(stranger.aes_key_context(), sender->aes_key_context());
  // The key that the sender was made from is destroyed before the first packet, so the state must
  // hold on to the context by itself.
  session.reset();

  Bytes plain;
  for (int round = 0; round < 3; ++round) {
    const Bytes body = text("request " + std::to_string(round));
    const Bytes packet = seal(*sender, text("aad"), body);
    // The first packet alone carries the IV that a new receiver needs. In a later round the
    // refusal would not show that the key was the reason.
    if (round == 0) {
      CryptoState stranger_receiver(quarlo::CRYPT_PROTOCOL_AESGCM, other);
      EXPECT_FALSE(open_packet(stranger_receiver, text("aad"), packet, plain));
    }
    ASSERT_TRUE(open_packet(*receiver, text("aad"), packet, plain));
    EXPECT_EQ(plain, body);
    // Each direction has its own IV base and count, so the first answer is again a first packet
    // with an IV, whatever has been received before it.
    const Bytes answer = seal(*receiver, {}, text("answer " + std::to_string(round)));
    ASSERT_TRUE(open_packet(*sender, {}, answer, plain));
    EXPECT_EQ(plain, text("answer " + std::to_string(round)));
  }
  // One byte short of the 32 needed. The state can still be made, but it has no context, and
  // encrypting is where such a key is refused.
  const Bytes short_bytes(31, 0x11);
  CryptoState short_key(quarlo::CRYPT_PROTOCOL_AESGCM,
                        CryptKey(short_bytes.data(), 31, quarlo::CRYPT_PROTOCOL_AESGCM, 0));
  EXPECT_EQ(short_key.aes_key_context(), nullptr);
}

// A refused packet leaves the receiving state exactly as it was.
TEST(AesGcmPackets, ForgedPacketsFailAndChangeNoState) {
  CryptoState sender(quarlo::CRYPT_PROTOCOL_AESGCM, aes_key());
  const Bytes aad = text("aad");
  // Both packets are sealed by one sender, so later depends on first: it has no IV and opens only
  // in a state that has already taken first.
  const Bytes first = seal(sender, aad, text("one"));
  const Bytes later = seal(sender, aad, text("two"));

  struct Forgery {
    const char* name;
    bool on_first;
    size_t flip;  // byte of the packet to change (SIZE_MAX: none)
    bool change_aad;
  };
  // The bodies are three bytes long. The first packet has 35 bytes, IV at 0 to 15 and tag at the
  // end, so byte 3 lies in the IV and byte 34 in the tag. The later one has 19, so size minus 16
  // is 3, the first tag byte, and byte 0 belongs to the body.
  const Forgery forgeries[] = {
      {"first packet, tag", true, first.size() - 1, false},
      {"first packet, IV", true, 3, false},
      {"first packet, AAD", true, SIZE_MAX, true},
      {"later packet, tag", false, later.size() - 16, false},
      {"later packet, body", false, 0, false},
      {"later packet, AAD", false, SIZE_MAX, true},
  };
  for (const Forgery& f : forgeries) {
    SCOPED_TRACE(f.name);
    CryptoState receiver(quarlo::CRYPT_PROTOCOL_AESGCM, aes_key());
    Bytes plain;
    // The later packet needs the base and count that opening the first one leaves behind.
    if (!f.on_first) {
      ASSERT_TRUE(open_packet(receiver, aad, first, plain));
    }
    Bytes packet = f.on_first ? first : later;
    if (f.flip != SIZE_MAX) packet[f.flip] ^= 0x01;
    Bytes other_aad = aad;
    // Turns the first a into A. The AAD is not part of the packet, so the tag is what notices the
    // change.
    if (f.change_aad) other_aad[0] ^= 0x20;
    // If a refused packet moved the count on or replaced the base, the next genuine packet would
    // be tried with the wrong IV and the connection would be lost.
    const StreamCryptoState before = receiver.stream_state();
    quarlo_test::LogCapture log;
    // open_packet filled the buffer with 0xEE, so the zeros looked for below in the three body
    // bytes must have been written by decrypt.
    EXPECT_FALSE(open_packet(receiver, other_aad, packet, plain));
    EXPECT_EQ(memcmp(&before, &receiver.stream_state(), sizeof before), 0);
    EXPECT_EQ(
        log.lines().back(),
        "Quarlo_Crypt_AESGCM::decrypt: ERROR: failed due to finalize decryption and check of tag.");
    // No unauthenticated plaintext is left behind.
    EXPECT_TRUE(
        std::all_of(plain.begin(), plain.begin() + 3, [](unsigned char c) { return c == 0; }));
    // The genuine packet still opens afterwards.
    ASSERT_TRUE(open_packet(receiver, aad, f.on_first ? first : later, plain));
  }
}

TEST(AesGcmPackets, ShortPacketsFailCleanlyBeforeAnyByteIsRead) {
  // The smallest first packet has 32 bytes, 16 of IV and 16 of tag around an empty body, so
  // lengths 0 to 31 must be refused.
  for (int length = 0; length < 32; ++length) {
    SCOPED_TRACE(length);
    CryptoState receiver(quarlo::CRYPT_PROTOCOL_AESGCM, aes_key());
    // Exactly length bytes of heap: reading one more is a fault under ASan.
    std::unique_ptr<unsigned char[]> packet(new unsigned char[static_cast<size_t>(length) + 0]);
    memset(packet.get(), 0x5A, static_cast<size_t>(length));
    // The output is larger than the longest input tried, which keeps the check on the output size
    // from being the one that refuses.
    unsigned char out[64];
    int out_length = sizeof out;
    quarlo_test::LogCapture log;
    EXPECT_FALSE(Quarlo_Crypt_AESGCM::decrypt(&receiver, &receiver.stream_state(), nullptr, 0,
                                              packet.get(), length, out, out_length));
    EXPECT_EQ(log.lines().back(), "Quarlo_Crypt_AESGCM::decrypt: ERROR: input was too small.");
    // The count stays at 0, so the state still expects a first packet with its IV.
    EXPECT_EQ(receiver.stream_state().decrypt_count, 0u);
  }
  // After the first packet 16 bytes (an empty body and its tag) are enough.
  CryptoState sender(quarlo::CRYPT_PROTOCOL_AESGCM, aes_key());
  CryptoState receiver(quarlo::CRYPT_PROTOCOL_AESGCM, aes_key());
  Bytes plain;
  ASSERT_TRUE(open_packet(receiver, {}, seal(sender, {}, {}), plain));
  const Bytes empty_later = seal(sender, {}, {});
  ASSERT_EQ(empty_later.size(), 16u);
  // A packet of 15 bytes lacks one byte of tag. Its refusal uses up no count, so the whole packet
  // still opens on the next line.
  EXPECT_FALSE(open_packet(receiver, {}, Bytes(empty_later.begin(), empty_later.end() - 1), plain));
  ASSERT_TRUE(open_packet(receiver, {}, empty_later, plain));
}

TEST(AesGcmPackets, RefusalsNameTheirStep) {
  // One way to be refused and the log line it must end with. The return value is the same for
  // each, so the line is what shows which check stopped the call.
  struct Refusal {
    const char* name;
    std::function<bool()> attempt;
    const char* line;
  };
  // This key has the full 32 bytes, so its protocol is what gets refused. The short key below has
  // the right protocol, and its length is the fault.
  const CryptKey blowfish_key(kKey.data(), 32, quarlo::CRYPT_PROTOCOL_BLOWFISH, 0);
  const CryptKey short_key(kKey.data(), 16, quarlo::CRYPT_PROTOCOL_AESGCM, 0);
  // The attempts hold these buffers by reference and run in the loop below, so the buffers have to
  // live as long as the table.
  unsigned char out[64];
  const unsigned char in[8] = {};
  const Refusal refusals[] = {
      {"output without room for IV and tag",
       [&] {
         // 8 bytes of input plus 32 for IV and tag need 40, and 39 is one too few.
         CryptoState s(quarlo::CRYPT_PROTOCOL_AESGCM, aes_key());
         return Quarlo_Crypt_AESGCM::encrypt(&s, &s.stream_state(), nullptr, 0, in, 8, out, 39);
       },
       "Quarlo_Crypt_AESGCM::encrypt: ERROR: Output buffer must be at least 40 bytes."},
      {"null output",
       [&] {
         // A capacity of 64 would be enough, so the null pointer alone causes the refusal.
         CryptoState s(quarlo::CRYPT_PROTOCOL_AESGCM, aes_key());
         return Quarlo_Crypt_AESGCM::encrypt(&s, &s.stream_state(), nullptr, 0, in, 8, nullptr, 64);
       },
       "Quarlo_Crypt_AESGCM::encrypt: ERROR: cannot pass a null output buffer."},
      {"a key of another cipher",
       [&] {
         CryptoState s(quarlo::CRYPT_PROTOCOL_AESGCM, blowfish_key);
         return Quarlo_Crypt_AESGCM::encrypt(&s, &s.stream_state(), nullptr, 0, in, 8, out, 64);
       },
       "Quarlo_Crypt_AESGCM::encrypt: ERROR: Failed to have correct AES-GCM key type."},
      {"a key shorter than AES-256 needs",
       [&] {
         CryptoState s(quarlo::CRYPT_PROTOCOL_AESGCM, short_key);
         return Quarlo_Crypt_AESGCM::encrypt(&s, &s.stream_state(), nullptr, 0, in, 8, out, 64);
       },
       "Quarlo_Crypt_AESGCM::encrypt: ERROR: Failed to initialize key and IV."},
      {"the last packet of a connection",
       [&] {
         CryptoState s(quarlo::CRYPT_PROTOCOL_AESGCM, aes_key());
         // Set by hand to the largest 32-bit value. The count is what changes the four moving
         // bytes of the IV, so going on past it would come round to IVs already used under this
         // key.
         s.stream_state().encrypt_count = 0xFFFFFFFF;
         return Quarlo_Crypt_AESGCM::encrypt(&s, &s.stream_state(), nullptr, 0, in, 8, out, 64);
       },
       "Quarlo_Crypt_AESGCM::encrypt: ERROR: Hit max number of packets per connection."},
      {"decrypt output smaller than the input",
       [&] {
         CryptoState s(quarlo::CRYPT_PROTOCOL_AESGCM, aes_key());
         // An input of 8 bytes is also too short for a packet, so this line shows that the output
         // size is checked before the input size.
         int length = 7;
         return Quarlo_Crypt_AESGCM::decrypt(&s, &s.stream_state(), nullptr, 0, in, 8, out, length);
       },
       "Quarlo_Crypt_AESGCM::decrypt: ERROR: output length 7 must be at least the size of input "
       "8."},
      {"decrypt with the wrong protocol",
       [&] {
         CryptoState s(quarlo::CRYPT_PROTOCOL_AESGCM, blowfish_key);
         // 40 bytes are more than the 32 a first packet needs, so the call gets past the size
         // checks and reaches the protocol.
         Bytes packet(40);
         int length = 64;
         return Quarlo_Crypt_AESGCM::decrypt(&s, &s.stream_state(), nullptr, 0, packet.data(), 40,
                                             out, length);
       },
       "Quarlo_Crypt_AESGCM::decrypt: ERROR: failed due to the wrong protocol."},
      {"decrypt past the last packet",
       [&] {
         CryptoState s(quarlo::CRYPT_PROTOCOL_AESGCM, aes_key());
         // The limit holds for receiving as well and stops the call before the tag of this
         // all-zero packet is looked at.
         s.stream_state().decrypt_count = 0xFFFFFFFF;
         Bytes packet(40);
         int length = 64;
         return Quarlo_Crypt_AESGCM::decrypt(&s, &s.stream_state(), nullptr, 0, packet.data(), 40,
                                             out, length);
       },
       "Quarlo_Crypt_AESGCM::decrypt: ERROR: Hit max number of packets per connection."},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    // The capture starts empty for each attempt, so its last line comes from this one.
    quarlo_test::LogCapture log;
    EXPECT_FALSE(r.attempt());
    EXPECT_EQ(log.lines().back(), r.line);
  }
}

// Reports failure by returning 0 and leaves the buffer as it was.
int failing_generator(unsigned char*, int) { return 0; }

TEST(AesGcmPackets, WithoutRandomBytesAStateRefusesToEncrypt) {
  // A state draws its IV base when it is constructed, so the failing source has to be in place
  // before that. It is shared by the whole program and is put back at once.
  const quarlo::CryptRandomSource old = quarlo::set_crypt_random_source(failing_generator);
  CryptoState s(quarlo::CRYPT_PROTOCOL_AESGCM, aes_key());
  quarlo::set_crypt_random_source(old);
  unsigned char out[64];
  const unsigned char in[8] = {};
  // The working source is back by now, and the state still refuses: the failure belongs to the
  // state and is not tried again on use.
  EXPECT_FALSE(Quarlo_Crypt_AESGCM::encrypt(&s, &s.stream_state(), nullptr, 0, in, 8, out, 64));
  // The base is still 16 zero bytes, 32 zeros in hex. States that encrypted from it would share
  // their IVs.
  EXPECT_EQ(to_hex(s.stream_state().encrypt_iv_base, 16), std::string(32, '0'));

  // A healthy state made afterwards has a random base.
  CryptoState healthy(quarlo::CRYPT_PROTOCOL_AESGCM, aes_key());
  // Sixteen random bytes come out as all zeros once in 2^128 draws, so the comparison does not
  // fail by chance.
  EXPECT_NE(to_hex(healthy.stream_state().encrypt_iv_base, 16), std::string(32, '0'));
  EXPECT_TRUE(
      Quarlo_Crypt_AESGCM::encrypt(&healthy, &healthy.stream_state(), nullptr, 0, in, 8, out, 64));
}

TEST(AesGcmPackets, RewindingKeepsTheCounters) {
  CryptoState sender(quarlo::CRYPT_PROTOCOL_AESGCM, aes_key());
  // The packet itself is not needed; sealing it moves the count off its starting value, so that a
  // reset would show.
  seal(sender, {}, text("x"));
  const StreamCryptoState before = sender.stream_state();
  // Going back to the start would send the next packet with an IV already used under this key, so
  // for this cipher a rewind has to leave bases and counts alone.
  sender.rewind_stream_state();
  EXPECT_EQ(memcmp(&before, &sender.stream_state(), sizeof before), 0);
}

}  // namespace
}  // namespace aesgcm_packets_test
