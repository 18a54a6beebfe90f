// A session key expanded for its cipher.
//
// Expanding a Blowfish key costs some five hundred block encryptions, far
// more than a datagram's own bytes: a session key keeps its expansion
// (CryptKey::schedule_for) and every cipher state made from the key reads
// it. For AES-GCM the expansion is a cipher context with the key set, which
// each state copies instead of setting the key again (a context made and
// keyed costs more than a short command's own sealing). The expansion never
// changes once made, so states share it; it is wiped when the last one lets
// go.
#pragma once

#include <memory>

namespace quarlo {

class CryptKey;

class KeySchedule {
 public:
  // The key expanded for protocol: a Blowfish key of one byte or more, a
  // triple-DES key of any length fitted to 24 bytes, or an AES-GCM key of
  // 32 bytes or more (its first 32). Null for an empty Blowfish key, a short
  // AES-GCM key, a context the library could not make, or another protocol;
  // an empty triple-DES key is a programming error.
  static std::shared_ptr<const KeySchedule> expand(int protocol, const CryptKey& key);

  KeySchedule(const KeySchedule&) = delete;
  KeySchedule& operator=(const KeySchedule&) = delete;
  ~KeySchedule();

  int protocol() const { return protocol_; }
  // BF_KEY, or three DES_key_schedule in a row; null for AES-GCM.
  const void* bytes() const { return bytes_; }
  int length() const { return length_; }
  // AES-GCM: an EVP_CIPHER_CTX for AES-256-GCM with a 16-byte IV and the
  // key set, for EVP_CIPHER_CTX_copy only. Null for the feedback ciphers.
  const void* aes_context() const { return aes_context_; }

 private:
  KeySchedule(int protocol, int length);

  int protocol_;
  int length_;
  unsigned char* bytes_;
  void* aes_context_ = nullptr;
};

}  // namespace quarlo
