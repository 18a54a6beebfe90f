/*
 * Translates between host names and addresses, either through the resolver or, in NO_DNS mode, by
 * rewriting the address text as a name under DEFAULT_DOMAIN_NAME. Forward lookups go through
 * ipv6_getaddrinfo with the default hints, and some fall back on the legacy host entry when the
 * answer carries no suitable name. Reverse lookups build on one another: address_to_fqdn picks
 * from address_host_names, which takes the name from address_to_host_name and keeps only
 * candidates that resolve back to the address. No results are cached here, so each call may wait
 * on the name service.
 */
#include "quarlo_utils/addresses/ipv6_hostname.h"

#include <cctype>
#include <cstring>
#include <set>
#include <string>

#include "quarlo_platform/identity/name_resolution.h"
#include "quarlo_utils/addresses/ipv6_addrinfo.h"
#include "quarlo_utils/addresses/my_hostname.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"

namespace quarlo {

namespace {

// Letters, digits, '-' and single dots that something follows; a leading
// dot and the empty name pass.
bool valid_dns_name(const char* name) {
  for (const char* p = name; *p; ++p) {
    // isalnum is undefined for negative values, which a plain char above 127 can have.
    const unsigned char c = static_cast<unsigned char>(*p);
    if (std::isalnum(c) || c == '-') continue;
    // Looking at the following character rejects "a." and "a..b" while "a.b" passes. At the last
    // character p[1] is the terminating NUL, so the read stays inside the string.
    if (c == '.' && p[1] != '\0' && p[1] != '.') continue;
    return false;
  }
  return true;
}

bool default_domain(MyString& domain) { return config_string_into("DEFAULT_DOMAIN_NAME", domain); }

void log_lookup_failure(const char* name, int code) {
  dprintf(D_HOSTNAME, "ipv6_getaddrinfo() could not look up %s: %s (%d)\n", name,
          quarlo_platform::resolver_error_text(code), code);
}

// Accepts null because an entry's ai_canonname, passed in by qualify_host_name, may be missing.
bool has_dot(const char* text) { return text != nullptr && std::strchr(text, '.') != nullptr; }

// The official name of the legacy entry if it is dotted, else its first
// dotted alias; "" when none is.
std::string dotted_legacy_name(const quarlo_platform::LegacyHostEntry& entry) {
  if (has_dot(entry.official_name.c_str())) return entry.official_name;
  for (const std::string& alias : entry.aliases) {
    if (has_dot(alias.c_str())) return alias;
  }
  return "";
}

// name + "." + domain, without doubling a dot at either side.
MyString with_domain(const MyString& name, const MyString& domain) {
  MyString out = name;
  // The length test comes first so that an empty name is not indexed at -1. "node" and
  // "example.org" give "node.example.org", and ".example.org" gives the same.
  const bool name_ends_dot = name.length() > 0 && name[name.length() - 1] == '.';
  if (!name_ends_dot && domain[0] != '.') out += '.';
  out += domain;
  return out;
}

}  // namespace

std::vector<quarlo_sockaddr> resolve_hostname_raw(const MyString& name) {
  std::vector<quarlo_sockaddr> found;
  if (!valid_dns_name(name.c_str())) {
    dprintf(D_HOSTNAME,
            "resolve_hostname_raw(): argument '%s' is not a valid DNS name, returning no "
            "addresses.\n",
            name.c_str());
    return found;
  }
  addrinfo_cursor cursor;
  const int code = ipv6_getaddrinfo(name.c_str(), nullptr, cursor, default_lookup_hints());
  if (code != 0) {
    log_lookup_failure(name.c_str(), code);
    return found;
  }
  // The set only detects repeats; the vector keeps the resolver's order, and with it the protocol
  // preference. insert().second is true just for the first sighting of an address.
  std::set<quarlo_sockaddr> seen;
  while (const addrinfo* entry = cursor.next()) {
    if (entry->ai_addr == nullptr) continue;
    const quarlo_sockaddr address(entry->ai_addr);
    if (seen.insert(address).second) found.push_back(address);
  }
  return found;
}

std::vector<quarlo_sockaddr> lookup_host_addresses(const MyString& name) {
  if (!use_no_dns()) return resolve_hostname_raw(name);
  const quarlo_sockaddr address = no_dns_name_to_address(name);
  // null_sockaddr is the sign of a failed conversion and must not be handed on as an address.
  if (address == null_sockaddr) return {};
  return {address};
}

std::vector<quarlo_sockaddr> lookup_host_addresses(const char* name) {
  return lookup_host_addresses(MyString(name));
}

MyString no_dns_address_to_name(const quarlo_sockaddr& address) {
  MyString domain;
  // A synthetic name cannot be formed without the domain, so this fails before the address is
  // looked at.
  if (!default_domain(domain)) {
    dprintf(D_ALWAYS,
            "NO_DNS: DEFAULT_DOMAIN_NAME must be defined in your top-level config file\n");
    return MyString();
  }
  std::string text = address.ip_text(false).toStdString();
  for (char& c : text) {
    if (c == '.' || c == ':') c = '-';
  }
  text += ".";
  text += domain.c_str();
  // An address that begins with "::" would give a name with a leading dash. "::1" becomes
  // "--1.example.org" and then "0--1.example.org", which converts back to "0::1", the same
  // address.
  if (text[0] == '-') text = "0" + text;
  return MyString(text);
}

quarlo_sockaddr no_dns_name_to_address(const MyString& name) {
  std::string text = name.c_str();
  MyString domain;
  // The domain is cut off before the dashes are counted, since it may contain dashes itself. If
  // none is configured, the whole text is taken as the address part.
  if (default_domain(domain)) {
    const size_t at = text.find(std::string(".") + domain.c_str());
    if (at != std::string::npos) text.erase(at);
  }
  size_t dashes = 0;
  for (char c : text) dashes += (c == '-');
  // A double dash can only stand for "::", and seven dashes are the separators of eight
  // written-out IPv6 groups. "10-0-0-5" has three single dashes, so it is read as IPv4.
  const bool ipv6 = text.find("--") != std::string::npos || dashes == 7;
  for (char& c : text) {
    if (c == '-') c = ipv6 ? ':' : '.';
  }
  quarlo_sockaddr address;
  if (!address.from_ip_string(text.c_str())) return null_sockaddr;
  return address;
}

bool host_fqdn_and_address(const MyString& name, MyString& fqdn, quarlo_sockaddr& address) {
  // candidate holds the qualified name as far as it is known: the name itself if dotted, otherwise
  // empty until the NO_DNS branch adds the domain.
  MyString candidate = has_dot(name.c_str()) ? name : MyString();
  if (use_no_dns()) {
    const quarlo_sockaddr synthetic = no_dns_name_to_address(name);
    // A name that is not a synthetic address falls through to the resolver, even in NO_DNS mode.
    if (synthetic != null_sockaddr) {
      MyString domain;
      if (candidate.isEmpty() && default_domain(domain)) {
        candidate = name;
        if (name.length() == 0 || name[name.length() - 1] != '.') candidate += '.';
        candidate += domain;
      }
      // The address was understood but there is no dotted name and no domain to add, so the call
      // fails before either output is written.
      if (candidate.isEmpty()) return false;
      fqdn = candidate;
      address = synthetic;
      return true;
    }
  }
  addrinfo_cursor cursor;
  const int code = ipv6_getaddrinfo(name.c_str(), nullptr, cursor, default_lookup_hints());
  if (code != 0) {
    log_lookup_failure(name.c_str(), code);
    return false;
  }
  const addrinfo* first = cursor.next();
  if (first != nullptr && first->ai_canonname != nullptr && first->ai_addr != nullptr) {
    fqdn = first->ai_canonname;
    address = quarlo_sockaddr(first->ai_addr);
    return true;
  }
  // Reached when the lookup succeeded but its first entry lacks a canonical name or an address; a
  // failed lookup has already returned.
  quarlo_platform::LegacyHostEntry entry;
  if (!quarlo_platform::legacy_host_lookup(name.c_str(), entry)) return false;
  const std::string dotted = dotted_legacy_name(entry);
  if (dotted.empty() || entry.addresses.empty()) return false;
  const std::string& bytes = entry.addresses.front();
  // The legacy entry holds addresses as raw bytes, so family and length must agree before they are
  // read. memcpy avoids any assumption about alignment, and the bytes go on in the order they
  // came, with port 0.
  if (entry.family == AF_INET && bytes.size() == sizeof(in_addr)) {
    uint32_t word;
    std::memcpy(&word, bytes.data(), sizeof word);
    address = quarlo_sockaddr(word, 0);
  } else if (entry.family == AF_INET6 && bytes.size() == sizeof(in6_addr)) {
    in6_addr v6;
    std::memcpy(&v6, bytes.data(), sizeof v6);
    address = quarlo_sockaddr(v6, 0);
  } else {
    return false;
  }
  // Set only after the address has been accepted, so the outputs change together or not at all.
  fqdn = dotted.c_str();
  return true;
}

MyString qualify_host_name(const MyString& name) {
  // A dotted name counts as qualified already and costs no lookup.
  if (has_dot(name.c_str())) return name;
  if (!use_no_dns()) {
    addrinfo_cursor cursor;
    const int code = ipv6_getaddrinfo(name.c_str(), nullptr, cursor, default_lookup_hints());
    if (code != 0) {
      log_lookup_failure(name.c_str(), code);
      // A failed lookup ends here with the empty text. DEFAULT_DOMAIN_NAME is appended only in
      // NO_DNS mode or when the name resolved without yielding a dotted form.
      return MyString();
    }
    const addrinfo* first = cursor.next();
    if (first != nullptr && has_dot(first->ai_canonname)) return MyString(first->ai_canonname);
    quarlo_platform::LegacyHostEntry entry;
    if (quarlo_platform::legacy_host_lookup(name.c_str(), entry)) {
      const std::string dotted = dotted_legacy_name(entry);
      if (!dotted.empty()) return MyString(dotted);
    }
  }
  MyString domain;
  if (!default_domain(domain)) return MyString();
  return with_domain(name, domain);
}

MyString address_to_host_name(const quarlo_sockaddr& address) {
  if (use_no_dns()) return no_dns_address_to_name(address);
  quarlo_sockaddr target = address;
  // The wildcard address belongs to no host, so the local host's address of the same protocol is
  // looked up instead. The changes are made to a copy, and the caller's address stays as it was.
  if (target.is_unspecified()) target = local_host_address(target.protocol_kind());
  if (target.is_ipv6()) target.assign_scope_id(0);
  char host[1025];
  // NI_NAMEREQD makes an address without a name fail. Otherwise getnameinfo would return the
  // numeric text, which callers would take for a host name.
  if (sockaddr_getnameinfo(target, host, sizeof host, nullptr, 0, NI_NAMEREQD) != 0) {
    return MyString();
  }
  return MyString(host);
}

std::vector<MyString> address_host_names(const quarlo_sockaddr& address) {
  std::vector<MyString> names;
  const MyString name = address_to_host_name(address);
  if (name.isEmpty()) return names;
  // A synthetic name is made from the address itself, so no forward check or alias lookup follows.
  if (use_no_dns()) {
    names.push_back(name);
    return names;
  }
  // The reverse name comes first and the aliases follow in their own order. address_to_fqdn
  // depends on this when it takes the first suitable name.
  std::vector<MyString> candidates{name};
  quarlo_platform::LegacyHostEntry entry;
  if (quarlo_platform::legacy_host_lookup(name.c_str(), entry)) {
    for (const std::string& alias : entry.aliases) candidates.emplace_back(alias);
  }
  for (const MyString& candidate : candidates) {
    // A reverse answer does not show that the name leads back to the address, so each candidate is
    // resolved forward, the main name included. The result can be empty although the reverse
    // lookup succeeded.
    if (host_name_matches_address(candidate, address)) {
      names.push_back(candidate);
    } else {
      dprintf(D_ALWAYS, "WARNING: forward resolution of %s doesn't match %s!\n", candidate.c_str(),
              address.ip_text(false).c_str());
    }
  }
  return names;
}

MyString address_to_fqdn(const quarlo_sockaddr& address) {
  const std::vector<MyString> names = address_host_names(address);
  // This check also protects names.front() below, which must not be called on an empty vector.
  if (names.empty()) return MyString();
  for (const MyString& name : names) {
    if (has_dot(name.c_str())) return name;
  }
  MyString domain;
  if (!default_domain(domain)) return MyString();
  // No verified name is dotted, so the first one gets the domain: "node" becomes
  // "node.example.org", whether or not the setting begins with a dot.
  MyString out = names.front();
  if (domain[0] != '.') out += '.';
  out += domain;
  return out;
}

bool host_name_matches_address(MyString name, const quarlo_sockaddr& address) {
  const std::vector<quarlo_sockaddr> addresses = lookup_host_addresses(name);
  const MyString wanted = address.ip_text(false);
  // The address list is put together only when it will be logged; the comparison below does not
  // use it.
  if (dprintf_category_enabled(D_SECURITY | D_VERBOSE)) {
    MyString list;
    for (const quarlo_sockaddr& each : addresses) {
      list += "\n\t";
      list += each.ip_text(false);
    }
    dprintf(D_SECURITY | D_VERBOSE, "IPVERIFY: checking %s against %s addrs are:%s\n", name.c_str(),
            wanted.c_str(), list.c_str());
  }
  // Addresses are compared by their printed text, and one match is enough. A name with no
  // addresses matches nothing.
  for (const quarlo_sockaddr& each : addresses) {
    const MyString text = each.ip_text(false);
    if (text == wanted) {
      dprintf(D_SECURITY, "IPVERIFY: for %s matched %s to %s\n", name.c_str(), text.c_str(),
              wanted.c_str());
      return true;
    }
  }
  return false;
}

int sockaddr_getnameinfo(const quarlo_sockaddr& address, char* host, int host_length, char* service,
                         int service_length, int flags) {
  double seconds = 0;
  // Negative lengths become 0, because where socklen_t is unsigned a -1 would announce a huge
  // buffer.
  const int result = quarlo_platform::timed_getnameinfo(
      address.as_sockaddr(), address.native_length(), host,
      static_cast<socklen_t>(host_length < 0 ? 0 : host_length), service,
      static_cast<socklen_t>(service_length < 0 ? 0 : service_length), flags, &seconds);
  // The time is checked whether or not the call succeeded. Unlike the forward lookups, nothing is
  // added to the probes here.
  if (seconds > slow_getnameinfo_seconds) {
    dprintf(D_ALWAYS,
            "WARNING: Saw slow DNS query, which may impact entire system: getnameinfo(%s) took "
            "%f seconds.\n",
            address.ip_text(false).c_str(), seconds);
  }
  return result;
}

}  // namespace quarlo
