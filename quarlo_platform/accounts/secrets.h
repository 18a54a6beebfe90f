// Secrets the host keeps for nobody: LSA private data and protected data.
//
// LSA private data is one owner-only file per key in the root-only store
// "lsa" under the state root, replaced through a temporary file and a
// rename; storing no data deletes the key. Those who change a key's value
// in several steps (read, change, write) hold the key's lock around them.
//
// Protected data is sealed with AES-256-GCM under the machine key, 32
// random bytes in the root-only store "protect" made on first use. Sealed
// bytes begin with a header of our own:
//   "QPD1", the description's length (1 byte) and the description,
//   a 12-byte nonce; then the cipher text and the 16-byte tag.
// Header and description are authenticated with the text. Bytes without
// the header are not protected (1325).
#pragma once

#include <cstdint>
#include <string>

namespace quarlo_platform {

constexpr uint32_t kSecretsOk = 0;
constexpr uint32_t kSecretsNotFound = 2;
constexpr uint32_t kSecretsAccessDenied = 5;
constexpr uint32_t kSecretsInvalidData = 13;
constexpr uint32_t kSecretsInvalidParameter = 87;
constexpr uint32_t kSecretsNotProtected = 1325;
constexpr uint32_t kSecretsFailed = 1;

// Reads the key's value: 0, 2 when the key holds nothing, 5 when its file
// is refused (owned by another account, not a regular file), 87 for a key
// name that cannot be a file name, 1 when the store cannot be used.
uint32_t lsa_retrieve_private_data(const char* key, std::string* value);
// Replaces the key's value; a null value deletes the key (0 when it held
// nothing either).
uint32_t lsa_store_private_data(const char* key, const std::string* value);

// Holds the exclusive lock of one key while it lives (across processes and
// threads). held() is false when the lock could not be taken.
class LsaKeyLock {
 public:
  explicit LsaKeyLock(const char* key);
  ~LsaKeyLock();
  LsaKeyLock(const LsaKeyLock&) = delete;
  LsaKeyLock& operator=(const LsaKeyLock&) = delete;
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Seals clear bytes under the machine key with a description. 0, or 1 when
// the machine key cannot be made or read, 87 for a description above 255
// bytes.
uint32_t protect_data(const std::string& clear, const char* description, std::string* sealed);
// Opens sealed bytes: 0 with the clear bytes (and the description); 1325
// for bytes without the header; 13 for bytes that fail authentication or
// are cut short; 1 when the machine key cannot be read.
uint32_t unprotect_data(const std::string& sealed, std::string* clear,
                        std::string* description = nullptr);

}  // namespace quarlo_platform
