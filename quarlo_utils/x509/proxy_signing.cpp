// Delegate: signing an RFC 3820 proxy certificate for a certificate request
// with this credential's key.
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "quarlo_platform/clock/clock.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/x509/x509_credential.h"

namespace quarlo {

namespace {

constexpr int64_t kBackDating = 300;  // seconds, against clock skew between the parties
constexpr int kSerialBits = 31;
constexpr const char* kLimitedProxyLanguage = "1.3.6.1.4.1.3536.1.1.1.9";
constexpr const char* kKeyUsage = "critical,digitalSignature,keyEncipherment";
constexpr const char* kRequestBegin = "-----BEGIN CERTIFICATE REQUEST-----";
constexpr const char* kRequestEnd = "-----END CERTIFICATE REQUEST-----";

// A decimal number of seconds, whole text; false for anything else.
bool parse_seconds(const std::string& text, int64_t* value) {
  // strtoll would read an empty text as 0 without an error, so it is refused here.
  if (text.empty()) return false;
  // strtoll sets errno on overflow but never clears it, so an old value would look like a failure.
  // The end pointer catches trailing text: "3600" passes, "3600s" stops at the "s" and is refused.
  errno = 0;
  char* end = nullptr;
  long long parsed = strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  *value = parsed;
  return true;
}

// The pointer leads into the map and holds only while that entry stays. Null means absent, which
// differs from an empty value: "policyLimited" with an empty text still counts as present.
const std::string* option(const X509DelegationOptions& options, const char* name) {
  auto found = options.find(name);
  return found == options.end() ? nullptr : &found->second;
}

// The file's content up to its first NUL byte; false when it cannot be read.
bool read_policy_file(const std::string& path, std::string* policy) {
  BIO* file = BIO_new_file(path.c_str(), "rb");
  if (!file) return false;
  char chunk[4096];
  int got;
  policy->clear();
  while ((got = BIO_read(file, chunk, sizeof chunk)) > 0) policy->append(chunk, got);
  BIO_free_all(file);
  // The policy ends at the first NUL byte, so a file that starts with one gives an empty policy,
  // which sign_proxy refuses.
  size_t nul = policy->find('\0');
  if (nul != std::string::npos) policy->resize(nul);
  return true;
}

// Decodes the proxy extension into a fresh structure and compares its policy language with the
// limited one. A certificate without the extension, or with one that cannot be decoded, gives
// false.
bool is_limited_proxy(X509* certificate) {
  auto* info = static_cast<PROXY_CERT_INFO_EXTENSION*>(
      X509_get_ext_d2i(certificate, NID_proxyCertInfo, nullptr, nullptr));
  if (!info) return false;
  // The 1 makes the library accept only the dotted number form, with no lookup by name.
  ASN1_OBJECT* limited = OBJ_txt2obj(kLimitedProxyLanguage, 1);
  bool result = limited && info->proxyPolicy && info->proxyPolicy->policyLanguage &&
                OBJ_cmp(info->proxyPolicy->policyLanguage, limited) == 0;
  ASN1_OBJECT_free(limited);
  PROXY_CERT_INFO_EXTENSION_free(info);
  return result;
}

// The proxy-certificate extension: no path-length limit, the policy
// language and, when there is one, the policy text.
bool add_proxy_extension(X509* proxy, ASN1_OBJECT* language, const std::string& policy) {
  // This function takes over the language object on every path: it is freed here on failure, or
  // together with info once it is attached. The caller must not free it.
  PROXY_CERT_INFO_EXTENSION* info = PROXY_CERT_INFO_EXTENSION_new();
  if (!info || !language) {
    ASN1_OBJECT_free(language);
    PROXY_CERT_INFO_EXTENSION_free(info);
    return false;
  }
  // A new structure already carries a language object, which would leak if it were overwritten
  // without being freed.
  ASN1_OBJECT_free(info->proxyPolicy->policyLanguage);
  info->proxyPolicy->policyLanguage = language;
  bool ok = true;
  if (!policy.empty()) {
    info->proxyPolicy->policy = ASN1_OCTET_STRING_new();
    ok = info->proxyPolicy->policy &&
         ASN1_OCTET_STRING_set(info->proxyPolicy->policy,
                               reinterpret_cast<const unsigned char*>(policy.data()),
                               static_cast<int>(policy.size()));
  }
  // The extension is encoded into the proxy, so info can be freed right after. The 1 marks it
  // critical, so a verifier that does not understand proxies must reject the certificate.
  ok = ok && X509_add1_ext_i2d(proxy, NID_proxyCertInfo, info, 1, X509V3_ADD_REPLACE) == 1;
  PROXY_CERT_INFO_EXTENSION_free(info);
  return ok;
}

// X509_add_ext stores a copy, so the extension made here is freed on success and failure alike.
// The position -1 appends it.
bool add_key_usage(X509* proxy) {
  X509_EXTENSION* usage = X509V3_EXT_conf_nid(nullptr, nullptr, NID_key_usage, kKeyUsage);
  bool ok = usage && X509_add_ext(proxy, usage, -1);
  X509_EXTENSION_free(usage);
  return ok;
}

// The request framed as the PEM reader wants it: line breaks and blank lines
// around the body dropped, text without a begin marker taken whole.
std::string frame_request(const std::string& text) {
  // Example: for a begin marker, "\r\nAAA\nBBB\n" and an end marker, start moves to the first A,
  // end first lands on the end marker and then moves back to the break before it, which leaves
  // "AAA\nBBB".
  std::string body = text;
  size_t begin = text.find(kRequestBegin);
  if (begin != std::string::npos) {
    size_t start = begin + strlen(kRequestBegin);
    while (start < text.size() && (text[start] == '\r' || text[start] == '\n')) ++start;
    size_t end = text.find(kRequestEnd, start);
    if (end == std::string::npos) end = text.size();
    // With an empty body end equals start, and searching from end - 1 would look before the body.
    size_t last_break = end > start ? text.find_last_of("\r\n", end - 1) : std::string::npos;
    // A body on one line has no break of its own; a break found before start belongs to the text
    // ahead of it and must not shorten the body.
    if (last_break != std::string::npos && last_break >= start) end = last_break;
    body = text.substr(start, end - start);
  }
  size_t first = body.find_first_not_of("\r\n");
  size_t last = body.find_last_not_of("\r\n");
  body = first == std::string::npos ? std::string() : body.substr(first, last - first + 1);
  return std::string(kRequestBegin) + "\n" + body + "\n" + kRequestEnd + "\n";
}

}  // namespace

// Builds the proxy in one run of steps joined by ok: the first failure skips the rest and falls
// through to the common cleanup. Needs both certificate_ and key_. The caller owns the returned
// certificate and keeps the request.
X509* X509Credential::sign_proxy(X509_REQ* request, const X509DelegationOptions& options) {
  if (!certificate_) {
    dprintf(D_ALWAYS, "Missing certificate chain\n");
    return nullptr;
  }
  if (!key_) {
    dprintf(D_ALWAYS, "Missing private key\n");
    return nullptr;
  }
  EVP_PKEY* request_key = X509_REQ_get0_pubkey(request);
  // The request's signature shows that the sender holds the private key for the public key being
  // certified. The key pointer is borrowed from the request and is not freed here.
  if (!request_key || X509_REQ_verify(request, request_key) != 1) return nullptr;

  X509* proxy = X509_new();
  BIGNUM* serial = BN_new();
  ASN1_INTEGER* serial_number = nullptr;
  char* serial_text = nullptr;
  X509_NAME* subject = nullptr;
  // The top bit is forced to one, so the serial is at least 2^30 = 1073741824 and at most 2^31 - 1
  // = 2147483647, never zero or negative. Version value 2 stands for X.509 v3, which extensions
  // require.
  bool ok = proxy && serial && BN_rand(serial, kSerialBits, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) &&
            (serial_number = BN_to_ASN1_INTEGER(serial, nullptr)) != nullptr &&
            (serial_text = BN_bn2dec(serial)) != nullptr &&
            X509_set_serialNumber(proxy, serial_number) && X509_set_version(proxy, 2) &&
            add_key_usage(proxy);

  // Policy: a text of any language, else the limited or the inherit-all language.
  const std::string* policy_option = option(options, "proxyPolicy");
  const std::string* policy_file = option(options, "proxyPolicyFile");
  std::string policy;
  // Two policy sources at once are refused rather than ranked. A named policy file must be
  // readable and not empty, while an empty "proxyPolicy" text counts as no policy and leaves the
  // choice to the branches below.
  if (ok && policy_option && policy_file) {
    ok = false;
  } else if (ok && policy_file) {
    ok = read_policy_file(*policy_file, &policy) && !policy.empty();
  } else if (ok && policy_option) {
    policy = *policy_option;
  }
  if (ok) {
    ASN1_OBJECT* language;
    if (!policy.empty()) {
      language = OBJ_nid2obj(NID_id_ppl_anyLanguage);
    } else if (option(options, "policyLimited") || is_limited_proxy(certificate_)) {
      // A signer that is itself limited passes the limit on even when the option is absent.
      language = OBJ_txt2obj(kLimitedProxyLanguage, 1);
    } else {
      language = OBJ_nid2obj(NID_id_ppl_inheritAll);
    }
    ok = add_proxy_extension(proxy, language, policy);
  }

  // Names: issued by the signer, named as the signer plus the serial.
  ok = ok && X509_set_issuer_name(proxy, X509_get_subject_name(certificate_)) &&
       (subject = X509_NAME_dup(X509_get_subject_name(certificate_))) != nullptr &&
       X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_ASC,
                                  reinterpret_cast<unsigned char*>(serial_text), -1, -1, 0) &&
       X509_set_subject_name(proxy, subject);

