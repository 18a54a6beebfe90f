// An X.509 credential: a private key, its certificate and the chain behind
// it, and the two halves of proxy-certificate delegation.
//
// The receiving side makes a fresh key and a certificate request (Request),
// sends the request to the holder of a credential and turns the returned
// certificates into a whole credential (Acquire). The delegating side signs
// the request with its own credential (Delegate): a proxy certificate
// followed by the signer's certificate and chain.
//
// Every failure logs the queued library errors ("Delegation error: ...") and
// is reported by the result: false, null or an empty text.
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <map>
#include <string>

namespace quarlo {

// Options of Delegate, by name:
//   "proxyPolicy"      policy text of the new proxy (any policy language)
//   "proxyPolicyFile"  file whose content up to its first NUL byte is the
//                      policy; not together with "proxyPolicy"
//   "policyLimited"    present: the proxy is a limited proxy
//   "validityStart"    start, decimal seconds since the epoch (no back-dating)
//   "validityEnd"      end, decimal seconds since the epoch
//   "validityPeriod"   lifetime in seconds from the start, when no end is given
using X509DelegationOptions = std::map<std::string, std::string>;

class X509Credential {
 public:
  // Reads the certificate file as PEM: the certificate, then (when key_file
  // is empty) the private key, then every further certificate as the chain.
  // A named key file gives the key instead. Any failure leaves the
  // credential without key, certificate or chain.
  X509Credential(const std::string& certificate_file, const std::string& key_file,
                 const std::string& password);
  // The same from one PEM text: certificate, unencrypted key, chain.
  explicit X509Credential(const std::string& pem);
  // No certificate; a freshly generated key.
  X509Credential();
  ~X509Credential();
  X509Credential(const X509Credential&) = delete;
  X509Credential& operator=(const X509Credential&) = delete;

  EVP_PKEY* key() const { return key_; }
  X509* certificate() const { return certificate_; }
  STACK_OF(X509) * chain() const { return chain_; }

  // A certificate request for the key (made first when there is none),
  // written to the BIO in DER form.
  bool Request(BIO* request_bio);
  // The same request as PEM text; empty on failure.
  std::string Request();

  // Takes DER certificates from the BIO (the first is this credential's
  // certificate, the rest its chain) and exports the credential as PEM text
  // (certificate, key, chain) and the identity it stands for. Needs a key
  // and no certificate yet; on failure the key stays for another attempt.
  bool Acquire(BIO* certificates, std::string& pem_out, std::string& identity_out);
  // The same from PEM certificates.
  bool Acquire(const std::string& pem_certificates, std::string& pem_out,
               std::string& identity_out);

  // Signs a proxy certificate for the DER request in the BIO; a new memory
  // BIO with the proxy, this certificate and the chain in DER, or null.
  BIO* Delegate(BIO* request_bio, const X509DelegationOptions& options);
  // The same for a PEM request (line ends and blank lines around the body
  // are forgiven); concatenated PEM certificates, empty on failure.
  std::string Delegate(const std::string& request_pem, const X509DelegationOptions& options);

 private:
  void generate_key();
  X509_REQ* make_request();
  X509* sign_proxy(X509_REQ* request, const X509DelegationOptions& options);
  BIO* write_proxy_chain(X509* proxy, bool pem);
  bool export_credential(std::string& pem_out, std::string& identity_out);
  void drop_certificates();
  void read_pem(BIO* source, BIO* key_source, const std::string& password);

  EVP_PKEY* key_ = nullptr;
  X509* certificate_ = nullptr;
  STACK_OF(X509) * chain_ = nullptr;
};

// Logs every queued library error as one "Delegation error: %s" line and
// empties the queue.
void log_delegation_errors();

// Whether the certificate carries the proxy-certificate extension.
bool is_proxy_certificate(X509* certificate);

}  // namespace quarlo
