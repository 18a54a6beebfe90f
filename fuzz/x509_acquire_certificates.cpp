// Certificate blocks as the peer of a delegation sends them, taken in by
// Acquire in both its DER and its PEM form.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/x509/proxy_utilities.h"
#include "quarlo_utils/x509/x509_credential.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Key generation is slow: one credential serves until an input succeeds.
  // Logging set up with no outputs: nothing is queued for ever.
  static bool quiet = (quarlo::dprintf_install_outputs(nullptr, 0), true);
  (void)quiet;
  static std::unique_ptr<quarlo::X509Credential> receiver;
  if (!receiver || receiver->certificate()) receiver = std::make_unique<quarlo::X509Credential>();
  std::string pem, identity;
  BIO* certificates = nullptr;
  if (quarlo::buffer_to_bio(data, size, &certificates)) {
    receiver->Acquire(certificates, pem, identity);
    BIO_free_all(certificates);
  }
  if (receiver->certificate()) receiver = std::make_unique<quarlo::X509Credential>();
  receiver->Acquire(std::string(reinterpret_cast<const char*>(data), size), pem, identity);
  return 0;
}
