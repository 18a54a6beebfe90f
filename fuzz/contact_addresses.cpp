// Contact addresses as peers send them: sinful texts and route lists, with
// every conversion between the two forms.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quarlo_utils/addresses/quarlo_sinful.h"
#include "quarlo_utils/addresses/source_route.h"

namespace {

constexpr size_t kMaxInput = 64 * 1024;

void check(bool condition) {
  if (!condition) abort();
}

void exercise(const quarlo::Sinful& sinful) {
  sinful.hostText();
  sinful.portValue();
  sinful.noUdpFlag();
  std::unique_ptr<std::vector<quarlo::quarlo_sockaddr>>(sinful.copyAddrs());
  std::unique_ptr<quarlo::SourceRouteEntry>(sinful.simpleRoute("Internet"));
  const char* text = sinful.sinfulText();
  if (text && text[0] == '<' && text[strlen(text) - 1] == '>') sinful.bareAddressText();
}

// A valid address's contact text reads back as itself.
void check_contact_text(const quarlo::Sinful& sinful) {
  exercise(sinful);
  const char* text = sinful.sinfulText();
  if (!sinful.valid() || !text) return;
  const quarlo::Sinful again(text);
  check(again.valid());
  check(strcmp(again.sinfulText(), text) == 0);
  sinful.pointsToSameDaemon(again);
}

// Reads both texts of an address again.
void read_back(const quarlo::Sinful& sinful) {
  check_contact_text(sinful);
  if (!sinful.valid()) return;
  const quarlo::Sinful routed(sinful.routeListText());
  check_contact_text(routed);
  routed.pointsToSameDaemon(sinful);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const char* c = text.c_str();  // stops at the first NUL, as a C caller would

  read_back(quarlo::Sinful(c));
  // Both forms, whatever the first byte says.
  read_back(quarlo::Sinful(("<" + std::string(c)).c_str()));
  read_back(quarlo::Sinful(("{" + std::string(c)).c_str()));
  return 0;
}
