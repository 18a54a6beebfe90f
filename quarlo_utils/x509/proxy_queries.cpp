/*
 * Answers questions about a proxy. Those on subject, identity, e-mail and expiry come in three
 * forms that lead into one another: a file path is read into a credential, the credential yields
 * its certificate and chain, and the form taking these does the work. Returned texts are malloc'd
 * copies that the caller frees. A null credential is passed on as a null certificate and chain,
 * which the last form reports as a failure.
 */
#include "quarlo_utils/x509/proxy_queries.h"

#include <openssl/x509v3.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "quarlo_platform/clock/clock.h"
#include "quarlo_utils/x509/proxy_utilities.h"
#include "quarlo_utils/x509/x509_error.h"

namespace quarlo {

namespace {

char* subject_copy(X509* certificate) {
  // OpenSSL allocates this name with its own allocator, so it is copied with strdup to let callers
  // use plain free().
  char* name = X509_NAME_oneline(X509_get_subject_name(certificate), nullptr, 0);
  char* copy = name ? strdup(name) : nullptr;
  OPENSSL_free(name);
  return copy;
}

// sk_X509_num answers -1 for a null stack; here a missing chain counts as empty.
int chain_size(STACK_OF(X509) * chain) { return chain ? sk_X509_num(chain) : 0; }

// Runs a query on the credential in a proxy file, or answers `unreadable`.
template <typename Result, typename Query>
Result on_proxy_file(const char* path, Result unreadable, Query query) {
  std::unique_ptr<X509Credential> credential(read_proxy_file(path));
  if (!credential) return unreadable;
  // The credential is destroyed on return, so a query must answer with a copy or a plain value,
  // never with a pointer into it.
  return query(credential.get());
}

// The e-mail of one certificate: its e-mail-address extension read as a
// name, else the first e-mail entry of its alternative names. `stop` is set
// when that entry is not a usable text, which ends the whole search.
char* certificate_email(X509* certificate, bool* stop) {
  int at = X509_get_ext_by_NID(certificate, NID_pkcs9_emailAddress, -1);
  if (at >= 0) {
    ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(X509_get_ext(certificate, at));
    // d2i_X509_NAME moves the pointer it is given, so it gets a separate cursor. A value that does
    // not decode as a name falls through to the alternative names.
    const unsigned char* cursor = ASN1_STRING_get0_data(data);
    X509_NAME* name = d2i_X509_NAME(nullptr, &cursor, ASN1_STRING_length(data));
    if (name) {
      char* text = X509_NAME_oneline(name, nullptr, 0);
      X509_NAME_free(name);
      char* copy = text ? strdup(text) : nullptr;
      OPENSSL_free(text);
      if (copy) return copy;
    }
  }
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  char* result = nullptr;
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    GENERAL_NAME* entry = sk_GENERAL_NAME_value(names, i);
    if (entry->type != GEN_EMAIL) continue;
    ASN1_IA5STRING* text = entry->d.rfc822Name;
    if (text && text->type == V_ASN1_IA5STRING && text->data && text->length > 0) {
      // The length is passed along because an ASN.1 string need not end in a NUL.
      result = strndup(reinterpret_cast<const char*>(text->data), text->length);
    } else {
      *stop = true;
    }
    break;
  }
  GENERAL_NAMES_free(names);
  return result;
}

}  // namespace

X509Credential* read_proxy_file(const char* path) {
  char* from_environment = nullptr;
  if (!path) {
    from_environment = x509_proxy_filename();
    if (!from_environment) return nullptr;
    path = from_environment;
  }
  auto* credential = new X509Credential(path, path, std::string());
  // path may point to this block, so it is freed only after the constructor has used it; with a
  // caller's path this frees null.
  free(from_environment);
  if (!credential->certificate()) {
    delete credential;
    x509_set_error_text("unable to read proxy file");
    return nullptr;
  }
  return credential;
}

void free_proxy_credential(X509Credential* credential) { delete credential; }

char* x509_proxy_subject_name(X509* certificate, STACK_OF(X509) * /*chain*/) {
  char* subject = certificate ? subject_copy(certificate) : nullptr;
  if (!subject) x509_set_error_text("unable to extract subject name");
  return subject;
}

char* x509_proxy_subject_name(const X509Credential* credential) {
  return x509_proxy_subject_name(credential ? credential->certificate() : nullptr,
                                 credential ? credential->chain() : nullptr);
}

char* x509_proxy_subject_name(const char* proxy_file) {
  return on_proxy_file<char*>(proxy_file, nullptr, [](const X509Credential* credential) {
    return x509_proxy_subject_name(credential);
  });
}

