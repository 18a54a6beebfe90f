// Loading, key generation, requests and export of an X509Credential. The
// signing of proxies is in proxy_signing.cpp.
#include "quarlo_utils/x509/x509_credential.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <cstring>

#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

namespace {

constexpr int kKeyBits = 2048;
constexpr unsigned long kPublicExponent = 65537;

// Hands the library the given password, never a terminal prompt.
int password_callback(char* buffer, int size, int /*writing*/, void* user) {
  const std::string* password = static_cast<const std::string*>(user);
  // A password longer than the library's buffer is refused, not cut short, since a shortened one
  // would only fail later as a wrong password.
  if (!password || password->size() > static_cast<size_t>(size)) return -1;
  memcpy(buffer, password->data(), password->size());
  return static_cast<int>(password->size());
}

int collect_error(const char* text, size_t length, void* user) {
  static_cast<std::string*>(user)->append(text, length);
  // A positive result lets the library go on to the next queued error; 0 would end the listing.
  return 1;
}

// The pending bytes of a memory BIO, read in chunks of 256 bytes.
std::string drain_memory_bio(BIO* bio) {
  std::string text;
  char chunk[256];
  int got;
  while ((got = BIO_read(bio, chunk, sizeof chunk)) > 0) text.append(chunk, got);
  // The text may contain a private key, so the copy left on the stack is wiped.
  OPENSSL_cleanse(chunk, sizeof chunk);
  return text;
}

// The end of a PEM stream shows as "no start line"; anything else is a fault.
bool only_end_of_input_queued() {
  // Only peeks, so that a real fault stays in the queue for log_delegation_errors.
  unsigned long error = ERR_peek_last_error();
  return ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE;
}

// The library allocates the text; the caller releases it with OPENSSL_free.
char* one_line_subject(X509* certificate) {
  return X509_NAME_oneline(X509_get_subject_name(certificate), nullptr, 0);
}

}  // namespace

// Printing takes the errors off the queue, so a later failure does not report them again. With an
// empty queue the line is still logged, with no text after the colon.
void log_delegation_errors() {
  std::string text;
  ERR_print_errors_cb(collect_error, &text);
  dprintf(D_ALWAYS, "Delegation error: %s\n", text.c_str());
}

bool is_proxy_certificate(X509* certificate) {
  // Starting at -1 searches from the first extension; the result is an index, so 0 also means
  // found.
  return certificate && X509_get_ext_by_NID(certificate, NID_proxyCertInfo, -1) >= 0;
}

// The library's digests need no registration since 3.0: the default provider
// offers SHA-1, SHA-256 and SHA-512 from the first call on.
X509Credential::X509Credential(const std::string& certificate_file, const std::string& key_file,
                               const std::string& password) {
  BIO* source = BIO_new_file(certificate_file.c_str(), "r");
  BIO* key_source = nullptr;
  if (source && !key_file.empty()) key_source = BIO_new_file(key_file.c_str(), "r");
  if (!source || (!key_file.empty() && !key_source)) {
    log_delegation_errors();
  } else {
    read_pem(source, key_source, password);
  }
  BIO_free_all(key_source);
  BIO_free_all(source);
}

X509Credential::X509Credential(const std::string& pem) {
  BIO* source =
      pem.size() <= INT32_MAX ? BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())) : nullptr;
  if (!source) {
    log_delegation_errors();
  } else {
    read_pem(source, nullptr, std::string());
  }
  BIO_free_all(source);
}

// If key generation fails here, key_ stays null and make_request tries again.
X509Credential::X509Credential() { generate_key(); }

X509Credential::~X509Credential() {
  EVP_PKEY_free(key_);
  drop_certificates();
}

// Frees the certificates and the stack that owns them. Resetting both pointers matters because
// Acquire refuses to run while certificate_ is set, and the destructor calls this again.
void X509Credential::drop_certificates() {
  X509_free(certificate_);
  certificate_ = nullptr;
  sk_X509_pop_free(chain_, X509_free);
  chain_ = nullptr;
}

