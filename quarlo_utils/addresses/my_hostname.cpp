/*
 * Works out this machine's host name and addresses once, keeps them in file-level variables and
 * hands out copies. The accessors go through ensure_local_host_identity, which starts the work
 * while the ready flag is false. init_local_hostname_impl then settles the name first, the
 * addresses next, and last splits the name into a short and a full form. network_interface_to_ip
 * is the shared chooser of addresses: the identity, the NO_DNS naming and the settings check in
 * init_network_interfaces all rest on it.
 */
#include "quarlo_utils/addresses/my_hostname.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "quarlo_platform/clock/clock.h"
#include "quarlo_platform/identity/name_resolution.h"
#include "quarlo_platform/sockets/socket_calls.h"
#include "quarlo_utils/addresses/address_settings.h"
#include "quarlo_utils/addresses/address_texts.h"
#include "quarlo_utils/addresses/ipv6_addrinfo.h"
#include "quarlo_utils/addresses/ipv6_hostname.h"
#include "quarlo_utils/addresses/sockaddr_calls.h"
#include "quarlo_utils/errors/error_stack.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/process/system_info_hook.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/strings/ascii_compare.h"
#include "quarlo_utils/strings/string_list.h"

namespace quarlo {

namespace {

// Holds the full name while the identity is being computed; it is cut at the first dot only at the
// end, after local_fqdn has taken its copy.
MyString local_hostname;
MyString local_fqdn;
// The primary address, and the fallback of local_host_address when the protocol asked for has no
// address of its own.
quarlo_sockaddr local_ipaddr;
quarlo_sockaddr local_ipv4addr;
quarlo_sockaddr local_ipv6addr;
// Set only after init_local_hostname_impl has succeeded; while it is false, each accessor call
// runs the whole computation again.
bool local_identity_ready = false;

// The last attempt gives up without sleeping, so 20 attempts mean at most 19 sleeps of 3 seconds,
// or 57 seconds of waiting besides the lookups themselves.
constexpr int kLookupAttempts = 20;
constexpr int kLookupRetrySeconds = 3;

// A clean value parsed from text; false when the text is no address. Every
// stored value is assigned whole, so no scope id or stale byte of an earlier
// value survives a change of family.
bool parse_fresh(const char* text, quarlo_sockaddr& out) {
  quarlo_sockaddr parsed;
  // Leaving here keeps out as it was, so a failed parse does not destroy the value the caller
  // already holds.
  if (!parsed.from_ip_string(text)) return false;
  out = parsed;
  return true;
}

bool interface_list(std::vector<NetInterfaceRecord>& list, bool want_ipv4, bool want_ipv6) {
  const SystemInfoHooks* hooks = system_info();
  // Without the hook the list stays empty. network_interface_to_ip does not look at the result of
  // this function; it finds no match in an empty list and fails there.
  if (hooks == nullptr || hooks->network_devices_cached == nullptr) return false;
  return hooks->network_devices_cached(list, want_ipv4, want_ipv6);
}

// The machine's name through the route to the collector: a UDP connect
// sends nothing but makes the platform choose the local address.
bool local_address_toward(const quarlo_sockaddr& target, quarlo_sockaddr& local) {
  // The socket takes the target's own family, since an IPv4 socket cannot be connected to an IPv6
  // address or the reverse.
  const int sock = quarlo_platform::open_socket(target.address_family(), SOCK_DGRAM, 0);
  if (sock < 0) {
    dprintf(D_HOSTNAME, "NO_DNS: Failed to create socket, errno=%d (%s)\n", errno, strerror(errno));
    return false;
  }
  // The port goes on a copy because the target is the caller's. As no datagram is sent, nothing
  // has to listen on that port.
  quarlo_sockaddr route = target;
  route.assign_port(1980);
  bool ok = false;
  if (sockaddr_connect(sock, route) != 0) {
    dprintf(D_HOSTNAME, "NO_DNS: Failed to bind socket, errno=%d (%s)\n", errno, strerror(errno));
  } else if (sockaddr_getsockname(sock, local) != 0) {
    dprintf(D_HOSTNAME, "NO_DNS: Failed to get socket name, errno=%d (%s)\n", errno,
            strerror(errno));
  } else {
    ok = true;
  }
  // The result waits in ok so that failure and success both pass this close; a return from inside
  // the branches above would leak the socket.
  quarlo_platform::close_socket(sock);
  return ok;
}

// The NO_DNS name of this machine, "" on failure (after its log line).
MyString no_dns_machine_name() {
  // Three sources are tried in order: NETWORK_INTERFACE, COLLECTOR_HOST, then the platform's host
  // name. The first one that is configured decides, and a failure there ends in an empty name
  // instead of moving on to the next source.
  std::string interface_value;
  if (config_string_into("NETWORK_INTERFACE", interface_value)) {
    dprintf(D_HOSTNAME, "NO_DNS: Using NETWORK_INTERFACE='%s' to determine hostname\n",
            interface_value.c_str());
    std::string ipv4, ipv6, best;
    if (!network_interface_to_ip("NETWORK_INTERFACE", interface_value.c_str(), ipv4, ipv6, best)) {
      dprintf(D_HOSTNAME, "NO_DNS: network_interface_to_ip() failed\n");
      return MyString();
    }
    quarlo_sockaddr address;
    if (!parse_fresh(best.substr(0, 63).c_str(), address)) {
      dprintf(D_HOSTNAME, "NO_DNS: NETWORK_INTERFACE is invalid: %s\n", best.c_str());
      return MyString();
    }
    return no_dns_address_to_name(address);
  }
  std::string collector;
  if (config_string_into("COLLECTOR_HOST", collector)) {
    dprintf(D_HOSTNAME, "NO_DNS: Using COLLECTOR_HOST='%s' to determine hostname\n",
            collector.c_str());
    // Keeps what stands before the first colon: "cm.example.org:9618" gives "cm.example.org".
    // Without a colon, find returns npos and substr takes the whole text. The second substr limits
    // the host to 63 characters.
    std::string host = collector.substr(0, collector.find(':')).substr(0, 63);
    const std::vector<quarlo_sockaddr> addresses = lookup_host_addresses(host.c_str());
    if (addresses.empty()) {
      dprintf(D_HOSTNAME, "NO_DNS: Failed to get IP address of collector host '%s'\n",
              host.c_str());
      return MyString();
    }
    quarlo_sockaddr local;
    // No message is needed here, because local_address_toward has logged the step that failed.
    if (!local_address_toward(addresses.front(), local)) return MyString();
    return no_dns_address_to_name(local);
  }
  char name[64];
  if (quarlo_platform::machine_host_name(name, sizeof name) != 0) {
    dprintf(D_HOSTNAME, "Failed in determining hostname for this machine\n");
    return MyString();
  }
  dprintf(D_HOSTNAME, "NO_DNS: Using gethostname()='%s' to determine hostname\n", name);
  const std::vector<quarlo_sockaddr> addresses = resolve_hostname_raw(MyString(name));
  if (addresses.empty()) {
    dprintf(D_HOSTNAME, "NO_DNS: resolve_hostname_raw() failed, errno=%d (%s)\n", errno,
            strerror(errno));
    return MyString();
  }
  // The first address of the result stands for the machine; the others are not looked at.
  return no_dns_address_to_name(addresses.front());
}

// The canonical name of the lookup name, tried up to 20 times while the
// name service answers "try again". The host name keeps its value when no
// canonical name is found.
void look_up_canonical_name(const MyString& lookup_name) {
  for (int attempt = 1; attempt <= kLookupAttempts; ++attempt) {
    // A new cursor for each attempt, so nothing of a failed lookup is carried into the next one.
    addrinfo_cursor cursor;
    const int code = ipv6_getaddrinfo(lookup_name.c_str(), nullptr, cursor, default_lookup_hints());
    if (code == 0) {
      // getaddrinfo puts the canonical name in the first entry of its result, so the rest of the
      // list need not be walked.
      const addrinfo* first = cursor.next();
      if (first != nullptr && first->ai_canonname != nullptr) local_hostname = first->ai_canonname;
      return;
    }
    // EAI_AGAIN is the one code that reports a passing condition; with another error, waiting
    // would only delay the start.
    if (code != EAI_AGAIN) {
      dprintf(D_ALWAYS,
              "init_local_hostname_impl: ipv6_getaddrinfo() could not look up '%s': %s (%d).  "
              "Error is not recoverable; giving up.  Problems are likely.\n",
              lookup_name.c_str(), quarlo_platform::resolver_error_text(code), code);
      return;
    }
    // Tested before the sleep, so the final failure returns at once.
    if (attempt == kLookupAttempts) {
      dprintf(D_ALWAYS,
              "init_local_hostname_impl: ipv6_getaddrinfo() never succeeded. Giving up. Problems "
              "are likely\n");
      return;
    }
    // The number logged is attempt + 1 because the message speaks of the try that follows the
    // sleep: after the first failure it reads "try 2 of 20".
    dprintf(D_ALWAYS,
            "init_local_hostname_impl: ipv6_getaddrinfo() returned EAI_AGAIN for '%s'.  Will try "
            "again after sleeping %d seconds (try %d of %d).\n",
            lookup_name.c_str(), kLookupRetrySeconds, attempt + 1, kLookupAttempts);
    quarlo_platform::sleep_seconds(kLookupRetrySeconds);
  }
}

}  // namespace

// A literal address is accepted as it stands; otherwise the name and address of each interface are
// matched against the patterns and the best score is kept per protocol and overall. The three
// output strings are not cleared at the start, so callers pass empty ones and read an empty string
// afterwards as "none found for this protocol".
bool network_interface_to_ip(const char* setting_name, const char* interface_pattern,
                             std::string& ipv4, std::string& ipv6, std::string& ipbest) {
  ASSERT(interface_pattern);
  quarlo_sockaddr literal;
  // A literal is checked neither against the interfaces nor against ENABLE_IPV4 and ENABLE_IPV6.
  // Only the string of its own family and ipbest are written.
  if (literal.from_ip_string(interface_pattern)) {
    (literal.is_ipv4() ? ipv4 : ipv6) = interface_pattern;
    ipbest = interface_pattern;
    dprintf(D_HOSTNAME, "%s=%s, so choosing IP %s\n", setting_name, interface_pattern,
            ipbest.c_str());
    return true;
  }

  StringList patterns(interface_pattern, " ,");
  // Asks whether the protocol is switched off, not whether it is switched on, so a value such as
  // "auto" still lets its addresses take part.
  const bool want_ipv4 = !protocol_setting_is("ENABLE_IPV4", false);
  const bool want_ipv6 = !protocol_setting_is("ENABLE_IPV6", false);
  std::vector<NetInterfaceRecord> interfaces;
  // The result can be ignored: a failure that leaves the list empty ends in the best_overall test
  // below.
  interface_list(interfaces, want_ipv4, want_ipv6);

  // -1 means that nothing has been chosen yet, and the test after the loop relies on it.
  int best_ipv4 = -1, best_ipv6 = -1, best_overall = -1;
  std::string matches;
  for (const NetInterfaceRecord& device : interfaces) {
    const bool matched =
        (!device.name.empty() && patterns.hasWildcardMatchNoCase(device.name.c_str())) ||
        (!device.address.empty() && patterns.hasWildcardMatchNoCase(device.address.c_str()));
    if (!matched) {
      dprintf(D_HOSTNAME, "Ignoring network interface %s (%s) because it does not match %s=%s.\n",
              device.name.c_str(), device.address.c_str(), setting_name, interface_pattern);
      continue;
    }
    quarlo_sockaddr address;
    if (!address.from_ip_string(device.address.c_str())) {
      dprintf(D_HOSTNAME,
              "Ignoring network interface %s (%s) because it does not have a useable IP "
              "address.\n",
              device.name.c_str(), device.address.c_str());
      continue;
    }
    if (!matches.empty()) matches += ", ";
    matches += device.name + " " + device.address;
    // Being up weighs ten times: an address of rank 2 on an interface that is up scores 20 and
    // beats one of rank 4 on an interface that is down, which scores 4.
    const int desirability = address.usefulness_rank() * (device.up ? 10 : 1);
    // The strict comparison keeps the first of several equally good addresses, so the order in
    // which the interfaces are listed breaks ties.
    if (address.is_ipv4() && desirability > best_ipv4) {
      ipv4 = device.address;
      best_ipv4 = desirability;
    }
    if (address.is_ipv6() && desirability > best_ipv6) {
      ipv6 = device.address;
      best_ipv6 = desirability;
    }
    // Kept apart from the two protocol scores, so ipbest is the text of whichever address scored
    // highest, regardless of family.
    if (desirability > best_overall) {
      ipbest = device.address;
      best_overall = desirability;
    }
  }
  if (best_overall == -1) {
    dprintf(D_ALWAYS, "Failed to convert %s=%s to an IP address.\n", setting_name,
            interface_pattern);
    return false;
  }

  // A machine whose only address of one protocol is loopback or link-local
  // does not advertise that protocol unless the setting insists on it.
  quarlo_sockaddr v4, v6;
  if (v4.from_ip_string(ipv4.c_str()) && v6.from_ip_string(ipv6.c_str())) {
    // A rank below 4 counts as poor. When both addresses are poor, or neither is, no branch below
    // applies and both protocols are kept.
    const bool v4_poor = v4.usefulness_rank() < 4;
    const bool v6_poor = v6.usefulness_rank() < 4;
    if (v4_poor && !v6_poor && want_ipv4 && !protocol_setting_is("ENABLE_IPV4", true)) {
      ipv4.clear();
      // ipbest has to follow, because it may hold the address just dropped. An IPv4 address of
      // rank 3 on an interface that is up scores 30 and wins over an IPv6 address of rank 4 on one
      // that is down, which scores 4; yet IPv4 is the poor one here and goes.
      ipbest = ipv6;
    } else if (v6_poor && !v4_poor && want_ipv6 && !protocol_setting_is("ENABLE_IPV6", true)) {
      ipv6.clear();
      ipbest = ipv4;
    }
  }
  dprintf(D_HOSTNAME, "%s=%s matches %s, choosing IP %s\n", setting_name, interface_pattern,
          matches.c_str(), ipbest.c_str());
  return true;
}

// Only checks, and stores nothing of the identity. The tests run in a fixed order and the first
// that fails is the one reported, so a configuration with several mistakes shows them one at a
// time.
bool init_network_interfaces(ErrorStack* errors) {
  dprintf(D_HOSTNAME, "Trying to getting network interface information after reading config\n");
  // Returns false itself, so a check can record its reason and leave in one statement. The error
  // stack may be null; then only the result tells of the failure.
  auto fail = [errors](int code, const char* format, const char* arg = nullptr) {
    if (errors) errors->pushEntryf("init_network_interfaces", code, format, arg);
    return false;
  };
  std::string v4_text, v6_text;
  config_string_into("ENABLE_IPV4", v4_text);
  config_string_into("ENABLE_IPV6", v6_text);
  bool v4_value = false, v6_value = false;
  // Each setting has three states. "true" and "false" set v4_bool together with v4_value; a text
  // that is no boolean leaves both v4_true and v4_false false, and must then prove to be "auto"
  // further down.
  const bool v4_bool = text_is_config_bool(v4_text.c_str(), &v4_value);
  const bool v6_bool = text_is_config_bool(v6_text.c_str(), &v6_value);
  const bool v4_true = v4_bool && v4_value, v4_false = v4_bool && !v4_value;
  const bool v6_true = v6_bool && v6_value, v6_false = v6_bool && !v6_value;

  if (v4_false && v6_false) return fail(1, "%s", "ENABLE_IPV4 and ENABLE_IPV6 are both false.");
  std::string interface_value;
  config_string_into("NETWORK_INTERFACE", interface_value);
  std::string ipv4, ipv6, best;
  if (!network_interface_to_ip("NETWORK_INTERFACE", interface_value.c_str(), ipv4, ipv6, best)) {
    return fail(2, "Failed to determine my IP address using NETWORK_INTERFACE=%s",
                interface_value.c_str());
  }
  if (v4_true && ipv4.empty()) {
    return fail(3, "%s",
                "ENABLE_IPV4 is TRUE, but no IPv4 address was detected.  Ensure that your "
                "NETWORK_INTERFACE parameter is not set to an IPv6 address.");
  }
  // Case does not matter, so "AUTO" passes as well. The text itself goes into the message, so the
  // administrator sees what was read.
  if (!v4_bool && stricmp_ascii(v4_text.c_str(), "auto") != 0) {
    return fail(4, "ENABLE_IPV4 is '%s', must be 'true', 'false', or 'auto'.", v4_text.c_str());
  }
  if (v6_true && ipv6.empty()) {
    return fail(5, "%s",
                "ENABLE_IPV6 is TRUE, but no IPv6 address was detected.  Ensure that your "
                "NETWORK_INTERFACE parameter is not set to an IPv4 address.");
  }
  if (!v6_bool && stricmp_ascii(v6_text.c_str(), "auto") != 0) {
    return fail(6, "ENABLE_IPV6 is '%s', must be 'true', 'false', or 'auto'.", v6_text.c_str());
  }
  if (!ipv4.empty() && v4_false) {
    return fail(7, "%s",
                "ENABLE_IPV4 is false, yet we found an IPv4 address.  Ensure that "
                "NETWORK_INTERFACE is set appropriately.");
  }
  if (!ipv6.empty() && v6_false) {
    return fail(8, "%s",
                "ENABLE_IPV6 is false, yet we found an IPv6 address.  Ensure that "
                "NETWORK_INTERFACE is set appropriately.");
  }
  return true;
}

// Only a missing host name makes this fail. When no address can be found, the trouble is logged
// and the name is still worked out.
bool init_local_hostname_impl() {
  // A configured name outranks the machine's own, and further down it is also exempt from the
  // search for a canonical name.
  const bool hostname_set = config_string_into("NETWORK_HOSTNAME", local_hostname);
  if (hostname_set) {
    dprintf(D_HOSTNAME, "NETWORK_HOSTNAME says we are %s\n", local_hostname.c_str());
  } else {
    char name[64];
    // With NO_DNS on, this derives the name from an address of the machine, so NETWORK_INTERFACE
    // can shape the name as well as the address.
    if (quarlo_gethostname(name, sizeof name) != 0) {
      dprintf(D_ALWAYS,
              "quarlo_gethostname() failed. Cannot initialize local hostname, ip address, "
              "FQDN.\n");
      return false;
    }
    local_hostname = name;
  }
  // A copy, because look_up_canonical_name assigns local_hostname while it holds a reference to
  // the name it was given.
  const MyString lookup_name = local_hostname;

  bool address_known = false;
  std::string interface_value;
  config_string_into("NETWORK_INTERFACE", interface_value);
  quarlo_sockaddr literal;
  // A literal setting fills the primary address and the one of its own family; the interfaces are
  // not consulted.
  if (!interface_value.empty() && parse_fresh(interface_value.c_str(), literal)) {
    local_ipaddr = literal;
    (literal.is_ipv4() ? local_ipv4addr : local_ipv6addr) = literal;
    address_known = true;
  } else {
    std::string ipv4, ipv6, best;
    if (network_interface_to_ip("NETWORK_INTERFACE", interface_value.c_str(), ipv4, ipv6, best)) {
      // network_interface_to_ip returns only texts it has already parsed as addresses, so a
      // failure here means that promise was broken, and the process stops.
      if (!parse_fresh(best.c_str(), local_ipaddr)) {
        EXCEPT("Assertion ERROR on (%s)", "local_ipaddr.from_ip_string(ipbest)");
      }
      address_known = true;
    } else {
      dprintf(D_ALWAYS,
              "Unable to identify IP address from interfaces.  None match NETWORK_INTERFACE=%s. "
              "Problems are likely.\n",
              interface_value.c_str());
    }
    // Also reached when no interface matched; both strings are then still empty and nothing is
    // stored.
    if (!ipv4.empty()) {
      quarlo_sockaddr parsed;
      parse_fresh(ipv4.c_str(), parsed);
      // The family is tested before the value is stored, because local_host_address judges by the
      // family whether an address of that protocol exists.
      if (!parsed.is_ipv4()) EXCEPT("Assertion ERROR on (%s)", "local_ipv4addr.is_ipv4()");
      local_ipv4addr = parsed;
    }
    if (!ipv6.empty()) {
      quarlo_sockaddr parsed;
      parse_fresh(ipv6.c_str(), parsed);
      if (!parsed.is_ipv6()) EXCEPT("Assertion ERROR on (%s)", "local_ipv6addr.is_ipv6()");
      local_ipv6addr = parsed;
    }
  }

  if (use_no_dns()) {
    local_fqdn = local_hostname;
    // With NO_DNS the name can yield the address, but an address found through the interfaces
    // takes precedence.
    if (!address_known) local_ipaddr = no_dns_name_to_address(local_hostname);
  } else if (!hostname_set) {
    look_up_canonical_name(lookup_name);
  }

  // The copy must come before the cut below. "node7.example.org" leaves the full name whole and
  // shortens local_hostname to "node7".
  local_fqdn = local_hostname;
  const int dot = local_hostname.indexOfChar('.');
  if (dot >= 0) {
    local_hostname.truncateAt(dot);
  } else {
    MyString domain;
    if (config_string_into("DEFAULT_DOMAIN_NAME", domain)) {
      // The domain may be written with or without its leading dot: "node7" becomes
      // "node7.example.org" from "example.org" and from ".example.org" alike.
      if (domain[0] != '.') local_fqdn += '.';
      local_fqdn += domain;
    }
  }
  dprintf(D_HOSTNAME, "hostname: %s\n", local_fqdn.c_str());
  return true;
}

void init_local_host_identity() {
  if (!init_local_hostname_impl()) {
    dprintf(D_ALWAYS, "Something went wrong identifying my hostname and IP address.\n");
    // Needed when a repeated initialisation fails after an earlier one succeeded; otherwise the
    // accessors would go on treating the identity as ready.
    local_identity_ready = false;
    return;
  }
  dprintf(D_HOSTNAME,
          "I am: hostname: %s, fully qualified doman name: %s, IP: %s, IPv4: %s, IPv6: %s\n",
          local_hostname.c_str(), local_fqdn.c_str(), local_ipaddr.ip_text(false).c_str(),
          local_ipv4addr.ip_text(false).c_str(), local_ipv6addr.ip_text(false).c_str());
  local_identity_ready = true;
}

// The first caller pays for the whole computation, including the waits between name service
// attempts.
void ensure_local_host_identity() {
  if (!local_identity_ready) init_local_host_identity();
}

MyString local_host_name() {
  ensure_local_host_identity();
  return local_hostname;
}

MyString local_host_fqdn() {
  ensure_local_host_identity();
  return local_fqdn;
}

quarlo_sockaddr local_host_address(address_protocol protocol) {
  ensure_local_host_identity();
  // The family test tells whether an address was stored for the protocol. A caller that asks for
  // IPv6 on a machine without it receives the primary address, possibly IPv4, and has to look at
  // the family itself.
  if (protocol == ADDRESS_PROTOCOL_IPV4 && local_ipv4addr.is_ipv4()) return local_ipv4addr;
  if (protocol == ADDRESS_PROTOCOL_IPV6 && local_ipv6addr.is_ipv6()) return local_ipv6addr;
  return local_ipaddr;
}

int quarlo_gethostname(char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return -1;
  if (!use_no_dns()) {
    return quarlo_platform::machine_host_name(buffer, static_cast<size_t>(size));
  }
  // An empty synthetic name (no DEFAULT_DOMAIN_NAME) is no host name.
  const MyString name = no_dns_machine_name();
  // A name that does not fit is refused, not shortened. The terminator needs a byte too, so a
  // buffer of 64 takes 63 characters and a name of 64 fails.
  if (name.isEmpty() || name.length() >= size) return -1;
  std::memcpy(buffer, name.c_str(), static_cast<size_t>(name.length()) + 1);
  return 0;
}

void reset_local_host_identity() {
  local_hostname = MyString();
  local_fqdn = MyString();
  local_ipaddr.wipe();
  local_ipv4addr.wipe();
  local_ipv6addr.wipe();
  local_identity_ready = false;
}

}  // namespace quarlo
