// Protecting bytes with the Kerberos session key. A wrapped buffer is a
// 12-byte header of three big-endian 32-bit values (encryption type, key
// version, ciphertext length) and the ciphertext.
#include <krb5.h>

#include <cstdlib>
#include <cstring>

#include "quarlo_io/auth/kerberos/auth_kerberos.h"
#include "quarlo_io/auth/kerberos/kerberos_support.h"
#include "quarlo_io/stream/big_endian.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

namespace {

// Three 32-bit fields of 4 bytes each; the ciphertext starts right behind them.
constexpr int kHeaderLength = 12;
// The key usage both ends encrypt the session key under.
constexpr krb5_keyusage kWrapKeyUsage = 1024;

// Every failure path leaves through here, so a caller finds a null output and length 0 rather than
// stale values.
int no_output(char*& output, int& output_length) {
  output = nullptr;
  output_length = 0;
  return 0;
}

}  // namespace

int kerberos_wrap(krb5_context context, const krb5_keyblock* session_key, const char* input,
                  int input_length, char*& output, int& output_length) {
  // A negative length must stop here, since the cast to size_t below would turn it into a huge
  // one. Length 0 goes on and is encrypted like other input.
  if (session_key == nullptr || input_length < 0) return no_output(output, output_length);
  size_t cipher_length = 0;
  krb5_error_code code = krb5_c_encrypt_length(context, session_key->enctype,
                                               static_cast<size_t>(input_length), &cipher_length);
  // Keeps header plus ciphertext within an int: at most 2147483635 bytes of ciphertext, so that
  // adding 12 cannot overflow output_length.
  if (code == 0 && cipher_length > static_cast<size_t>(INT32_MAX - kHeaderLength)) {
    code = KRB5_BAD_MSIZE;
  }
  unsigned char* buffer = nullptr;
  if (code == 0) {
    buffer = static_cast<unsigned char*>(malloc(cipher_length + kHeaderLength));
    if (buffer == nullptr) code = ENOMEM;
  }
  krb5_enc_data encrypted{};
  // Each step runs only while code is 0, so the first error skips the rest and reaches the single
  // cleanup below.
  if (code == 0) {
    krb5_data plain{};
    plain.data = const_cast<char*>(input);
    plain.length = static_cast<unsigned int>(input_length);
    // The ciphertext is written straight into its final place, leaving the first 12 bytes free for
    // the header.
    encrypted.ciphertext.data = reinterpret_cast<char*>(buffer + kHeaderLength);
    encrypted.ciphertext.length = static_cast<unsigned int>(cipher_length);
    code = krb5_c_encrypt(context, session_key, kWrapKeyUsage, nullptr, &plain, &encrypted);
  }
  if (code) {
    dprintf(D_ALWAYS, "KERBEROS: %s\n", kerberos_error_text(code));
    // The buffer may still be null here, which free accepts.
    free(buffer);
    return no_output(output, output_length);
  }
  // The header can only be filled after encryption, because krb5_c_encrypt sets the type and key
  // version. With 60 bytes of ciphertext, bytes 8 to 11 hold 60 and output_length becomes 72.
  put_be32(buffer, static_cast<uint32_t>(encrypted.enctype));
  put_be32(buffer + 4, encrypted.kvno);
  put_be32(buffer + 8, encrypted.ciphertext.length);
  output = reinterpret_cast<char*>(buffer);
  output_length = static_cast<int>(encrypted.ciphertext.length) + kHeaderLength;
  return 1;
}

int kerberos_unwrap(krb5_context context, const krb5_keyblock* session_key, const char* input,
                    int input_length, char*& output, int& output_length) {
  if (session_key == nullptr || input == nullptr || input_length < kHeaderLength) {
    return no_output(output, output_length);
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(input);
  const uint32_t cipher_length = get_be32(bytes + 8);
  // The subtraction cannot go negative after the length check above. For 100 input bytes the
  // header may declare up to 88; bytes beyond the declared length are ignored.
  if (cipher_length > static_cast<uint32_t>(input_length - kHeaderLength)) {
    return no_output(output, output_length);
  }
  krb5_enc_data encrypted{};
  encrypted.enctype = static_cast<krb5_enctype>(get_be32(bytes));
  encrypted.kvno = get_be32(bytes + 4);
  encrypted.ciphertext.data = const_cast<char*>(input + kHeaderLength);
  encrypted.ciphertext.length = cipher_length;
  dprintf(D_FULLDEBUG, "KERBEROS: input.enctype (%i) and session.enctype (%i)\n",
          static_cast<int>(encrypted.enctype), static_cast<int>(session_key->enctype));
  size_t block_size = 0;
  if (const krb5_error_code code = krb5_c_block_size(context, session_key->enctype, &block_size)) {
    dprintf(D_ALWAYS, "AUTH_ERROR: %s\n", kerberos_error_text(code));
  }

  krb5_data plain{};
  plain.length = cipher_length;
  // Asking for at least one byte makes a null result mean out of memory, even for an empty
  // ciphertext.
  plain.data = static_cast<char*>(malloc(cipher_length ? cipher_length : 1));
  krb5_error_code code = plain.data ? 0 : ENOMEM;
  if (code == 0)
    code = krb5_c_decrypt(context, session_key, kWrapKeyUsage, nullptr, &encrypted, &plain);
  if (code) {
    dprintf(D_ALWAYS, "KERBEROS: %s\n", kerberos_error_text(code));
    free(plain.data);
    return no_output(output, output_length);
  }
  output = plain.data;
  // Decryption sets plain.length to the real plaintext size, which can be smaller than the buffer
  // allocated for the ciphertext.
  output_length = static_cast<int>(plain.length);
  return 1;
}

int Quarlo_Auth_Kerberos::wrap(const char* input, int input_length, char*& output,
                               int& output_length) {
  return kerberos_wrap(context_, session_key_, input, input_length, output, output_length);
}

int Quarlo_Auth_Kerberos::unwrap(const char* input, int input_length, char*& output,
                                 int& output_length) {
  return kerberos_unwrap(context_, session_key_, input, input_length, output, output_length);
}

}  // namespace quarlo