// Reads in a fixed order, each call continuing where the last one stopped in source. The
// certificate reader skips PEM blocks of other kinds, so in a single source a key placed before
// the certificate is passed over.
void X509Credential::read_pem(BIO* source, BIO* key_source, const std::string& password) {
  void* user = const_cast<std::string*>(&password);
  certificate_ = PEM_read_bio_X509(source, nullptr, password_callback, user);
  bool ok = certificate_ != nullptr;
  if (ok) {
    key_ =
        PEM_read_bio_PrivateKey(key_source ? key_source : source, nullptr, password_callback, user);
    ok = key_ != nullptr;
  }
  if (ok) {
    chain_ = sk_X509_new_null();
    ok = chain_ != nullptr;
    while (ok) {
      X509* next = PEM_read_bio_X509(source, nullptr, password_callback, user);
      // A null result means either the end of the input or a broken certificate; the error queue
      // tells them apart after the loop.
      if (!next) break;
      if (!sk_X509_push(chain_, next)) {
        X509_free(next);
        ok = false;
      }
    }
    // A chain certificate that does not parse is not the end of the chain.
    if (ok && only_end_of_input_queued()) {
      // Reaching the end left an expected error behind, which would otherwise show up in the next
      // failure's log.
      ERR_clear_error();
    } else {
      ok = false;
    }
  }
  if (!ok) {
    // Logged first, then everything read so far is released, so the object never keeps a
    // certificate without its key.
    log_delegation_errors();
    EVP_PKEY_free(key_);
    key_ = nullptr;
    drop_certificates();
  }
}

// Makes the key in fresh and replaces key_ only on success, so a failure leaves an existing key
// untouched.
void X509Credential::generate_key() {
  EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  BIGNUM* exponent = BN_new();
  EVP_PKEY* fresh = nullptr;
  if (!context || !exponent) {
    dprintf(D_ALWAYS, "BN_new || RSA_new failed\n");
  } else if (!BN_set_word(exponent, kPublicExponent)) {
    dprintf(D_ALWAYS, "BN_set_word failed\n");
  } else if (EVP_PKEY_keygen_init(context) <= 0 ||
             EVP_PKEY_CTX_set_rsa_keygen_bits(context, kKeyBits) <= 0 ||
             EVP_PKEY_CTX_set1_rsa_keygen_pubexp(context, exponent) <= 0 ||
             EVP_PKEY_generate(context, &fresh) <= 0) {
    dprintf(D_ALWAYS, "RSA_generate_key_ex failed\n");
    fresh = nullptr;
  } else {
    EVP_PKEY_free(key_);
    key_ = fresh;
  }
  BN_free(exponent);
  EVP_PKEY_CTX_free(context);
}

// The request is signed with the key it carries, which sign_proxy checks on the other side. The
// key stays in key_, because Acquire accepts only a certificate that matches it. The caller frees
// the request.
X509_REQ* X509Credential::make_request() {
  if (!key_) generate_key();
  if (!key_) return nullptr;
  X509_REQ* request = X509_REQ_new();
  if (!request || !X509_REQ_set_version(request, 2) || !X509_REQ_set_pubkey(request, key_) ||
      !X509_REQ_sign(request, key_, EVP_sha256())) {
    X509_REQ_free(request);
    return nullptr;
  }
  return request;
}

bool X509Credential::Request(BIO* request_bio) {
  X509_REQ* request = make_request();
  bool ok = request && i2d_X509_REQ_bio(request_bio, request);
  if (!ok) {
    log_delegation_errors();
    dprintf(D_ALWAYS, "PEM_write_bio_X509_REQ failed\n");
  }
  X509_REQ_free(request);
  return ok;
}

std::string X509Credential::Request() {
  X509_REQ* request = make_request();
  BIO* bio = BIO_new(BIO_s_mem());
  std::string text;
  if (request && bio && PEM_write_bio_X509_REQ(bio, request)) {
    text = drain_memory_bio(bio);
  } else {
    log_delegation_errors();
    dprintf(D_ALWAYS, "PEM_write_bio_X509_REQ failed\n");
  }
  BIO_free_all(bio);
  X509_REQ_free(request);
  return text;
}

