// unwrap of the Kerberos method over arbitrary buffers under a fixed key.
// It may read only the bytes it was given, fails without output, and what
// it returns is never longer than the ciphertext and wraps back to itself.
//
// Input: byte 0 bit 0 set puts a header of the key's encryption type that
// declares exactly the rest as ciphertext in front of the rest; otherwise
// the rest is unwrapped as it is.
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/auth_peer_messages.h"
#include "fuzz/kerberos_realm.h"
#include "quarlo_io/stream/big_endian.h"

namespace {

krb5_context context() {
  static krb5_context shared = [] {
    krb5_context made = nullptr;
    if (krb5_init_context(&made) != 0) abort();
    return made;
  }();
  return shared;
}

// unwrap over a heap copy of exactly the bytes, so a read past them shows.
int unwrap_exact(const krb5_keyblock& key, const std::string& bytes, std::string& plain) {
  char* input = static_cast<char*>(malloc(bytes.size() ? bytes.size() : 1));
  memcpy(input, bytes.data(), bytes.size());
  char* out = nullptr;
  int out_length = -1;
  const int result = quarlo::kerberos_unwrap(context(), &key, input, static_cast<int>(bytes.size()),
                                             out, out_length);
  free(input);
  if (result != 1) {
    if (out != nullptr || out_length != 0) fuzz_auth::wrong("output from a failed unwrap");
    return result;
  }
  plain.assign(out, static_cast<size_t>(out_length));
  free(out);
  return result;
}

void append_be32(std::string& out, uint32_t value) {
  unsigned char bytes[4];
  quarlo::put_be32(bytes, value);
  out.append(reinterpret_cast<const char*>(bytes), 4);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz_auth::set_up_process();
  fuzz_krb::set_up_realm();
  if (size < 1 || size > 65536) return 0;
  const krb5_keyblock key = fuzz_krb::fixed_key(2);
  std::string input;
  if (data[0] & 1) {
    append_be32(input, ENCTYPE_AES256_CTS_HMAC_SHA1_96);
    append_be32(input, 1);
    append_be32(input, static_cast<uint32_t>(size - 1));
  }
  input.append(reinterpret_cast<const char*>(data + 1), size - 1);

  std::string plain;
  if (unwrap_exact(key, input, plain) != 1) return 0;
  if (plain.size() + 12 > input.size()) fuzz_auth::wrong("plaintext longer than its ciphertext");
  char* wrapped = nullptr;
  int wrapped_length = 0;
  if (!quarlo::kerberos_wrap(context(), &key, plain.data(), static_cast<int>(plain.size()), wrapped,
                             wrapped_length)) {
    fuzz_auth::wrong("a plaintext that cannot be wrapped again");
  }
  std::string again;
  const int result =
      unwrap_exact(key, std::string(wrapped, static_cast<size_t>(wrapped_length)), again);
  free(wrapped);
  if (result != 1 || again != plain) fuzz_auth::wrong("wrap and unwrap disagree");
  return 0;
}