  // Times: back-dated from now unless a start is given; never before the signer.
  if (ok) {
    // Example with now = 1000000: without options the proxy starts at 999700. With "validityStart"
    // 1000000 it starts exactly there, because back_dating becomes 0.
    const int64_t now = quarlo_platform::wall_clock_seconds();
    int64_t start = now, back_dating = kBackDating, end = 0, period = 0;
    bool has_end = false;
    if (const std::string* text = option(options, "validityStart")) {
      ok = parse_seconds(*text, &start);
      back_dating = 0;
    }
    if (const std::string* text = option(options, "validityEnd")) {
      ok = ok && parse_seconds(*text, &end);
      has_end = true;
    } else if (const std::string* text = option(options, "validityPeriod")) {
      ok = ok && parse_seconds(*text, &period);
      // The period counts from the start before back-dating: 3600 from 1000000 ends at 1003600,
      // although the proxy is already valid from 999700.
      end = start + period;
      has_end = true;
    }
    time_t not_before = static_cast<time_t>(start - back_dating);
    time_t not_after = static_cast<time_t>(end);
    ok = ok && X509_time_adj(X509_getm_notBefore(proxy), 0, &not_before);
    if (ok) {
      // X509_cmp_time answers 0 only for an error, and a negative number for earlier or equal. A
      // positive result means the signer becomes valid later than the proxy would, so its start is
      // taken instead.
      int order = X509_cmp_time(X509_get0_notBefore(certificate_), &not_before);
      ok = order != 0 &&
           (order < 0 || X509_set1_notBefore(proxy, X509_get0_notBefore(certificate_)));
    }
    if (ok && has_end) {
      ok = X509_time_adj(X509_getm_notAfter(proxy), 0, &not_after) != nullptr;
    } else if (ok) {
      // Without a given end the proxy runs out together with its signer.
      ok = X509_set1_notAfter(proxy, X509_get0_notAfter(certificate_));
    }
  }

