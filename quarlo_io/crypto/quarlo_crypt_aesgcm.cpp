// AES-256-GCM packets with a 16-byte IV, through EVP.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <string>

#include "quarlo_io/crypto/crypt_key_utils.h"
#include "quarlo_io/crypto/iv_base_stream.h"
#include "quarlo_io/crypto/quarlo_crypt.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/logging/repeated_line.h"

namespace quarlo {

namespace {

constexpr int kIvLength = 16;
constexpr int kTagLength = 16;
constexpr int kAesKeyLength = 32;
constexpr uint32_t kLastPacket = 0xFFFFFFFF;
constexpr uint32_t kTrace = D_NETWORK | D_VERBOSE;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// The cipher is looked up once per process: an implicit look-up on every
// packet costs more than sealing a 4 KiB body. Null when the provider has
// none (every packet then fails at its first step).
const EVP_CIPHER* aes_256_gcm() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

// The packet's IV: the base with the counter added to its first 4 bytes
// (big-endian, modulo 2^32).
void packet_iv(const unsigned char base[kIvLength], uint32_t counter, unsigned char iv[kIvLength]) {
  memcpy(iv, base, kIvLength);
  uint32_t head = (uint32_t{base[0]} << 24) | (uint32_t{base[1]} << 16) | (uint32_t{base[2]} << 8) |
                  uint32_t{base[3]};
  head += counter;
  iv[0] = static_cast<unsigned char>(head >> 24);
  iv[1] = static_cast<unsigned char>(head >> 16);
  iv[2] = static_cast<unsigned char>(head >> 8);
  iv[3] = static_cast<unsigned char>(head);
}

void trace(const char* operation, const unsigned char* base, uint32_t counter,
           const unsigned char* iv, int aad_length, const unsigned char* tag) {
  if (!dprintf_category_enabled(kTrace)) return;
  dprintf(
      kTrace, "Quarlo_Crypt_AESGCM::%s: IV base %s, counter %u, IV %s, %d bytes of AAD, tag %s\n",
      operation, hex_text(base, kIvLength, true).c_str(), counter,
      hex_text(iv, kIvLength, true).c_str(), aad_length, hex_text(tag, kTagLength, true).c_str());
}

bool encrypt_error(const char* words) {
  dprintf(D_ALWAYS, "Quarlo_Crypt_AESGCM::encrypt: ERROR: %s\n", words);
  return false;
}

// A packet that does not decrypt comes from whoever can reach the socket,
// as often as it likes: written at most once a second.
RepeatedLine decrypt_error_line{1000, kPeerLineBurst};

bool decrypt_error(const char* words) {
  dprintf_repeated(decrypt_error_line, D_ALWAYS, "Quarlo_Crypt_AESGCM::decrypt: ERROR: %s\n",
                   words);
  return false;
}

bool usable_key(const CryptoState* cipher) {
  return cipher->key().key_data() && cipher->key().key_length() >= kAesKeyLength;
}

// The state's context for one direction, copied from its key's keyed
// context on first use (the copy is adopted once its IV is set); null with
// no key context to copy or no memory.
EVP_CIPHER_CTX* state_context(CryptoState* cipher, bool encrypting, CipherContext& fresh) {
  if (auto* kept = static_cast<EVP_CIPHER_CTX*>(cipher->aes_context(encrypting))) return kept;
  const auto* keyed = static_cast<const EVP_CIPHER_CTX*>(cipher->aes_key_context());
  if (!keyed) return nullptr;
  fresh.reset(EVP_CIPHER_CTX_new());
  if (!fresh || EVP_CIPHER_CTX_copy(fresh.get(), keyed) != 1) return nullptr;
  return fresh.get();
}

}  // namespace

void* Quarlo_Crypt_AESGCM::keyed_context(const unsigned char* key) {
  CipherContext context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!context || !aes_256_gcm() ||
      EVP_EncryptInit_ex(context.get(), aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, kIvLength, nullptr) != 1 ||
      EVP_EncryptInit_ex(context.get(), nullptr, nullptr, key, nullptr) != 1) {
    return nullptr;
  }
  return context.release();
}

