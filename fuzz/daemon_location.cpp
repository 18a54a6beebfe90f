// Finding a daemon from untrusted texts: the contents of an address file,
// and address or name texts given to a daemon handle (setAddress, a name
// with or without a port, a collector name), and the name helpers. The
// input is the address file up to its first NUL and the text after it. A
// scripted resolver that knows no name stands in for the host's.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_checks.h"
#include "fuzz/scratch_dir.h"
#include "quarlo_daemon_client/handle/daemon.h"
#include "quarlo_platform/identity/name_resolution.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"

namespace {

std::string address_file_path;

bool set_up_location_world() {
  quarlo::dprintf_install_outputs(nullptr, 0);  // messages dropped, not queued
  static quarlo_platform::ResolverScript nothing_known;
  nothing_known.machine_name = "fuzzhost";
  quarlo_platform::install_resolver_script(&nothing_known);
  quarlo::insert_config_knob("NETWORK_HOSTNAME", "fuzzhost");
  quarlo::insert_config_knob("NETWORK_INTERFACE", "10.0.0.5");
  quarlo::insert_config_knob("PRIVATE_NETWORK_NAME", "fuzznet");
  address_file_path = fuzz_scratch::make_dir("daemon_location_") + "/address";
  quarlo::insert_config_knob("SCHEDD_ADDRESS_FILE", address_file_path.c_str());
  quarlo::insert_config_knob("SCHEDD_SUPER_ADDRESS_FILE", address_file_path.c_str());
  return true;
}

void free_name(char* name) { std::free(name); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool world_ready = set_up_location_world();  // once, on the first input
  (void)world_ready;
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  const std::string file_text = input.substr(0, split);
  const std::string text = split == std::string::npos ? "" : input.substr(split + 1);
  const char* c = text.c_str();  // stops at a further NUL, as a C caller would

  // The local schedd through its address file.
  if (FILE* file = std::fopen(address_file_path.c_str(), "w")) {
    std::fwrite(file_text.data(), 1, file_text.size(), file);
    std::fclose(file);
  }
  {
    quarlo::Daemon local(quarlo::DT_SCHEDD);
    const bool found = local.locate();
    trap_unless(!found || local.address() != nullptr);
    trap_unless(local.describe() != nullptr);
    local.checkAddress();
  }

  // The text as an address, as a name, and as a collector's name.
  {
    quarlo::Daemon given(quarlo::DT_SCHEDD);
    given.setAlias(strdup("fuzzalias"));
    given.setAddress(strdup(c));
    given.acceptsUDP();
    trap_unless(given.describe() != nullptr);
  }
  {
    quarlo::Daemon named(quarlo::DT_STARTD, c);
    const bool found = named.locate();
    trap_unless(!found || named.address() != nullptr);
    named.port();
  }
  {
    quarlo::Daemon collector(quarlo::DT_COLLECTOR);
    collector.setSubsystem("COLLECTOR");
    if (collector.findCollectorByName(c)) trap_unless(collector.address() != nullptr);
  }

  free_name(quarlo::build_daemon_name(c));
  char* canonical = quarlo::daemon_name_for(c);
  trap_unless(!canonical || canonical[0] != '\0');
  free_name(canonical);
  return 0;
}
