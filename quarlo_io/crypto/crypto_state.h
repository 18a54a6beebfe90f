// The per-connection cipher state built from a session key.
//
// Blowfish and triple DES keep an expanded key schedule and the 64-bit
// cipher-feedback register with its position; successive calls continue one
// stream until the state is rewound, which both ends do at the same points.
// AES-GCM keeps a StreamCryptoState: the packet counters and IV bases of
// both directions, and the key's expansion as the feedback ciphers do.
#pragma once

#include <cstdint>
#include <memory>

#include "quarlo_io/crypto/crypt_key.h"
#include "quarlo_io/crypto/key_schedule.h"

namespace quarlo {

// The AES-GCM packet state. Its 40 bytes travel in hexadecimal in a socket's
// serialized text, so the layout is fixed: counters in host order.
struct StreamCryptoState {
  uint32_t encrypt_count;             // packets encrypted so far
  uint32_t decrypt_count;             // packets decrypted so far
  unsigned char encrypt_iv_base[16];  // random, made with the state
  unsigned char decrypt_iv_base[16];  // zero until the peer's first packet
};
static_assert(sizeof(StreamCryptoState) == 40, "the serialized text carries exactly 40 bytes");

class CryptoState {
 public:
  // Builds the cipher material for the protocol; an unknown protocol leaves
  // a state with none, which every cipher refuses. A feedback cipher's
  // expanded key is the one key keeps (CryptKey::schedule_for).
  CryptoState(int protocol, const CryptKey& key);
  CryptoState(const CryptoState&) = delete;
  CryptoState& operator=(const CryptoState&) = delete;
  ~CryptoState();

  // Starts the feedback stream afresh (Blowfish, triple DES); AES-GCM keeps
  // its counters.
  void rewind_stream_state();

  // A feedback cipher's state takes another key of its protocol and starts
  // afresh, as a state made for that key would: the command socket sets one
  // key per datagram and need not make the state again each time.
  void rekey(const CryptKey& key);
  // Wipes the key and the feedback register: the state holds no secret
  // until rekey.
  void forget_key();

  const CryptKey& key() const { return key_; }
  // The protocol the state was built for (the key carries its own).
  int protocol() const { return protocol_; }
  StreamCryptoState& stream_state() { return stream_; }
  const StreamCryptoState& stream_state() const { return stream_; }

  // The feedback register, its position and the expanded key (null when the
  // state has no cipher material). The expanded key is shared and read only.
  unsigned char* ivec() { return ivec_; }
  int ivec_length() const { return ivec_len_; }
  int& feedback_position() { return feedback_position_; }
  const void* schedule() const { return schedule_ ? schedule_->bytes() : nullptr; }
  int schedule_length() const { return schedule_ ? schedule_->length() : 0; }

  // AES-GCM keeps one cipher context per direction with the key already
  // expanded, so a packet only sets its IV. Owned by the state; copied by
  // the packet operations on first use from the key's keyed context
  // (aes_key_context, shared and read only; null for a key too short).
  void*& aes_context(bool encrypting) { return aes_contexts_[encrypting ? 1 : 0]; }
  const void* aes_key_context() const { return schedule_ ? schedule_->aes_context() : nullptr; }

 private:
  CryptKey key_;
  int protocol_;
  int ivec_len_ = 0;
  unsigned char* ivec_ = nullptr;
  int feedback_position_ = 0;
  std::shared_ptr<const KeySchedule> schedule_;
  StreamCryptoState stream_ = {};
  void* aes_contexts_[2] = {nullptr, nullptr};
};

}  // namespace quarlo
