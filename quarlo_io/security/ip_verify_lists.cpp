// The host and user lists of IpVerify: reading ALLOW and DENY entries into
// host patterns with their user patterns, matching a peer against them, and
// their printed forms.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "quarlo_io/security/ip_verify.h"
#include "quarlo_utils/addresses/ipv6_hostname.h"
#include "quarlo_utils/addresses/net_string_list.h"
#include "quarlo_utils/addresses/quarlo_netaddr.h"
#include "quarlo_utils/addresses/quarlo_sockaddr.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/strings/string_list.h"

namespace quarlo {

namespace {

// The parsed network is thrown away; only whether the text is an address or network matters here.
bool parses_as_network(const char* text) {
  quarlo_netaddr network;
  return network.parse_net_text(text);
}

// Splits one entry into its user part and host part. ("*" is written as a
// character fill: GCC 12 falsely reports assignments of the literal as
// overlapping copies in optimised builds.)
void split_entry(const std::string& entry, std::string& user, std::string& host) {
  const size_t slash = entry.find('/');
  if (slash == std::string::npos) {
    if (entry.find('@') != std::string::npos) {
      user = entry;
      host.assign(1, '*');
    } else {
      user.assign(1, '*');
      host = entry;
    }
    return;
  }
  const bool one_slash = entry.find('/', slash + 1) == std::string::npos;
  // When there is no "@", find returns npos, the largest value, so the comparison is false as
  // intended.
  const bool at_before_slash = entry.find('@') < slash;
  if (one_slash && !at_before_slash && entry[0] != '*') {
    if (parses_as_network(entry.c_str())) {
      user.assign(1, '*');
      host = entry;
      return;
    }
    dprintf(D_SECURITY, "IPVERIFY: warning, strange entry %s\n", entry.c_str());
  }
  user = entry.substr(0, slash);
  host = entry.substr(slash + 1);
}

// The host text, and for a plain host name each address it resolves to now.
std::vector<std::string> expand_host(const std::string& host) {
  std::vector<std::string> patterns{host};
  // Wildcards, networks and plain addresses are matched as written, so there is nothing to
  // resolve.
  if (host.find_first_of("*/") != std::string::npos || parses_as_network(host.c_str())) {
    return patterns;
  }
  if (host.find_first_of("<>?:") != std::string::npos) {
    dprintf(D_ALWAYS,
            "WARNING: Not attempting to resolve '%s' from the security list: it looks like a "
            "Sinful string.  A Sinful string specifies how to contact a daemon, but not which "
            "address it uses when contacting others.  Use the bare hostname of the trusted "
            "machine, or an IP address (if known and unique).\n",
            host.c_str());
    // The text is still returned as a pattern; only the resolving is skipped.
    return patterns;
  }
  // The name stays first in the result and its addresses follow, so a peer can match by address
  // without its host name being looked up. If the name does not resolve, the name alone remains.
  for (const quarlo_sockaddr& address : lookup_host_addresses(host.c_str())) {
    const MyString text = address.ip_text(false);
    if (!text.isEmpty()) patterns.push_back(text.c_str());
  }
  return patterns;
}

}  // namespace

// Keeps hosts and users in step: each pattern added to hosts is also a key in users, which
// lookupUser asserts. Calling it again with the same pair adds to the existing lists.
void IpVerify::fillHostList(const char* text, NetStringList*& hosts, UserTable*& users) {
  if (hosts == nullptr) hosts = new NetStringList();
  if (users == nullptr) users = new UserTable(hash_mystring);
  StringList entries(text, " ,");
  entries.rewind();
  while (const char* entry = entries.next()) {
    if (entry[0] == '\0') continue;
    std::string user, host;
    split_entry(entry, user, host);
    for (const std::string& pattern : expand_host(host)) {
      StringList* user_list = nullptr;
      if (users->findValue(MyString(pattern), user_list) == 0) {
        user_list->append(user.c_str());
      } else {
        users->insert(MyString(pattern), new StringList(user.c_str(), " ,"));
        hosts->append(pattern.c_str());
      }
    }
  }
}

bool IpVerify::lookupUser(NetStringList* hosts, UserTable* users, const char* ip,
                          const char* hostname, const char* user, bool allow_list) {
  // Lists are null when the level's behaviour or settings gave no reason to fill them; that counts
  // as no match.
  if (hosts == nullptr || users == nullptr) return false;
  StringList matches;
  if (ip != nullptr) {
    hosts->findAddressMatches(ip, &matches);
  } else {
    hosts->findWildcardMatchesNoCase(hostname, &matches);
  }
  matches.rewind();
  // The matches are the patterns as configured, not the peer's own address or name, so each can be
  // looked up as a key in users. A host match alone decides nothing: if its users do not fit, the
  // next pattern is tried.
  while (const char* pattern = matches.next()) {
    StringList* user_list = nullptr;
    const bool has_users = users->findValue(MyString(pattern), user_list) == 0;
    ASSERT(has_users);
    if (user_list->hasWildcardMatchNoCase(user)) {
      dprintf(D_SECURITY, "IPVERIFY: matched user %s from %s to %s list\n", user, pattern,
              allow_list ? "allow" : "deny");
      return true;
    }
  }
  return false;
}

// With mask 72, bit 3 gives the name of level 1 and bit 6 gives "DENY_" and the name of level 2,
// joined by a comma.
MyString IpVerify::maskText(uint64_t mask) {
  MyString text;
  for (int level = 0; level < PERMISSION_LEVEL_END; ++level) {
    if (mask & allowBit(level)) text.appendListItem(permission_level_name(level), ",");
    if (mask & denyBit(level)) {
      const std::string denied = std::string("DENY_") + permission_level_name(level);
      text.appendListItem(denied.c_str(), ",");
    }
  }
  return text;
}

MyString IpVerify::entryText(const char* user, const AuthorizationAddressKey& key, uint64_t mask) {
  in6_addr bytes;
  std::memcpy(&bytes, key.bytes, sizeof bytes);
  // The key has no port, so 0 is filled in; only the address is printed.
  const quarlo_sockaddr address(bytes, 0);
  MyString text;
  text.assignFormatted("%s/%s: %s", user ? user : "(null)", address.ip_text(false).c_str(),
                       maskText(mask).c_str());
  return text;
}

MyString IpVerify::listText(NetStringList* hosts, UserTable* users) {
  MyString text;
  if (hosts == nullptr || users == nullptr) return text;
  hosts->rewind();
  while (const char* host = hosts->next()) {
    StringList* user_list = nullptr;
    if (users->findValue(MyString(host), user_list) != 0) continue;
    user_list->rewind();
    while (const char* user = user_list->next()) text.appendFormatted(" %s/%s", user, host);
  }
  return text;
}

void IpVerify::printAuthorizationTable(uint32_t log_flags) {
  // The cache hashes under the process's secret key, so its own order
  // differs from run to run: the lines go out by address, then user.
  struct Line {
    // The pointers lead into the cache tables, so the cache must not change until the lines are
    // logged.
    const AuthorizationAddressKey* key;
    const MyString* user;
    uint64_t mask;
  };
  std::vector<Line> lines;
  const AuthorizationAddressKey* key = nullptr;
  MaskTable** users = nullptr;
  resolved_->startIterations();
  while (resolved_->iterateRefs(key, users)) {
    const MyString* user = nullptr;
    uint64_t* mask = nullptr;
    (*users)->startIterations();
    while ((*users)->iterateRefs(user, mask)) {
      lines.push_back({key, user, *mask});
    }
  }
  std::sort(lines.begin(), lines.end(), [](const Line& a, const Line& b) {
    const int order = std::memcmp(a.key->bytes, b.key->bytes, sizeof a.key->bytes);
    if (order != 0) return order < 0;
    // c_str() is guarded against null here, as strcmp needs real strings; a null name sorts as an
    // empty one.
    const char* x = a.user->c_str();
    const char* y = b.user->c_str();
    return std::strcmp(x ? x : "", y ? y : "") < 0;
  });
  for (const Line& line : lines) {
    dprintf(log_flags, "%s\n", entryText(line.user->c_str(), *line.key, line.mask).c_str());
  }

  dprintf(log_flags, "Authorizations yet to be resolved:\n");
  for (int level = 0; level < PERMISSION_LEVEL_END; ++level) {
    PermissionEntry* entry = entries_[level];
    // Entries are null until the tables are first built. Levels open or closed to everyone have no
    // lists, so their texts are empty and no line is logged for them.
    if (entry == nullptr) continue;
    const MyString allow = listText(entry->allow_hosts, entry->allow_users);
    if (!allow.isEmpty()) {
      dprintf(log_flags, "allow %s: %s\n", permission_level_name(level), allow.c_str());
    }
    const MyString deny = listText(entry->deny_hosts, entry->deny_users);
    if (!deny.isEmpty()) {
      dprintf(log_flags, "deny %s: %s\n", permission_level_name(level), deny.c_str());
    }
  }
}

}  // namespace quarlo