bool X509Credential::Acquire(BIO* certificates, std::string& pem_out, std::string& identity_out) {
  // A call in the wrong state is refused before anything changes, without logging. A credential
  // that already has a certificate is not overwritten.
  if (!key_ || certificate_ || !certificates) return false;
  certificate_ = d2i_X509_bio(certificates, nullptr);
  bool ok = certificate_ != nullptr && (chain_ = sk_X509_new_null()) != nullptr;
  // DER certificates follow one another without markers, so the loop runs until no bytes remain.
  // Trailing bytes that do not parse fail the whole call.
  while (ok && BIO_pending(certificates) > 0) {
    X509* next = d2i_X509_bio(certificates, nullptr);
    ok = next && sk_X509_push(chain_, next);
    // The stack owns a certificate only after a successful push; until then it must be freed here.
    if (!ok) X509_free(next);
  }
  // A certificate for another key would make a credential that cannot be used.
  ok = ok && X509_check_private_key(certificate_, key_) == 1;
  ok = ok && export_credential(pem_out, identity_out);
  if (!ok) {
    log_delegation_errors();
    // Only the certificates go. The key is kept because an answer to the request already sent can
    // match no other key.
    drop_certificates();
  }
  return ok;
}

bool X509Credential::Acquire(const std::string& pem_certificates, std::string& pem_out,
                             std::string& identity_out) {
  // The size limit comes from the int length of BIO_new_mem_buf.
  if (!key_ || certificate_ || pem_certificates.size() > INT32_MAX) return false;
  BIO* source = BIO_new_mem_buf(pem_certificates.data(), static_cast<int>(pem_certificates.size()));
  bool ok = source && (certificate_ = PEM_read_bio_X509(source, nullptr, nullptr, nullptr)) &&
            (chain_ = sk_X509_new_null()) != nullptr;
  // PEM input has no byte count to go by: the loop ends at the first failed read, and the check
  // below accepts only a plain end of input.
  while (ok) {
    X509* next = PEM_read_bio_X509(source, nullptr, nullptr, nullptr);
    if (!next) break;
    ok = sk_X509_push(chain_, next);
    if (!ok) X509_free(next);
  }
  if (ok && only_end_of_input_queued()) {
    ERR_clear_error();
  } else {
    ok = false;
  }
  ok = ok && X509_check_private_key(certificate_, key_) == 1;
  ok = ok && export_credential(pem_out, identity_out);
  if (!ok) {
    log_delegation_errors();
    drop_certificates();
  }
  BIO_free_all(source);
  return ok;
}

// Writes certificate, key and chain in the order read_pem expects from a single source. The key is
// written without encryption, so the result can be given to the constructor that takes one PEM
// text.
bool X509Credential::export_credential(std::string& pem_out, std::string& identity_out) {
  if (!key_ || !certificate_) return false;
  // Secure memory: the key's text is wiped when the BIO is freed.
  BIO* bio = BIO_new(BIO_s_secmem());
  bool ok = bio && PEM_write_bio_X509(bio, certificate_) &&
            PEM_write_bio_PrivateKey(bio, key_, nullptr, nullptr, 0, nullptr, nullptr);
  for (int i = 0; ok && chain_ && i < sk_X509_num(chain_); ++i) {
    ok = PEM_write_bio_X509(bio, sk_X509_value(chain_, i));
  }
  if (ok) {
    // Takes the first certificate that is not a proxy. Example: for a proxy signed by another
    // proxy signed by a user certificate, the identity is the user's subject. If all are proxies,
    // the credential's own subject is used.
    X509* identity = is_proxy_certificate(certificate_) ? nullptr : certificate_;
    for (int i = 0; !identity && chain_ && i < sk_X509_num(chain_); ++i) {
      if (!is_proxy_certificate(sk_X509_value(chain_, i))) identity = sk_X509_value(chain_, i);
    }
    char* subject = one_line_subject(identity ? identity : certificate_);
    ok = subject != nullptr;
    if (ok) {
      // The old text may hold a key, so it is wiped before the assignment can release its memory.
      // Both outputs change only once every write has succeeded.
      OPENSSL_cleanse(pem_out.data(), pem_out.size());
      pem_out = drain_memory_bio(bio);
      identity_out = subject;
    }
    OPENSSL_free(subject);
  }
  if (!ok) log_delegation_errors();
  BIO_free_all(bio);
  return ok;
}

}  // namespace quarlo
