// Blowfish and triple DES key schedules come from OpenSSL's low-level calls,
// which 3.0 marks as deprecated; Blowfish through EVP would need the legacy
// provider. This unit keeps them on purpose.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "quarlo_io/crypto/key_schedule.h"

#include <openssl/blowfish.h>
#include <openssl/crypto.h>
#include <openssl/des.h>

#include <cstdlib>

#include "quarlo_io/crypto/crypt_key.h"
#include "quarlo_utils/errors/except.h"

namespace quarlo {

namespace {

constexpr int kTripleDesKeyBytes = 24;
static_assert(sizeof(BF_KEY) == 4168);
static_assert(sizeof(DES_key_schedule) == 128);

}  // namespace

KeySchedule::KeySchedule(int protocol, int length)
    : protocol_(protocol),
      length_(length),
      bytes_(static_cast<unsigned char*>(calloc(1, static_cast<size_t>(length)))) {
  ASSERT(bytes_);
}

KeySchedule::~KeySchedule() {
  OPENSSL_cleanse(bytes_, static_cast<size_t>(length_));
  free(bytes_);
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
    default:
      return nullptr;
  }
}

}  // namespace quarlo
