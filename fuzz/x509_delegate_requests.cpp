// Certificate requests as the peer of a delegation sends them, signed by
// Delegate in both its DER and its PEM form.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/x509/proxy_utilities.h"
#include "quarlo_utils/x509/x509_credential.h"

namespace {

// A self-signed signer made once: a fresh key and a certificate for it.
quarlo::X509Credential* make_signer() {
  quarlo::X509Credential fresh;
  X509* certificate = X509_new();
  X509_NAME* name = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("fuzz signer"), -1, -1, 0);
  X509_set_issuer_name(certificate, name);
  X509_set_version(certificate, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
  X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
  X509_set_pubkey(certificate, fresh.key());
  X509_sign(certificate, fresh.key(), EVP_sha256());
  BIO* pem = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(pem, certificate);
  PEM_write_bio_PrivateKey(pem, fresh.key(), nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long length = BIO_get_mem_data(pem, &data);
  auto* signer = new quarlo::X509Credential(std::string(data, length));
  BIO_free_all(pem);
  X509_free(certificate);
  return signer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Logging set up with no outputs: nothing is queued for ever.
  static bool quiet = (quarlo::dprintf_install_outputs(nullptr, 0), true);
  static quarlo::X509Credential* signer = make_signer();
  (void)quiet;
  // The first byte picks the options, the rest is the request.
  quarlo::X509DelegationOptions options;
  if (size > 0) {
    if (data[0] & 1) options["policyLimited"] = "true";
    if (data[0] & 2) options["validityEnd"] = "4102444800";
    if (data[0] & 4) options["proxyPolicy"] = "fuzz";
    ++data;
    --size;
  }
  BIO* request = nullptr;
  if (quarlo::buffer_to_bio(data, size, &request)) {
    BIO* signed_chain = signer->Delegate(request, options);
    BIO_free_all(signed_chain);
    BIO_free_all(request);
  }
  signer->Delegate(std::string(reinterpret_cast<const char*>(data), size), options);
  return 0;
}