char* x509_proxy_identity_name(X509* certificate, STACK_OF(X509) * chain) {
  char* identity = nullptr;
  // Without a chain there is no answer, even when the certificate itself is no proxy.
  if (certificate && chain_size(chain) > 0) {
    // The first certificate that is not a proxy names the identity. For a proxy with the chain
    // proxy, user, authority, the search passes index 0 and takes the user's subject at index 1.
    X509* found = is_proxy_certificate(certificate) ? nullptr : certificate;
    for (int i = 0; !found && i < chain_size(chain); ++i) {
      if (!is_proxy_certificate(sk_X509_value(chain, i))) found = sk_X509_value(chain, i);
    }
    if (found) identity = subject_copy(found);
  }
  if (!identity) x509_set_error_text("unable to extract identity name");
  return identity;
}

char* x509_proxy_identity_name(const X509Credential* credential) {
  return x509_proxy_identity_name(credential ? credential->certificate() : nullptr,
                                  credential ? credential->chain() : nullptr);
}

char* x509_proxy_identity_name(const char* proxy_file) {
  return on_proxy_file<char*>(proxy_file, nullptr, [](const X509Credential* credential) {
    return x509_proxy_identity_name(credential);
  });
}

char* x509_proxy_email(X509* /*certificate*/, STACK_OF(X509) * chain) {
  bool stop = false;
  char* email = nullptr;
  // Only the chain is searched, in its order; the certificate argument plays no part, so an empty
  // chain finds nothing.
  for (int i = 0; !email && !stop && i < chain_size(chain); ++i) {
    email = certificate_email(sk_X509_value(chain, i), &stop);
  }
  // An e-mail entry that is no usable text ends the search without a new text.
  if (!email && !stop) x509_set_error_text("unable to extract email");
  return email;
}

char* x509_proxy_email(const X509Credential* credential) {
  return x509_proxy_email(credential ? credential->certificate() : nullptr,
                          credential ? credential->chain() : nullptr);
}

char* x509_proxy_email(const char* proxy_file) {
  return on_proxy_file<char*>(proxy_file, nullptr, [](const X509Credential* credential) {
    return x509_proxy_email(credential);
  });
}

time_t x509_proxy_expiration_time(X509* certificate, STACK_OF(X509) * chain) {
  const time_t now = static_cast<time_t>(quarlo_platform::wall_clock_seconds());
  ASN1_TIME* current = ASN1_TIME_set(nullptr, now);
  time_t earliest = 0;
  bool have_earliest = false;
  bool ok = current && certificate;
  // Index -1 stands for the certificate itself, and the chain follows from 0. The earliest expiry
  // wins, since the proxy is usable only while all of them are valid.
  for (int i = -1; ok && i < chain_size(chain); ++i) {
    X509* each = i < 0 ? certificate : sk_X509_value(chain, i);
    int days = 0, seconds = 0;
    ok = ASN1_TIME_diff(&days, &seconds, current, X509_get0_notAfter(each)) == 1;
    // A difference of 1 day and 3600 seconds gives now + 90000. For an expired certificate the
    // parts are zero or negative, so the result lies in the past and is no error.
    time_t expiry = now + static_cast<time_t>(days) * 86400 + seconds;
    if (ok && (!have_earliest || expiry < earliest)) {
      earliest = expiry;
      have_earliest = true;
    }
  }
  ASN1_TIME_free(current);
  if (!ok) {
    x509_set_error_text("Failed to calculate expration time");
    return -1;
  }
  return earliest;
}

time_t x509_proxy_expiration_time(const X509Credential* credential) {
  return x509_proxy_expiration_time(credential ? credential->certificate() : nullptr,
                                    credential ? credential->chain() : nullptr);
}

time_t x509_proxy_expiration_time(const char* proxy_file) {
  return on_proxy_file<time_t>(proxy_file, -1, [](const X509Credential* credential) {
    return x509_proxy_expiration_time(credential);
  });
}

int extract_proxy_attributes(X509*, STACK_OF(X509) *, int, char**, char**, char**) { return 1; }

int extract_proxy_attributes(const X509Credential*, int, char**, char**, char**) { return 1; }

int extract_proxy_attributes(const char* proxy_file, int, char**, char**, char**) {
  // The answer is 1 and the slots stay untouched whether or not the file loads, but a file that
  // fails to load still sets the error text.
  free_proxy_credential(read_proxy_file(proxy_file));
  return 1;
}

}  // namespace quarlo
