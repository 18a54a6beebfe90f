// MD5 is reached through OpenSSL's low-level calls, which 3.0 marks as
// deprecated; this unit keeps them on purpose.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "quarlo_utils/digests/digest_mac.h"

#include <openssl/crypto.h>
#include <openssl/md5.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "quarlo_platform/files/files.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/files/opening/safe_open.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

namespace {

constexpr size_t kFileBlock = 1048576;

MD5_CTX* md5(void* context) { return static_cast<MD5_CTX*>(context); }

}  // namespace

DigestMac::DigestMac() : DigestMac(nullptr, 0) {}

// Copies the key, so the caller's bytes may go away afterwards. A null key or a length of 0 or
// less leaves key_ null, which restart() takes as a keyless digest.
DigestMac::DigestMac(const unsigned char* key, int key_length) {
  context_ = calloc(1, sizeof(MD5_CTX));
  ASSERT(context_);
  if (key && key_length > 0) {
    key_ = static_cast<unsigned char*>(malloc(static_cast<size_t>(key_length)));
    ASSERT(key_);
    memcpy(key_, key, static_cast<size_t>(key_length));
    key_length_ = key_length;
  }
  restart();
}

DigestMac::~DigestMac() {
  if (key_) {
    OPENSSL_cleanse(key_, static_cast<size_t>(key_length_));
    free(key_);
  }
  // The context has absorbed the key bytes, so it is wiped like the key. A compiler may drop a
  // plain memset just before free, but not OPENSSL_cleanse.
  OPENSSL_cleanse(context_, sizeof(MD5_CTX));
  free(context_);
}

void DigestMac::restart() {
  MD5_Init(md5(context_));
  if (key_) MD5_Update(md5(context_), key_, static_cast<size_t>(key_length_));
}

void DigestMac::add(const void* data, size_t length) {
  if (length > 0) MD5_Update(md5(context_), data, length);
}

bool DigestMac::addMDFile(const char* path) {
  const int fd = safe_open_wrapper(path, _O_RDONLY | _O_BINARY, 0);
  if (fd < 0) {
    dprintf(D_ALWAYS, "addMDFile: can't open %s: %s\n", path, strerror(errno));
    return false;
  }
  unsigned char* buffer = static_cast<unsigned char*>(calloc(1, kFileBlock));
  ASSERT(buffer != 0);
  bool ok = true;
  for (;;) {
    const int64_t count = quarlo_platform::read_descriptor(fd, buffer, kFileBlock);
    if (count == 0) break;
    if (count < 0) {
      // An interrupted read added nothing, so it is simply repeated. Other errors end the loop,
      // with the earlier blocks already in the digest.
      if (errno == EINTR) continue;
      dprintf(D_ALWAYS, "addMDFile: error reading from %s: %s\n", path, strerror(errno));
      ok = false;
      break;
    }
    add(buffer, static_cast<size_t>(count));
    // Wipes the file's bytes, so the buffer goes back to the heap without them.
    memset(buffer, 0, kFileBlock);
  }
  free(buffer);
  quarlo_platform::close_descriptor(fd);
  return ok;
}

unsigned char* DigestMac::result() {
  unsigned char* code = static_cast<unsigned char*>(malloc(kMacLength));
  ASSERT(code);
  result_into(code);
  return code;
}

void DigestMac::result_into(unsigned char* code16) {
  MD5_Final(code16, md5(context_));
  // MD5_Final ends the computation, so the context needs a new start, key included, before the
  // next add().
  restart();
}

bool DigestMac::verify(const unsigned char* expected) {
  unsigned char code[kMacLength];
  // Computed before expected is tested, so a null expected returns false but still ends the
  // message as a normal check does.
  result_into(code);
  const bool equal = expected && CRYPTO_memcmp(code, expected, kMacLength) == 0;
  return equal;
}

}  // namespace quarlo
