/*
 * Keeps a key's bytes in a block of its own and lends out shared expansions of them. Construction
 * and copying allocate through assign; destruction, and assignment that cannot reuse the block,
 * wipe and free through release. Pointer and length change together, so a null pointer goes with
 * length 0.
 */
#include "quarlo_io/crypto/crypt_key.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "quarlo_io/crypto/key_schedule.h"
#include "quarlo_utils/errors/except.h"

namespace quarlo {

CryptKey::CryptKey(const unsigned char* bytes, int length, int protocol, int duration)
    : protocol_(protocol), duration_(duration) {
  assign(bytes, length);
}

CryptKey::CryptKey(const CryptKey& other)
    : protocol_(other.protocol_), duration_(other.duration_), schedule_(other.schedule_) {
  assign(other.keyData_, other.length_);
}

CryptKey& CryptKey::operator=(const CryptKey& other) {
  // Without this, memcpy below would get one block as both source and target, which it does not
  // allow.
  if (this == &other) return *this;
  if (keyData_ && other.keyData_ && length_ == other.length_) {
    // A key of the same length overwrites this one in place.
    memcpy(keyData_, other.keyData_, static_cast<size_t>(length_));
    protocol_ = other.protocol_;
    duration_ = other.duration_;
    schedule_ = other.schedule_;
    return *this;
  }
  // assign overwrites the pointer without freeing it and does nothing for an empty source, so the
  // old block has to go first.
  release();
  protocol_ = other.protocol_;
  duration_ = other.duration_;
  assign(other.keyData_, other.length_);
  schedule_ = other.schedule_;
  return *this;
}

CryptKey::~CryptKey() { release(); }

void CryptKey::assign(const unsigned char* bytes, int length) {
  if (!bytes || length <= 0) return;
  keyData_ = static_cast<unsigned char*>(malloc(static_cast<size_t>(length) + 1));
  ASSERT(keyData_);
  memcpy(keyData_, bytes, static_cast<size_t>(length));
  keyData_[length] = 0;
  length_ = length;
}

void CryptKey::release() {
  if (keyData_) {
    // A plain memset right before free may be optimised away; this call is not.
    OPENSSL_cleanse(keyData_, static_cast<size_t>(length_));
    free(keyData_);
  }
  keyData_ = nullptr;
  length_ = 0;
  schedule_.reset();
}

std::shared_ptr<const KeySchedule> CryptKey::schedule_for(int protocol) const {
  // One expansion is kept at a time: asking for another protocol replaces it, while earlier
  // holders keep theirs through the shared pointer.
  if (!schedule_ || schedule_->protocol() != protocol)
    schedule_ = KeySchedule::expand(protocol, *this);
  return schedule_;
}

unsigned char* CryptKey::padded_key(int n) const {
  if (!keyData_ || n < 1) return nullptr;
  unsigned char* padded_key_buf = static_cast<unsigned char*>(malloc(static_cast<size_t>(n) + 1));
  ASSERT(padded_key_buf);
  if (length_ > n) {
    memcpy(padded_key_buf, keyData_, static_cast<size_t>(n));
    // Five key bytes with n = 3 give k0^k3, k1^k4, k2.
    for (int i = n; i < length_; ++i) padded_key_buf[i % n] ^= keyData_[i];
  } else {
    memcpy(padded_key_buf, keyData_, static_cast<size_t>(length_));
    // Reads back bytes already written: two key bytes with n = 5 give k0 k1 k0 k1 k0.
    for (int j = length_; j < n; ++j) padded_key_buf[j] = padded_key_buf[j - length_];
  }
  padded_key_buf[n] = 0;
  return padded_key_buf;
}

}  // namespace quarlo
