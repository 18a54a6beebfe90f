// AES-GCM packets, first and later, with arbitrary additional data.
//
// Input: one byte giving the AAD length (255: no AAD), the AAD, then the
// rest. The rest is offered as a first packet and as a later one to a
// receiving state: a refused packet must leave the state as it was. It is
// also sent as plaintext and must come back whole, under the same AAD only.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_checks.h"
#include "quarlo_io/crypto/crypt_key.h"
#include "quarlo_io/crypto/crypto_state.h"
#include "quarlo_io/crypto/quarlo_crypt.h"
#include "quarlo_utils/logging/dprintf.h"

namespace {

using quarlo::CryptoState;
using quarlo::Quarlo_Crypt_AESGCM;
using quarlo::StreamCryptoState;

const quarlo::CryptKey& key() {
  static const unsigned char bytes[32] = {0x42, 1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                          11,   12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                                          22,   23, 24, 25, 26, 27, 28, 29, 30, 31};
  static const quarlo::CryptKey k(bytes, 32, quarlo::CRYPT_PROTOCOL_AESGCM, 0);
  return k;
}

bool same(const StreamCryptoState& a, const StreamCryptoState& b) {
  return memcmp(&a, &b, sizeof a) == 0;
}

// Offers bytes to the receiver; a refusal changes nothing.
void offer(CryptoState& receiver, const unsigned char* aad, int aad_length,
           const std::vector<unsigned char>& packet) {
  const StreamCryptoState before = receiver.stream_state();
  std::vector<unsigned char> plain(packet.size() + 1);
  int length = static_cast<int>(plain.size());
  const bool opened = Quarlo_Crypt_AESGCM::decrypt(
      &receiver, &receiver.stream_state(), aad, aad_length, packet.data(),
      static_cast<int>(packet.size()), plain.data(), length);
  if (!opened) trap_unless(same(before, receiver.stream_state()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Logging without outputs: messages are dropped, not queued for a set-up
  // that never comes.
  static const bool logging_ready = (quarlo::dprintf_mark_configured(), true);
  (void)logging_ready;
  if (size < 1 || size > 8192) return 0;
  const int declared = data[0];
  const unsigned char* aad = declared == 255 ? nullptr : data + 1;
  const int aad_length = declared == 255 ? 0 : declared;
  if (static_cast<size_t>(1 + aad_length) > size) return 0;
  const std::vector<unsigned char> rest(data + 1 + aad_length, data + size);

  // Arbitrary bytes as a first packet, then as a later one.
  CryptoState receiver(quarlo::CRYPT_PROTOCOL_AESGCM, key());
  offer(receiver, aad, aad_length, rest);
  CryptoState sender(quarlo::CRYPT_PROTOCOL_AESGCM, key());
  Quarlo_Crypt_AESGCM cipher;
  std::vector<unsigned char> first(
      static_cast<size_t>(cipher.ciphertext_size(0, &sender.stream_state())));
  trap_unless(Quarlo_Crypt_AESGCM::encrypt(&sender, &sender.stream_state(), nullptr, 0, nullptr, 0,
                                           first.data(), static_cast<int>(first.size())));
  CryptoState later(quarlo::CRYPT_PROTOCOL_AESGCM, key());
  std::vector<unsigned char> none(first.size());
  int none_length = static_cast<int>(none.size());
  trap_unless(Quarlo_Crypt_AESGCM::decrypt(&later, &later.stream_state(), nullptr, 0, first.data(),
                                           static_cast<int>(first.size()), none.data(),
                                           none_length));
  trap_unless(none_length == 0);
  offer(later, aad, aad_length, rest);

  // The rest as plaintext: back whole under its AAD, refused under another.
  std::vector<unsigned char> packet(static_cast<size_t>(
      cipher.ciphertext_size(static_cast<int>(rest.size()), &sender.stream_state())));
  trap_unless(Quarlo_Crypt_AESGCM::encrypt(&sender, &sender.stream_state(), aad, aad_length,
                                           rest.data(), static_cast<int>(rest.size()),
                                           packet.data(), static_cast<int>(packet.size())));
  std::vector<unsigned char> plain(packet.size());
  CryptoState copy(quarlo::CRYPT_PROTOCOL_AESGCM, key());
  copy.stream_state() = later.stream_state();
  const unsigned char other_aad[1] = {0x5A};
  if (!(aad_length == 1 && aad && aad[0] == 0x5A)) {
    int length = static_cast<int>(plain.size());
    trap_unless(!Quarlo_Crypt_AESGCM::decrypt(&copy, &copy.stream_state(), other_aad, 1,
                                              packet.data(), static_cast<int>(packet.size()),
                                              plain.data(), length));
  }
  int length = static_cast<int>(plain.size());
  trap_unless(Quarlo_Crypt_AESGCM::decrypt(&later, &later.stream_state(), aad, aad_length,
                                           packet.data(), static_cast<int>(packet.size()),
                                           plain.data(), length));
  trap_unless(length == static_cast<int>(rest.size()));
  trap_unless(rest.empty() || memcmp(plain.data(), rest.data(), rest.size()) == 0);
  return 0;
}
