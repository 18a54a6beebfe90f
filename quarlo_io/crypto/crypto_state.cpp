/*
 * Builds, resets and frees the cipher material of one connection. The constructor picks the
 * material by protocol and takes the expanded key from the caller's key; rekey and forget_key then
 * swap or drop that key and rewind the feedback stream. The state's own protocol, not the key's,
 * decides each of these steps.
 */
#include "quarlo_io/crypto/crypto_state.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>

#include "quarlo_io/crypto/quarlo_crypt.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

namespace {

constexpr int kFeedbackBlock = 8;

unsigned char* zeroed_block(int length) {
  unsigned char* block = static_cast<unsigned char*>(calloc(1, static_cast<size_t>(length)));
  ASSERT(block);
  return block;
}

}  // namespace

CryptoState::CryptoState(int protocol, const CryptKey& key) : key_(key), protocol_(protocol) {
  switch (protocol) {
    case CRYPT_PROTOCOL_BLOWFISH:
    case CRYPT_PROTOCOL_3DES:
      // Expanded on the caller's key, which keeps it for the next state; an
      // empty Blowfish key leaves none, and the cipher refuses the state.
      schedule_ = key.schedule_for(protocol);
      ivec_len_ = kFeedbackBlock;
      ivec_ = zeroed_block(ivec_len_);
      break;
    case CRYPT_PROTOCOL_AESGCM:
      // A key too short keeps none, and the cipher refuses the state.
      schedule_ = key.schedule_for(protocol);
      Quarlo_Crypt_AESGCM::initState(&stream_);
      break;
    default:
      // CRYPT_PROTOCOL_NONE ends up here too; the register and the schedule stay null and their
      // lengths 0.
      dprintf(D_ALWAYS, "CRYPTO: WARNING: Initialized crypto state for unknown proto %i.\n",
              protocol);
      break;
  }
  rewind_stream_state();
}

CryptoState::~CryptoState() {
  free(ivec_);
  OPENSSL_cleanse(&stream_, sizeof(stream_));
  for (void* context : aes_contexts_) EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(context));
}

void CryptoState::rekey(const CryptKey& key) {
  // An AES-GCM state would keep its counters and any cipher contexts already keyed with the old
  // key, so it may not be rekeyed.
  ASSERT(protocol_ == CRYPT_PROTOCOL_BLOWFISH || protocol_ == CRYPT_PROTOCOL_3DES);
  key_ = key;
  // Asks the caller's key, not the copy just made, so the expansion stays with the caller and the
  // next rekey from that object reuses it.
  schedule_ = key.schedule_for(protocol_);
  rewind_stream_state();
}

void CryptoState::forget_key() {
  // The assignment either releases the old bytes, which wipes them, or finds none to wipe.
  key_ = CryptKey();
  schedule_.reset();
  rewind_stream_state();
}

void CryptoState::rewind_stream_state() {
  // AES-GCM must not use an IV twice under one key, which setting the counters back could cause.
  if (protocol() == CRYPT_PROTOCOL_AESGCM) {
    dprintf(D_SECURITY | D_VERBOSE, "CRYPTO: protocol(AES), not clearing StreamCryptoState.\n");
    return;
  }
  dprintf(D_SECURITY | D_VERBOSE, "CRYPTO: simple reset m_ivec(len %i) and m_num\n", ivec_len_);
  if (ivec_) memset(ivec_, 0, static_cast<size_t>(ivec_len_));
  feedback_position_ = 0;
}

}  // namespace quarlo
