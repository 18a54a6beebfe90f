// Contact strings host[:port][/service][:subject] as they arrive in
// configuration and from peers.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quarlo_utils/x509/contact_string.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  char *host = nullptr, *port = nullptr, *service = nullptr, *subject = nullptr;
  quarlo::split_contact_string(text.c_str(), &host, &port, &service, &subject);
  // The parts are the text less the separators, in order; no separator that
  // starts a part stays in an earlier one.
  const size_t parts = strlen(host) + strlen(port) + strlen(service) + strlen(subject);
  if (parts > strlen(text.c_str())) abort();
  if (strpbrk(host, ":/") || strpbrk(port, ":/") || strchr(service, ':')) abort();
  free(host);
  free(port);
  free(service);
  free(subject);
  quarlo::split_contact_string(text.c_str(), nullptr, nullptr, nullptr, nullptr);
  return 0;
}
