// Protected data: AES-256-GCM under the machine key (see secrets.h).
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

#include "quarlo_platform/accounts/private_store.h"
#include "quarlo_platform/accounts/secrets.h"
#include "quarlo_platform/identity/last_error.h"

namespace quarlo_platform {

namespace {

constexpr const char kMagic[4] = {'Q', 'P', 'D', '1'};
constexpr size_t kKeyBytes = 32;
// Twelve bytes is the default nonce length of GCM in OpenSSL, so neither direction sets a length
// on the context. Another value here would need that extra call.
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;

uint32_t protected_done(uint32_t code) {
  set_last_error(code);
  return code;
}

// The machine key, made on first use. Two processes making it at once both
// write a key; the link step lets only the first one in, and the other
// reads the key that won.
bool machine_key(std::string* key) {
  // The temporary name below carries the process id but nothing per thread, so threads of one
  // process must take turns.
  static std::mutex making;
  std::lock_guard<std::mutex> hold(making);
  std::string directory;
  if (!private_store_directory("protect", &directory)) return false;
  const std::string path = directory + "/machine.key";
  int error = read_private_file(path, key);
  // A key file of the wrong size is an error and is not replaced, since data sealed under an
  // earlier key could not be opened with a new one.
  if (error == 0) return key->size() == kKeyBytes;
  if (error != ENOENT) return false;
  std::string fresh(kKeyBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(fresh.data()), kKeyBytes) != 1) return false;
  const std::string temporary = path + ".new." + std::to_string(getpid());
  error = replace_private_file(temporary, fresh);
  wipe_text(&fresh);
  if (error) return false;
  // Unlike rename, link fails with EEXIST when the target is there, so a key already in place is
  // not overwritten. errno is tested before unlink can change it.
  const bool linked = link(temporary.c_str(), path.c_str()) == 0 || errno == EEXIST;
  unlink(temporary.c_str());
  if (!linked) return false;
  // Reading the file back gives winner and loser of the race the same key.
  return read_private_file(path, key) == 0 && key->size() == kKeyBytes;
}

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

uint32_t protect_data(const std::string& clear, const char* description, std::string* sealed) {
  const std::string text = description ? description : "";
  // The length is stored in one byte, hence the limit of 255.
  if (text.size() > 255) return protected_done(kSecretsInvalidParameter);
  std::string key;
  if (!machine_key(&key)) return protected_done(kSecretsFailed);
  std::string header(kMagic, sizeof kMagic);
  header += static_cast<char>(text.size());
  header += text;
  unsigned char nonce[kNonceBytes];
  if (RAND_bytes(nonce, sizeof nonce) != 1) {
    wipe_text(&key);
    return protected_done(kSecretsFailed);
  }
  header.append(reinterpret_cast<const char*>(nonce), sizeof nonce);
  std::string out = header;
  // A description of 4 bytes makes a header of 4 + 1 + 4 + 12 = 21. With 10 clear bytes the result
  // is 21 + 10 + 16 = 47 long, the cipher text starting at 21 and the tag at 31.
  out.resize(header.size() + clear.size() + kTagBytes);
  auto* cipher = reinterpret_cast<unsigned char*>(out.data() + header.size());
  CipherContext context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int length = 0;
  int final_length = 0;
  // The update with a null output feeds the header in as authenticated data and must come before
  // the text. GCM does not pad, so the cipher text is as long as the clear text and the tag goes
  // right behind it. The tag can be fetched only after the final step.
  const bool ok =
      context &&
      EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()), nonce) == 1 &&
      EVP_EncryptUpdate(context.get(), nullptr, &length,
                        reinterpret_cast<const unsigned char*>(header.data()),
                        static_cast<int>(header.size())) == 1 &&
      EVP_EncryptUpdate(context.get(), cipher, &length,
                        reinterpret_cast<const unsigned char*>(clear.data()),
                        static_cast<int>(clear.size())) == 1 &&
      EVP_EncryptFinal_ex(context.get(), cipher + length, &final_length) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, cipher + clear.size()) ==
          1;
  wipe_text(&key);
  if (!ok) return protected_done(kSecretsFailed);
  // The caller's string changes on success alone.
  sealed->swap(out);
  return protected_done(kSecretsOk);
}

uint32_t unprotect_data(const std::string& sealed, std::string* clear, std::string* description) {
  // At least five bytes are needed before the length byte after the magic can be read.
  if (sealed.size() < sizeof kMagic + 1 || memcmp(sealed.data(), kMagic, sizeof kMagic) != 0) {
    return protected_done(kSecretsNotProtected);
  }
  // Without the unsigned cast a length of 200 could turn negative and then into a huge size_t.
  const size_t text_length = static_cast<unsigned char>(sealed[sizeof kMagic]);
  const size_t header_length = sizeof kMagic + 1 + text_length + kNonceBytes;
  // An exact match is allowed and means an empty clear text. This check also keeps the subtraction
  // for cipher_length from wrapping: 47 bytes with a 21-byte header leave 10.
  if (sealed.size() < header_length + kTagBytes) return protected_done(kSecretsInvalidData);
  std::string key;
  if (!machine_key(&key)) return protected_done(kSecretsFailed);
  const auto* bytes = reinterpret_cast<const unsigned char*>(sealed.data());
  const size_t cipher_length = sealed.size() - header_length - kTagBytes;
  std::string out(cipher_length, '\0');
  CipherContext context(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int length = 0;
  int final_length = 0;
  unsigned char tag[kTagBytes];
  memcpy(tag, bytes + header_length + cipher_length, kTagBytes);
  // The steps mirror protect_data: the same header bytes go in first, then the cipher text. The
  // tag must be set before the final step, which compares it; until that succeeds, out holds
  // unverified bytes.
  const bool ok =
      context &&
      EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr,
                         reinterpret_cast<const unsigned char*>(key.data()),
                         bytes + header_length - kNonceBytes) == 1 &&
      EVP_DecryptUpdate(context.get(), nullptr, &length, bytes, static_cast<int>(header_length)) ==
          1 &&
      EVP_DecryptUpdate(context.get(), reinterpret_cast<unsigned char*>(out.data()), &length,
                        bytes + header_length, static_cast<int>(cipher_length)) == 1 &&
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) == 1 &&
      EVP_DecryptFinal_ex(context.get(), reinterpret_cast<unsigned char*>(out.data()) + length,
                          &final_length) == 1;
  wipe_text(&key);
  if (!ok) {
    // Decryption has already written to out when the tag is found wrong, so those bytes are wiped
    // and not returned.
    wipe_text(&out);
    return protected_done(kSecretsInvalidData);
  }
  // The description is handed out only now because the tag covers it too.
  if (description) description->assign(sealed, sizeof kMagic + 1, text_length);
  clear->swap(out);
  // The swap left the caller's former contents in out.
  wipe_text(&out);
  return protected_done(kSecretsOk);
}

}  // namespace quarlo_platform
