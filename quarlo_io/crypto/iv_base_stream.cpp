#include "quarlo_io/crypto/iv_base_stream.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <mutex>

#include "quarlo_io/crypto/crypt_key_utils.h"
#include "quarlo_platform/processes/processes.h"

namespace quarlo {

namespace {

// The process's stream: its cipher context and the fork generation it was
// keyed in; null until the first draw.
struct IvBaseStream {
  std::mutex lock;
  EVP_CIPHER_CTX* context = nullptr;
  unsigned long keyed_in = 0;
};

IvBaseStream& iv_base_stream() {
  static IvBaseStream* stream = new IvBaseStream;  // never destroyed: used until exit
  return *stream;
}

bool key_stream(IvBaseStream& stream) {
  unsigned char key[32];
  unsigned char counter[16];
  const bool seeded =
      crypt_random_bytes(key, sizeof key) && crypt_random_bytes(counter, sizeof counter);
  if (seeded && !stream.context) stream.context = EVP_CIPHER_CTX_new();
  const bool keyed =
      seeded && stream.context &&
      EVP_EncryptInit_ex(stream.context, EVP_aes_256_ctr(), nullptr, key, counter) == 1;
  OPENSSL_cleanse(key, sizeof key);
  OPENSSL_cleanse(counter, sizeof counter);
  if (!keyed) return false;
  stream.keyed_in = quarlo_platform::fork_generation();
  return true;
}

}  // namespace

int crypt_iv_base_bytes(unsigned char* out, int length) {
  if (!out || length < 0) return 0;
  if (length == 0) return 1;
  if (crypt_random_source_replaced()) return crypt_random_bytes(out, length);
  IvBaseStream& stream = iv_base_stream();
  const std::lock_guard<std::mutex> hold(stream.lock);
  const bool fresh = stream.context && stream.keyed_in == quarlo_platform::fork_generation();
  if (!fresh && !key_stream(stream)) return 0;
  // The key stream is the encryption of zeros.
  OPENSSL_cleanse(out, static_cast<size_t>(length));
  int written = 0;
  return EVP_EncryptUpdate(stream.context, out, &written, out, length) == 1 && written == length
             ? 1
             : 0;
}

}  // namespace quarlo
