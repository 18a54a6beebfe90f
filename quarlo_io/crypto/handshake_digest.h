// A running SHA-256 digest over the unencrypted bytes of one direction of a
// TCP connection, bound into the first AES-GCM packet of that direction.
#pragma once

#include <cstddef>
#include <memory>

namespace quarlo {

class HandshakeDigest {
 public:
  static constexpr int kLength = 32;

  // A new digest, or null with *failure set to the line to log.
  static std::unique_ptr<HandshakeDigest> create(const char** failure);
  HandshakeDigest(const HandshakeDigest&) = delete;
  HandshakeDigest& operator=(const HandshakeDigest&) = delete;
  ~HandshakeDigest();

  bool add(const void* data, size_t length);
  // The digest of everything added so far; the digest itself goes on.
  bool final_value(unsigned char out[kLength]) const;

 private:
  explicit HandshakeDigest(void* context) : context_(context) {}
  void* context_;  // the EVP digest context
};

}  // namespace quarlo
