// Helpers the units of the Kerberos method share: texts of library errors,
// principals and addresses.
#pragma once

// The error-text library's header has no C++ linkage of its own.
extern "C" {
#include <et/com_err.h>
}
#include <krb5.h>

#include <string>

namespace quarlo {

// The library's text of an error code.
const char* kerberos_error_text(long code);
// The principal's name; "(NULL)" for none, "ERROR FOLLOWS" and the error
// text when it cannot be written.
std::string kerberos_principal_text(krb5_context context, krb5_const_principal principal);
// The address as text by its type: IPv4 (and IPv4-mapped IPv6) dotted,
// IPv6 in its text form; "" for another type or a malformed address.
std::string kerberos_address_text(const krb5_address* address);

// Protects bytes with a session key into a new malloc'd buffer: a 12-byte
// header of three big-endian 32-bit values (encryption type, key version,
// ciphertext length), then the ciphertext. 1 on success; 0 with a null
// output without a key or when encryption fails.
int kerberos_wrap(krb5_context context, const krb5_keyblock* session_key, const char* input,
                  int input_length, char*& output, int& output_length);
// The inverse; fails without a key, for fewer bytes than the header, for a
// header declaring more ciphertext than follows, and when decryption fails.
// Never reads outside [input, input + input_length).
int kerberos_unwrap(krb5_context context, const krb5_keyblock* session_key, const char* input,
                    int input_length, char*& output, int& output_length);

}  // namespace quarlo
