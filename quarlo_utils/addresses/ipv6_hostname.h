// Host names and addresses: all addresses of a name, the fully qualified
// form of a name, the names of an address (with a forward check of each
// alias), and the NO_DNS mode, in which names are synthetic texts made from
// the address and DEFAULT_DOMAIN_NAME.
//
// Name-service trouble is never fatal: it gives no addresses, the empty
// text or false, after a line under D_HOSTNAME.
#pragma once

#include <vector>

#include "quarlo_utils/addresses/address_settings.h"
#include "quarlo_utils/addresses/quarlo_sockaddr.h"
#include "quarlo_utils/strings/MyString.h"

namespace quarlo {

// The unique addresses of the name, in answer order; none for a name that
// is not a valid DNS name (no lookup is made) or on any failure.
std::vector<quarlo_sockaddr> resolve_hostname_raw(const MyString& name);
// In NO_DNS mode the one synthetic address (or none), else
// resolve_hostname_raw.
std::vector<quarlo_sockaddr> lookup_host_addresses(const MyString& name);
std::vector<quarlo_sockaddr> lookup_host_addresses(const char* name);

// "10-0-0-5.example.org" and back; "" / null_sockaddr when none.
quarlo_sockaddr no_dns_name_to_address(const MyString& name);
MyString no_dns_address_to_name(const quarlo_sockaddr& address);

// The name's fully qualified form and first address; false (outputs
// untouched) when none is found.
bool host_fqdn_and_address(const MyString& name, MyString& fqdn, quarlo_sockaddr& address);
// The fully qualified form of a name; "" when none can be formed.
MyString qualify_host_name(const MyString& name);

// Reverse lookups: the name of the address, the name and those aliases that
// resolve back to it, and the first dotted one (or the name plus
// DEFAULT_DOMAIN_NAME).
MyString address_to_host_name(const quarlo_sockaddr& address);
std::vector<MyString> address_host_names(const quarlo_sockaddr& address);
MyString address_to_fqdn(const quarlo_sockaddr& address);

// One of the name's addresses prints like the address.
bool host_name_matches_address(MyString name, const quarlo_sockaddr& address);

// getnameinfo on the address, with the slow-lookup warning.
int sockaddr_getnameinfo(const quarlo_sockaddr& address, char* host, int host_length, char* service,
                         int service_length, int flags);

}  // namespace quarlo
