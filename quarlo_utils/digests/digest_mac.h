// MD5 message authentication codes.
//
// When a session asks for integrity without AES-GCM, every TCP packet and
// every UDP message carries a 16-byte code: the MD5 digest of the session
// key's bytes followed by the message bytes. A DigestMac computes and checks
// these codes incrementally; between results its context already holds the
// key, so the next message only adds its own bytes.
//
// The key is any session key type with key_data() and key_length() (the
// socket layer's CryptKey); only its bytes are kept, as an owned copy.
// Results are new malloc'd 16-byte blocks that the caller frees, or are
// written into the caller's 16 bytes (result_into, which a per-packet caller
// uses so that no code costs an allocation). Codes are compared in constant
// time.
#pragma once

#include <cstddef>
#include <type_traits>

namespace quarlo {

constexpr int kMacLength = 16;

class DigestMac {
 public:
  // A keyless digest.
  DigestMac();
  DigestMac(const unsigned char* key, int key_length);
  template <typename Key>
  requires requires(const Key& k) {
    k.key_data();
    k.key_length();
  }
  explicit DigestMac(const Key& key) : DigestMac(key.key_data(), key.key_length()) {}
  DigestMac(const DigestMac&) = delete;
  DigestMac& operator=(const DigestMac&) = delete;
  ~DigestMac();

  // Starts a new message: the digest of the key alone.
  void restart();
  void add(const void* data, size_t length);
  // Adds a whole file, read in blocks of 1 MiB. False when it cannot be
  // opened or read (the bytes read before a read error stay added).
  bool addMDFile(const char* path);
  // The code of the message so far; the digest restarts for the next one.
  unsigned char* result();
  // The same code written into code16; the digest restarts as above.
  void result_into(unsigned char* code16);
  // Whether the code equals expected (16 bytes); restarts either way.
  bool verify(const unsigned char* expected);

 private:
  void* context_ = nullptr;  // the MD5 context
  unsigned char* key_ = nullptr;
  int key_length_ = 0;
};

}  // namespace quarlo