  // Signing comes last because the signature covers all fields set above; a later change would
  // invalidate it. X509_sign returns the signature's length, or 0 on failure.
  ok = ok && X509_set_pubkey(proxy, request_key) && X509_sign(proxy, key_, EVP_sha256()) > 0;

  // The setters copied these values, so they are freed on both outcomes. The free functions accept
  // null for steps that were not reached.
  X509_NAME_free(subject);
  OPENSSL_free(serial_text);
  ASN1_INTEGER_free(serial_number);
  BN_free(serial);
  if (!ok) {
    X509_free(proxy);
    return nullptr;
  }
  return proxy;
}

// Writes the proxy, then its signer, then the signer's chain. Acquire relies on this order, taking
// the first certificate as its own and the rest as the chain. The caller frees the BIO.
BIO* X509Credential::write_proxy_chain(X509* proxy, bool pem) {
  BIO* out = BIO_new(BIO_s_mem());
  auto write = [&](X509* certificate) {
    return pem ? PEM_write_bio_X509(out, certificate) == 1 : i2d_X509_bio(out, certificate) == 1;
  };
  bool ok = out && write(proxy) && write(certificate_);
  for (int i = 0; ok && chain_ && i < sk_X509_num(chain_); ++i)
    ok = write(sk_X509_value(chain_, i));
  if (!ok) {
    BIO_free_all(out);
    return nullptr;
  }
  return out;
}

// Each step runs only if the one before gave a result, so a single test of out covers a bad
// request, a failed signing and a failed write. The input BIO stays with the caller.
BIO* X509Credential::Delegate(BIO* request_bio, const X509DelegationOptions& options) {
  X509_REQ* request = request_bio ? d2i_X509_REQ_bio(request_bio, nullptr) : nullptr;
  X509* proxy = request ? sign_proxy(request, options) : nullptr;
  BIO* out = proxy ? write_proxy_chain(proxy, false) : nullptr;
  if (!out) log_delegation_errors();
  X509_free(proxy);
  X509_REQ_free(request);
  return out;
}

std::string X509Credential::Delegate(const std::string& request_pem,
                                     const X509DelegationOptions& options) {
  const std::string framed = frame_request(request_pem);
  // BIO_new_mem_buf takes an int length and reads the bytes in place, so larger texts are refused
  // and framed has to outlive source.
  BIO* source = framed.size() <= INT32_MAX
                    ? BIO_new_mem_buf(framed.data(), static_cast<int>(framed.size()))
                    : nullptr;
  X509_REQ* request = source ? PEM_read_bio_X509_REQ(source, nullptr, nullptr, nullptr) : nullptr;
  X509* proxy = request ? sign_proxy(request, options) : nullptr;
  BIO* out = proxy ? write_proxy_chain(proxy, true) : nullptr;
  std::string text;
  if (out) {
    char chunk[256];
    int got;
    while ((got = BIO_read(out, chunk, sizeof chunk)) > 0) text.append(chunk, got);
  } else {
    log_delegation_errors();
  }
  BIO_free_all(out);
  X509_free(proxy);
  X509_REQ_free(request);
  BIO_free_all(source);
  return text;
}

}  // namespace quarlo
