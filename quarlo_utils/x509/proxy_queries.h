// Reading proxy files, and what a proxy credential says about itself:
// subject, identity, e-mail address and expiry.
//
// Each query comes in three forms: on a certificate with its chain, on a
// credential (its certificate and chain), and on a proxy file path (read
// with read_proxy_file, NULL meaning X509_USER_PROXY). A failure leaves its
// text in x509_last_error_text(). Texts handed out are malloc'd; the caller
// frees them.
#pragma once

#include <openssl/x509.h>

#include <ctime>

#include "quarlo_utils/x509/x509_credential.h"

namespace quarlo {

// The credential in the proxy file (certificate and key from the file, no
// password); NULL without a certificate ("unable to read proxy file"), and
// NULL with no error text when no path is given and X509_USER_PROXY is unset.
X509Credential* read_proxy_file(const char* path);
void free_proxy_credential(X509Credential* credential);

// The certificate's one-line subject name.
char* x509_proxy_subject_name(X509* certificate, STACK_OF(X509) * chain);
char* x509_proxy_subject_name(const X509Credential* credential);
char* x509_proxy_subject_name(const char* proxy_file);

// The subject of the first certificate, of the certificate and then its
// chain, that is not a proxy; NULL for an empty chain.
char* x509_proxy_identity_name(X509* certificate, STACK_OF(X509) * chain);
char* x509_proxy_identity_name(const X509Credential* credential);
char* x509_proxy_identity_name(const char* proxy_file);

// The first e-mail address of the chain certificates (the certificate
// itself is not examined).
char* x509_proxy_email(X509* certificate, STACK_OF(X509) * chain);
char* x509_proxy_email(const X509Credential* credential);
char* x509_proxy_email(const char* proxy_file);

// The earliest not-after of the certificate and its chain, in seconds since
// the epoch; -1 on failure.
time_t x509_proxy_expiration_time(X509* certificate, STACK_OF(X509) * chain);
time_t x509_proxy_expiration_time(const X509Credential* credential);
time_t x509_proxy_expiration_time(const char* proxy_file);

// No attributes are extracted in this system: always 1, the outputs untouched.
int extract_proxy_attributes(X509* certificate, STACK_OF(X509) * chain, int verify, char** fqan,
                             char** vo, char** quoted_fqan);
int extract_proxy_attributes(const X509Credential* credential, int verify, char** fqan, char** vo,
                             char** quoted_fqan);
int extract_proxy_attributes(const char* proxy_file, int verify, char** fqan, char** vo,
                             char** quoted_fqan);

}  // namespace quarlo
