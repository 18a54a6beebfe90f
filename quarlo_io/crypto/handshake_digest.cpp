#include "quarlo_io/crypto/handshake_digest.h"

#include <openssl/evp.h>

namespace quarlo {

namespace {

// Fetched once: a context initialised with EVP_sha256() looks the
// algorithm up in the provider's tables again every time.
const EVP_MD* fetched_sha256() {
  static EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return fetched ? fetched : EVP_sha256();
}

}  // namespace

std::unique_ptr<HandshakeDigest> HandshakeDigest::create(const char** failure) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  if (!context) {
    *failure = "IO: Failed to create a new MD context.\n";
    return nullptr;
  }
  if (EVP_DigestInit_ex(context, fetched_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(context);
    *failure = "IO: Failed to initialize SHA-256 context.\n";
    return nullptr;
  }
  return std::unique_ptr<HandshakeDigest>(new HandshakeDigest(context));
}

HandshakeDigest::~HandshakeDigest() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

bool HandshakeDigest::add(const void* data, size_t length) {
  return EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), data, length) == 1;
}

bool HandshakeDigest::final_value(unsigned char out[kLength]) const {
  // Finished on a copy: the other direction may still add to this one.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  if (!copy) return false;
  unsigned int length = 0;
  const bool ok = EVP_MD_CTX_copy_ex(copy, static_cast<EVP_MD_CTX*>(context_)) == 1 &&
                  EVP_DigestFinal_ex(copy, out, &length) == 1 && length == kLength;
  EVP_MD_CTX_free(copy);
  return ok;
}

}  // namespace quarlo
