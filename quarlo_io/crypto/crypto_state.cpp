// Blowfish and triple DES key schedules come from OpenSSL's low-level calls,
// which 3.0 marks as deprecated; Blowfish through EVP would need the legacy
// provider. This unit keeps them on purpose.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "quarlo_io/crypto/crypto_state.h"

#include <openssl/blowfish.h>
#include <openssl/crypto.h>
#include <openssl/des.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>

#include "quarlo_io/crypto/quarlo_crypt.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

namespace {

constexpr int kFeedbackBlock = 8;
constexpr int kTripleDesKeyBytes = 24;
static_assert(sizeof(BF_KEY) == 4168);
static_assert(sizeof(DES_key_schedule) == 128);

unsigned char* zeroed_block(int length) {
  unsigned char* block = static_cast<unsigned char*>(calloc(1, static_cast<size_t>(length)));
  ASSERT(block);
  return block;
}

}  // namespace

CryptoState::CryptoState(int protocol, const CryptKey& key)
    : key_(key), protocol_(protocol) {
  switch (protocol) {
    case CRYPT_PROTOCOL_BLOWFISH:
      // An empty key has nothing to expand: the state keeps no cipher
      // material and the cipher refuses it.
      if (key_.key_length() > 0) {
        schedule_len_ = sizeof(BF_KEY);
        schedule_ = zeroed_block(schedule_len_);
        BF_set_key(reinterpret_cast<BF_KEY*>(schedule_), key_.key_length(), key_.key_data());
      }
      m_ivec_len = kFeedbackBlock;
      m_ivec = zeroed_block(m_ivec_len);
      break;
    case CRYPT_PROTOCOL_3DES: {
      unsigned char* keyData = key_.padded_key(kTripleDesKeyBytes);
      ASSERT(keyData);
      schedule_len_ = 3 * sizeof(DES_key_schedule);
      schedule_ = zeroed_block(schedule_len_);
      auto* schedules = reinterpret_cast<DES_key_schedule*>(schedule_);
      for (int i = 0; i < 3; ++i) {
        DES_set_key(reinterpret_cast<const_DES_cblock*>(keyData + 8 * i), &schedules[i]);
      }
      OPENSSL_cleanse(keyData, kTripleDesKeyBytes);
      free(keyData);
      m_ivec_len = kFeedbackBlock;
      m_ivec = zeroed_block(m_ivec_len);
      break;
    }
    case CRYPT_PROTOCOL_AESGCM:
      Quarlo_Crypt_AESGCM::initState(&stream_);
      break;
    default:
      dprintf(D_ALWAYS, "CRYPTO: WARNING: Initialized crypto state for unknown proto %i.\n",
              protocol);
      break;
  }
  rewind_stream_state();
}

CryptoState::~CryptoState() {
  if (schedule_) {
    OPENSSL_cleanse(schedule_, static_cast<size_t>(schedule_len_));
    free(schedule_);
  }
  free(m_ivec);
  OPENSSL_cleanse(&stream_, sizeof(stream_));
  for (void* context : aes_contexts_) EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(context));
}

void CryptoState::rewind_stream_state() {
  if (protocol() == CRYPT_PROTOCOL_AESGCM) {
    dprintf(D_SECURITY | D_VERBOSE, "CRYPTO: protocol(AES), not clearing StreamCryptoState.\n");
    return;
  }
  dprintf(D_SECURITY | D_VERBOSE, "CRYPTO: simple reset m_ivec(len %i) and m_num\n", m_ivec_len);
  if (m_ivec) memset(m_ivec, 0, static_cast<size_t>(m_ivec_len));
  m_num = 0;
}

}  // namespace quarlo