int Quarlo_Crypt_AESGCM::ciphertext_size(int plaintext_length,
                                         const StreamCryptoState* stream) const {
  const bool first = !stream || stream->encrypt_count == 0;
  return plaintext_length + kTagLength + (first ? kIvLength : 0);
}

void Quarlo_Crypt_AESGCM::initState(StreamCryptoState* stream) {
  dprintf(kTrace, "Quarlo_Crypt_AESGCM::initState for %p.\n", static_cast<void*>(stream));
  if (!stream) return;
  memset(stream, 0, sizeof(*stream));
  if (!crypt_iv_base_bytes(stream->encrypt_iv_base, kIvLength)) {
    // Never send with an unset or predictable IV base: a state at its last
    // packet refuses every encryption.
    OPENSSL_cleanse(stream->encrypt_iv_base, kIvLength);
    stream->encrypt_count = kLastPacket;
    dprintf(D_ALWAYS,
            "Quarlo_Crypt_AESGCM::initState: ERROR: no random IV base; "
            "this state will not encrypt.\n");
  }
}

bool Quarlo_Crypt_AESGCM::encrypt(CryptoState* cipher, StreamCryptoState* stream,
                                  const unsigned char* aad, int aad_length,
                                  const unsigned char* input, int input_length,
                                  unsigned char* output, int output_capacity) {
  dprintf(kTrace, "Quarlo_Crypt_AESGCM::encrypt **********************\n");
  dprintf(kTrace, "Quarlo_Crypt_AESGCM::encrypt with %d bytes of input\n", input_length);
  if (!cipher || !stream || input_length < 0 || (!input && input_length > 0)) {
    return encrypt_error("Failed to encrypt plaintext buffer.");
  }
  const uint32_t n = stream->encrypt_count;
  const int first_extra = n == 0 ? kIvLength : 0;
  // The IV and the tag need room too, not only the plaintext.
  const int64_t needed = int64_t{input_length} + kTagLength + first_extra;
  if (output_capacity < needed) {
    dprintf(D_ALWAYS,
            "Quarlo_Crypt_AESGCM::encrypt: ERROR: Output buffer must be at least %d bytes.\n",
            static_cast<int>(needed));
    return false;
  }
  if (!output) return encrypt_error("cannot pass a null output buffer.");

  unsigned char iv[kIvLength];
  packet_iv(stream->encrypt_iv_base, n, iv);
  if (n == kLastPacket) return encrypt_error("Hit max number of packets per connection.");
  if (n == 0) memcpy(output, iv, kIvLength);
  if (cipher->key().protocol() != CRYPT_PROTOCOL_AESGCM) {
    return encrypt_error("Failed to have correct AES-GCM key type.");
  }
  // A state's context keeps its expanded key: a packet sets only its IV.
  CipherContext fresh(nullptr, EVP_CIPHER_CTX_free);
  EVP_CIPHER_CTX* context = usable_key(cipher) ? state_context(cipher, true, fresh) : nullptr;
  if (!context || EVP_EncryptInit_ex(context, nullptr, nullptr, nullptr, iv) != 1) {
    return encrypt_error("Failed to initialize key and IV.");
  }
  if (fresh) cipher->aes_context(true) = fresh.release();
  int length = 0;
  if (aad && EVP_EncryptUpdate(context, nullptr, &length, aad, aad_length) != 1) {
    return encrypt_error("Failed to authenticate caller input data.");
  }
  unsigned char* ciphertext = output + first_extra;
  length = 0;
  if (EVP_EncryptUpdate(context, ciphertext, &length, input, input_length) != 1) {
    return encrypt_error("Failed to encrypt plaintext buffer.");
  }
  int len2 = 0;
  if (EVP_EncryptFinal_ex(context, ciphertext + length, &len2) != 1) {
    return encrypt_error("Failed to finalize cipher text.");
  }
  ASSERT(len2 == 0);
  unsigned char* tag = ciphertext + input_length;
  if (EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, kTagLength, tag) != 1) {
    return encrypt_error("Failed to get tag.");
  }
  trace("encrypt", stream->encrypt_iv_base, n, iv, aad ? aad_length : 0, tag);
  stream->encrypt_count = n + 1;
  dprintf(kTrace,
          "Quarlo_Crypt_AESGCM::encrypt.  Successful encryption with cipher text %d bytes.\n",
          input_length + kTagLength + first_extra);
  return true;
}

