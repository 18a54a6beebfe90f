/*
 * Tests an address against the listed networks by parsing each entry anew on every call; it moves
 * the list's own cursor, so it must not be called while the same list is being walked.
 */
#include "quarlo_utils/addresses/net_string_list.h"

#include "quarlo_utils/addresses/quarlo_netaddr.h"
#include "quarlo_utils/addresses/quarlo_sockaddr.h"

namespace quarlo {

NetStringList::NetStringList(const char* text, const char* delimiters)
    : StringList(text, delimiters) {}

bool NetStringList::findAddressMatches(const char* address_text, StringList* out) {
  quarlo_sockaddr address;
  if (address_text == nullptr || !address.from_ip_string(address_text)) return false;
  rewind();
  while (const char* entry = next()) {
    quarlo_netaddr network;
    if (!network.parse_net_text(entry) || !network.contains(address)) continue;
    // Without out, the first match settles the answer; with it, the walk goes on to collect the
    // rest.
    if (out == nullptr) return true;
    out->append(entry);
  }
  return out != nullptr && !out->isEmpty();
}

}  // namespace quarlo
