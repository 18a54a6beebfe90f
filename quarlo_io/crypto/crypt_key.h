// A session key as a value: its bytes, the cipher it is for and the
// session's lifetime, copied freely between the security manager, the key
// cache and sockets.
//
// The bytes are an owned copy with one extra 0 byte after them; an empty key
// has no block at all. Copies are deep; the bytes are zeroed before they are
// freed. A key keeps its expansion for its cipher once made, and its copies
// share it.
#pragma once

#include <memory>

namespace quarlo {

class KeySchedule;

// Cipher protocol numbers.
enum CryptProtocol : int {
  CRYPT_PROTOCOL_NONE = 0,
  CRYPT_PROTOCOL_BLOWFISH = 1,  // "BLOWFISH"
  CRYPT_PROTOCOL_3DES = 2,      // "3DES"
  CRYPT_PROTOCOL_AESGCM = 3,    // "AES"
};

class CryptKey {
 public:
  CryptKey() = default;
  // Copies the bytes when there are any (bytes not null, length > 0); the
  // key is empty otherwise.
  CryptKey(const unsigned char* bytes, int length, int protocol, int duration);
  CryptKey(const CryptKey& other);
  CryptKey& operator=(const CryptKey& other);
  ~CryptKey();

  const unsigned char* key_data() const { return keyData_; }
  int key_length() const { return length_; }
  int protocol() const { return protocol_; }
  int duration() const { return duration_; }

  // A new malloc'd block of n + 1 bytes (the last one 0) holding the key
  // fitted to n bytes: a longer key has its further bytes XORed into
  // position i mod n, a shorter one is repeated. Null for an empty key or
  // n below 1.
  unsigned char* padded_key(int n) const;

  // The key expanded for protocol (KeySchedule::expand), made on the first
  // call and kept: a session's key is expanded once, not per datagram or
  // connection. The key is used by one thread at a time, as the session
  // cache that holds it is.
  std::shared_ptr<const KeySchedule> schedule_for(int protocol) const;

 private:
  void assign(const unsigned char* bytes, int length);
  void release();

  unsigned char* keyData_ = nullptr;
  int length_ = 0;
  int protocol_ = CRYPT_PROTOCOL_NONE;
  int duration_ = 0;
  mutable std::shared_ptr<const KeySchedule> schedule_;
};

}  // namespace quarlo