bool Quarlo_Crypt_AESGCM::decrypt(CryptoState* cipher, StreamCryptoState* stream,
                                  const unsigned char* aad, int aad_length,
                                  const unsigned char* input, int input_length,
                                  unsigned char* output, int& output_length) {
  if (output_length < input_length) {
    static RepeatedLine decrypt_length_line{1000, kPeerLineBurst};
    dprintf_repeated(
        decrypt_length_line, D_ALWAYS,
        "Quarlo_Crypt_AESGCM::decrypt: ERROR: output length %d must be at least the size of "
        "input %d.\n",
        output_length, input_length);
    return false;
  }
  if (!output) return decrypt_error("cannot pass a null output buffer.");
  if (!cipher || !stream) return decrypt_error("failed due to failed init.");
  const uint32_t n = stream->decrypt_count;
  const int first_extra = n == 0 ? kIvLength : 0;
  // The length is checked before any byte of the packet is read.
  if (!input || input_length < kTagLength + first_extra) {
    return decrypt_error("input was too small.");
  }

  if (cipher->key().protocol() != CRYPT_PROTOCOL_AESGCM) {
    return decrypt_error("failed due to the wrong protocol.");
  }
  if (n == kLastPacket) return decrypt_error("Hit max number of packets per connection.");

  // The peer's IV base arrives with its first packet; it is kept only once
  // that packet has proved genuine.
  unsigned char base[kIvLength];
  memcpy(base, n == 0 ? input : stream->decrypt_iv_base, kIvLength);
  unsigned char iv[kIvLength];
  packet_iv(base, n, iv);
  CipherContext fresh(nullptr, EVP_CIPHER_CTX_free);
  EVP_CIPHER_CTX* context = usable_key(cipher) ? state_context(cipher, false, fresh) : nullptr;
  if (!context || EVP_DecryptInit_ex(context, nullptr, nullptr, nullptr, iv) != 1) {
    return decrypt_error("failed due to failed init.");
  }
  if (fresh) cipher->aes_context(false) = fresh.release();
  int length = 0;
  if (aad && EVP_DecryptUpdate(context, nullptr, &length, aad, aad_length) != 1) {
    return decrypt_error("failed when authenticating user AAD.");
  }
  const int ciphertext_length = input_length - kTagLength - first_extra;
  length = 0;
  if (EVP_DecryptUpdate(context, output, &length, input + first_extra, ciphertext_length) != 1) {
    OPENSSL_cleanse(output, static_cast<size_t>(ciphertext_length));
    return decrypt_error("failed due to failed cipher text update.");
  }
  unsigned char tag[kTagLength];
  memcpy(tag, input + input_length - kTagLength, kTagLength);
  if (EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, kTagLength, tag) != 1) {
    OPENSSL_cleanse(output, static_cast<size_t>(ciphertext_length));
    return decrypt_error("failed due to failed set of tag.");
  }
  trace("decrypt", base, n, iv, aad ? aad_length : 0, tag);
  int final_length = 0;
  if (EVP_DecryptFinal_ex(context, output + length, &final_length) != 1) {
    // Plaintext that failed authentication is never handed out.
    OPENSSL_cleanse(output, static_cast<size_t>(ciphertext_length));
    return decrypt_error("failed due to finalize decryption and check of tag.");
  }
  if (n == 0) memcpy(stream->decrypt_iv_base, base, kIvLength);
  output_length = ciphertext_length;
  stream->decrypt_count = n + 1;
  dprintf(kTrace,
          "Quarlo_Crypt_AESGCM::decrypt.  Successful decryption with plain text %d bytes.\n",
          ciphertext_length);
  return true;
}

}  // namespace quarlo
