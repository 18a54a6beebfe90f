// Small helpers around X.509 proxies: where the proxy file is, the GSI
// activation answer, transfer-URL schemes, decimal texts and moving bytes
// between buffers and memory BIOs.
#pragma once

#include <openssl/bio.h>

#include <cstddef>

namespace quarlo {

// A malloc'd copy of X509_USER_PROXY, or NULL when it is unset.
char* x509_proxy_filename();

// GSI authentication is not part of this system: sets the last error to
// "This version of Quarlo doesn't support GSI security" and answers -1.
int activate_gsi();

// 1 when the text begins with "http://", "https://", "ftp://" or
// "gsiftp://"; 0 otherwise and for NULL.
int has_transfer_url_scheme(const char* text);

// The decimal text of the number in one static buffer that the next call
// overwrites; every int fits, "-2147483648" included.
const char* number_text(int number);

// All pending bytes of a memory BIO in a new malloc'd buffer (NULL for none).
bool bio_to_buffer(BIO* bio, void** bytes, size_t* size);
// A new memory BIO holding a copy of the bytes.
bool buffer_to_bio(const void* bytes, size_t size, BIO** bio);

}  // namespace quarlo
