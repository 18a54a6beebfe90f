// A controlled world for the address code: a scripted resolver in the
// host's place (no name reaches a real name service), an interface list of
// the test's own behind the system-information hook, and fresh settings,
// host identity, lookup probes and range networks. Everything is put back
// when the world goes.
#pragma once

#include <string>
#include <vector>

#include "quarlo_platform/identity/name_resolution.h"
#include "quarlo_utils/addresses/ipv6_addrinfo.h"
#include "quarlo_utils/addresses/my_hostname.h"
#include "quarlo_utils/addresses/quarlo_sockaddr.h"
#include "quarlo_utils/process/system_info_hook.h"
#include "quarlo_utils/settings/param_lookup.h"

namespace quarlo_test {

class AddressWorld {
 public:
  // With scripted_interfaces false the installed hook (the host's, where the
  // system-information library is linked) stays.
  explicit AddressWorld(bool scripted_interfaces = true) : previous_hooks_(quarlo::system_info()) {
    interfaces().clear();
    device_queries() = 0;
    quarlo::clear_config_knobs();
    reset_state();
    quarlo_platform::install_resolver_script(&script);
    if (scripted_interfaces) {
      hooks_ = previous_hooks_ ? *previous_hooks_ : quarlo::SystemInfoHooks{};
      hooks_.network_devices_cached = scripted_devices;
      quarlo::install_system_info(&hooks_);
    }
  }
  ~AddressWorld() {
    quarlo_platform::install_resolver_script(nullptr);
    quarlo::install_system_info(previous_hooks_);
    quarlo::clear_config_knobs();
    reset_state();
  }
  AddressWorld(const AddressWorld&) = delete;
  AddressWorld& operator=(const AddressWorld&) = delete;

  void set(const char* name, const char* value) { quarlo::insert_config_knob(name, value); }
  void add_interface(const std::string& name, const std::string& address, bool up) {
    interfaces().push_back(quarlo::NetInterfaceRecord{name, address, up});
  }
  // A forward answer for name.
  void answer(const std::string& name, std::vector<std::string> addresses,
              std::string canonical = "", double seconds = 0) {
    quarlo_platform::ScriptedForward forward;
    forward.addresses = std::move(addresses);
    forward.canonical_name = std::move(canonical);
    forward.seconds = seconds;
    script.forward[name] = forward;
  }
  void fail(const std::string& name, int code, double seconds = 0) {
    quarlo_platform::ScriptedForward forward;
    forward.code = code;
    forward.seconds = seconds;
    script.forward[name] = forward;
  }

  static std::vector<quarlo::NetInterfaceRecord>& interfaces() {
    static std::vector<quarlo::NetInterfaceRecord> list;
    return list;
  }
  static int& device_queries() {
    static int count = 0;
    return count;
  }

  quarlo_platform::ResolverScript script;

 private:
  static void reset_state() {
    quarlo::reset_local_host_identity();
    quarlo::reset_name_resolution_stats();
    quarlo::reset_address_ranges();
  }
  // Answers like the library: only the wanted families.
  static bool scripted_devices(std::vector<quarlo::NetInterfaceRecord>& list, bool want_ipv4,
                               bool want_ipv6) {
    ++device_queries();
    list.clear();
    for (const quarlo::NetInterfaceRecord& record : interfaces()) {
      quarlo::quarlo_sockaddr address;
      address.from_ip_string(record.address.c_str());
      if (address.is_ipv4() && !want_ipv4) continue;
      if (address.is_ipv6() && !want_ipv6) continue;
      list.push_back(record);
    }
    return true;
  }

  const quarlo::SystemInfoHooks* previous_hooks_;
  quarlo::SystemInfoHooks hooks_{};
};

// The address as text, "" when it has none.
inline std::string text_of(const quarlo::quarlo_sockaddr& address) {
  return address.ip_text(false).c_str();
}

inline quarlo::quarlo_sockaddr address_of(const char* text, unsigned short port = 0) {
  quarlo::quarlo_sockaddr address;
  address.from_ip_string(text);
  address.assign_port(port);
  return address;
}

}  // namespace quarlo_test
