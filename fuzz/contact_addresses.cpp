// Contact addresses as peers send them: sinful texts and route lists, with
// every conversion between the two forms. A scripted resolver that knows no
// name stands in for the host's, so no input reaches a real name service.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/fuzz_checks.h"
#include "fuzz/quiet_logging.h"
#include "quarlo_platform/identity/name_resolution.h"
#include "quarlo_utils/addresses/quarlo_sinful.h"
#include "quarlo_utils/addresses/source_route.h"
#include "quarlo_utils/daemon_core/daemon_core_interface.h"
#include "quarlo_utils/logging/dprintf.h"

namespace {

constexpr size_t kMaxInput = 64 * 1024;

// A daemon core whose own command address is the address under test, so
// that peers' contact texts are resolved and checked for loopback.
class OwnAddress : public quarlo::DaemonCoreInterface {
 public:
  const char* InfoCommandAddress(int pid) override { return pid == -1 ? text.c_str() : nullptr; }
  std::string text;
};

OwnAddress& own_address() {
  static OwnAddress* own = [] {
    fuzz_support::quiet_logging();
    static quarlo_platform::ResolverScript nothing_known;
    nothing_known.machine_name = "fuzzhost";
    quarlo_platform::install_resolver_script(&nothing_known);
    static OwnAddress daemon_core;
    quarlo::daemonCore = &daemon_core;
    return &daemon_core;
  }();
  return *own;
}

void same_daemon(const quarlo::Sinful& mine, const quarlo::Sinful& other) {
  const char* text = mine.sinfulText();
  own_address().text = text ? text : "";
  mine.pointsToSameDaemon(other);
}

void exercise_contact(const quarlo::Sinful& sinful) {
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
  exercise_contact(sinful);
  const char* text = sinful.sinfulText();
  if (!sinful.valid() || !text) return;
  const quarlo::Sinful again(text);
  trap_unless(again.valid());
  trap_unless(strcmp(again.sinfulText(), text) == 0);
  same_daemon(sinful, again);
}

// Reads both texts of an address again.
void read_back(const quarlo::Sinful& sinful) {
  check_contact_text(sinful);
  if (!sinful.valid()) return;
  const quarlo::Sinful routed(sinful.routeListText());
  check_contact_text(routed);
  same_daemon(routed, sinful);
  same_daemon(sinful, routed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) return 0;
  own_address();
  const std::string text(reinterpret_cast<const char*>(data), size);
  const char* c = text.c_str();  // stops at the first NUL, as a C caller would

  read_back(quarlo::Sinful(c));
  // Both forms, whatever the first byte says.
  for (const char* first : {"<", "{"}) {
    std::string form = first;
    form += c;
    read_back(quarlo::Sinful(form.c_str()));
  }
  return 0;
}
