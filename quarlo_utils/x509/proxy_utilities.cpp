/*
 * Reads the proxy path from the environment, answers the GSI activation call with a fixed refusal,
 * recognises transfer URLs and copies bytes between plain buffers and memory BIOs. The two byte
 * functions mirror each other: each resets its output first and sets it only after a complete
 * copy.
 */
#include "quarlo_utils/x509/proxy_utilities.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quarlo_utils/process/setenv.h"
#include "quarlo_utils/x509/x509_error.h"

namespace quarlo {

char* x509_proxy_filename() {
  const char* path = GetEnv("X509_USER_PROXY");
  return path ? strdup(path) : nullptr;
}

int activate_gsi() {
  x509_set_error_text("This version of Quarlo doesn't support GSI security");
  return -1;
}

int has_transfer_url_scheme(const char* text) {
  if (!text) return 0;
  for (const char* scheme : {"http://", "https://", "ftp://", "gsiftp://"}) {
    if (strncmp(text, scheme, strlen(scheme)) == 0) return 1;
  }
  return 0;
}

const char* number_text(int number) {
  // The longest int text has 11 characters, and sizeof the literal adds the terminating NUL,
  // giving 12.
  static char buffer[sizeof "-2147483648"];
  snprintf(buffer, sizeof buffer, "%d", number);
  return buffer;
}

bool bio_to_buffer(BIO* bio, void** bytes, size_t* size) {
  *bytes = nullptr;
  *size = 0;
  if (!bio) return false;
  const size_t pending = BIO_ctrl_pending(bio);
  // An empty BIO is a success with a null buffer and size 0, so callers must test the result, not
  // the pointer.
  if (pending == 0) return true;
  if (pending > INT_MAX) return false;
  void* buffer = malloc(pending);
  if (!buffer) return false;
  if (BIO_read(bio, buffer, static_cast<int>(pending)) != static_cast<int>(pending)) {
    free(buffer);
    return false;
  }
  *bytes = buffer;
  *size = pending;
  return true;
}

bool buffer_to_bio(const void* bytes, size_t size, BIO** bio) {
  *bio = nullptr;
  // BIO_write takes an int length. A null pointer is accepted only with size 0, which yields an
  // empty BIO.
  if (size > INT_MAX || (size > 0 && !bytes)) return false;
  BIO* fresh = BIO_new(BIO_s_mem());
  if (!fresh) return false;
  if (size > 0 && BIO_write(fresh, bytes, static_cast<int>(size)) != static_cast<int>(size)) {
    BIO_free_all(fresh);
    return false;
  }
  *bio = fresh;
  return true;
}

}  // namespace quarlo
