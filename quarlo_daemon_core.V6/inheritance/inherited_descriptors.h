// The check of a descriptor named by an entry of the public inheritance
// text against what the entry says it is, before the socket is made from
// it. A parent that made a mistake (or a text that lies) may name a closed
// descriptor, a file, a pipe, a socket of another family or type, or one of
// this daemon's own descriptors; taken as a socket, such a descriptor would
// fail later with texts that never name the inheritance, or, for an IPv6
// listener in a daemon with IPv6 off, leave IPv4 clients with no one to
// reach. The descriptor itself is never changed here.
#pragma once

#include <optional>
#include <string>

namespace quarlo {

// What an entry says a descriptor is.
enum class InheritedSocketRole {
  general_tcp,  // listening or not, as the text's socket state says
  general_udp,
  command_tcp,  // always listening
  command_udp,
  unwanted_command_udp,  // closed at once: its family does not matter
};

struct InheritedDescriptorMismatch {
  unsigned long long descriptor = 0;  // as the text names it
  std::string expected;               // "a listening IPv4 or IPv6 TCP socket"
  std::string found;                  // "a regular file", "a closed descriptor", ...
};

// Nothing when the descriptor at the head of the serialized socket text is
// what the role says, and also when the head does not parse (restoring the
// socket reports that text as it always has); otherwise what was expected
// and what was found. The enabled protocols are ENABLE_IPV4 and
// ENABLE_IPV6 (each on unless set false).
std::optional<InheritedDescriptorMismatch> check_inherited_descriptor(const std::string& text,
                                                                      InheritedSocketRole role);

}  // namespace quarlo
