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

}  // namespace quarlo
