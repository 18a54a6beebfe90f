#include "quarlo_utils/secrets/password_input.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quarlo_platform/accounts/console.h"
#include "quarlo_utils/errors/error_stack.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/secrets/secure_file.h"

namespace quarlo {

namespace {

constexpr size_t kPromptBufferSize = 256;

}  // namespace

char* prompt_for_password() {
  char* buffer = static_cast<char*>(malloc(kPromptBufferSize));
  if (!buffer) {
    fprintf(stderr, "Out of Memory!\n\n");
    return nullptr;
  }
  printf("Enter password: ");
  fflush(stdout);
  if (!read_console_password(buffer, kPromptBufferSize, false)) {
    OPENSSL_cleanse(buffer, kPromptBufferSize);
    free(buffer);
    return nullptr;
  }
  return buffer;
}

bool read_console_password(char* buffer, size_t size, bool echo) {
  if (!buffer || size == 0) return false;
  int64_t length = quarlo_platform::read_console_line(buffer, size, echo);
  if (length < 0) {
    buffer[0] = '\0';
    return false;
  }
  while (length > 0 && (buffer[length - 1] == '\r' || buffer[length - 1] == '\n')) {
    buffer[--length] = '\0';
  }
  return true;
}

char* read_password_from_filename(const char* path, ErrorStack* errstack) {
  void* bytes = nullptr;
  size_t size = 0;
  if (!path || !read_secure_file(path, &bytes, &size, true)) {
    const char* shown = path ? path : "(null)";
    if (errstack) errstack->pushEntryf("CRED", 1, "Failed to read file %s securely.", shown);
    dprintf(D_ALWAYS, "read_password_from_filename(): read_secure_file(%s) failed!\n", shown);
    return nullptr;
  }
  // The text ends at the first NUL of the unscrambled bytes: a password
  // character equal to a key byte scrambles to a zero byte, so cutting the
  // stored bytes would lose the rest of the password.
  char* password = static_cast<char*>(malloc(size + 1));
  if (password) {
    scramble_bytes(password, static_cast<const char*>(bytes), size);
    password[size] = '\0';
    const size_t length = strlen(password);
    OPENSSL_cleanse(password + length, size - length);
  }
  OPENSSL_cleanse(bytes, size);
  free(bytes);
  return password;
}

}  // namespace quarlo
