// Blowfish and triple DES key schedules come from OpenSSL's low-level calls,
// which 3.0 marks as deprecated; Blowfish through EVP would need the legacy
// provider. This unit keeps them on purpose.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "quarlo_io/crypto/key_schedule.h"

#include <openssl/blowfish.h>
#include <openssl/crypto.h>
#include <openssl/des.h>
#include <openssl/evp.h>

#include <cstdlib>

#include "quarlo_io/crypto/crypt_key.h"
#include "quarlo_io/crypto/quarlo_crypt.h"
#include "quarlo_utils/errors/except.h"

namespace quarlo {

namespace {

constexpr int kTripleDesKeyBytes = 24;
constexpr int kAesKeyBytes = 32;
static_assert(sizeof(BF_KEY) == 4168);
static_assert(sizeof(DES_key_schedule) == 128);

}  // namespace

KeySchedule::KeySchedule(int protocol, int length)
    : protocol_(protocol),
      length_(length),
      bytes_(length > 0 ? static_cast<unsigned char*>(calloc(1, static_cast<size_t>(length)))
                        : nullptr) {
  ASSERT(bytes_ || length == 0);
}

KeySchedule::~KeySchedule() {
  if (bytes_) OPENSSL_cleanse(bytes_, static_cast<size_t>(length_));
  free(bytes_);
  // Freeing a context wipes its expanded key.
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(aes_context_));
}

std::shared_ptr<const KeySchedule> KeySchedule::expand(int protocol, const CryptKey& key) {
  switch (protocol) {
    case CRYPT_PROTOCOL_BLOWFISH: {
      // An empty key has nothing to expand: the cipher refuses a state
      // without a schedule.
      if (key.key_length() <= 0) return nullptr;
      std::shared_ptr<KeySchedule> made(new KeySchedule(protocol, sizeof(BF_KEY)));
      BF_set_key(reinterpret_cast<BF_KEY*>(made->bytes_), key.key_length(), key.key_data());
      return made;
    }
    case CRYPT_PROTOCOL_3DES: {
      unsigned char* keyData = key.padded_key(kTripleDesKeyBytes);
      ASSERT(keyData);
      std::shared_ptr<KeySchedule> made(new KeySchedule(protocol, 3 * sizeof(DES_key_schedule)));
      auto* schedules = reinterpret_cast<DES_key_schedule*>(made->bytes_);
      for (int i = 0; i < 3; ++i) {
        DES_set_key(reinterpret_cast<const_DES_cblock*>(keyData + 8 * i), &schedules[i]);
      }
      OPENSSL_cleanse(keyData, kTripleDesKeyBytes);
      free(keyData);
      return made;
    }
    case CRYPT_PROTOCOL_AESGCM: {
      if (!key.key_data() || key.key_length() < kAesKeyBytes) return nullptr;
      void* context = Quarlo_Crypt_AESGCM::keyed_context(key.key_data());
      if (!context) return nullptr;
      std::shared_ptr<KeySchedule> made(new KeySchedule(protocol, 0));
      made->aes_context_ = context;
      return made;
    }
    default: return nullptr;
  }
}

}  // namespace quarlo
