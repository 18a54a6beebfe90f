// Who this process is on the network: its short and fully qualified host
// names and the address it advertises, with its best IPv4 and IPv6
// addresses beside it.
//
// The values are worked out once per configuration from NETWORK_HOSTNAME,
// NETWORK_INTERFACE, DEFAULT_DOMAIN_NAME, NO_DNS, ENABLE_IPV4 and
// ENABLE_IPV6, the machine's interfaces (through the system-information
// hook) and the name service, and are kept process-wide. The first use
// initialises them; the configuration load re-initialises them.
#pragma once

#include <string>

#include "quarlo_utils/addresses/quarlo_sockaddr.h"
#include "quarlo_utils/strings/MyString.h"

namespace quarlo {

class ErrorStack;

// Copies of the values, initialising the identity first when it is not
// ready.
MyString local_host_name();
MyString local_host_fqdn();
// The best IPv4 (resp. IPv6) address when one was found for that protocol,
// in every other case the primary address.
quarlo_sockaddr local_host_address(address_protocol protocol);

// Initialises when the identity is not ready.
void ensure_local_host_identity();
// Recomputes every value, logs the result and marks the identity ready (or
// not, so that the next use tries again).
void init_local_host_identity();
// Computes the values; false only when no host name can be had.
bool init_local_hostname_impl();

// Checks ENABLE_IPV4 and ENABLE_IPV6 against the addresses NETWORK_INTERFACE
// yields; false with the reason (codes 1 to 8) on the error stack.
bool init_network_interfaces(ErrorStack* errors);

// Chooses addresses for the pattern (one literal address, or names and
// addresses with '*' wildcards separated by blanks or commas) among the
// interfaces. setting_name only names the setting in messages. False when
// nothing usable matched.
bool network_interface_to_ip(const char* setting_name, const char* interface_pattern,
                             std::string& ipv4, std::string& ipv6, std::string& ipbest);

// The machine's host name into buffer: the platform's unless NO_DNS is on,
// then the synthetic name of this machine's address. 0, or non-zero on
// failure.
int quarlo_gethostname(char* buffer, int size);

// For tests: every value back to empty and the identity not ready.
void reset_local_host_identity();

}  // namespace quarlo
