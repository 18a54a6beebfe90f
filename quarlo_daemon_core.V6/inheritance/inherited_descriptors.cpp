/*
 * Compares the descriptor that opens a serialized socket text with what the entry's role calls
 * for. The head of the text gives a number and a socket state; role, state and the protocol
 * settings become a Wanted, and the platform's inspection of the number gives the facts to hold
 * against it. Only a mismatch reaches the wording helpers, which describe both sides for the
 * caller's message. Nothing is kept between calls.
 */
#include "quarlo_daemon_core.V6/inheritance/inherited_descriptors.h"

#include <climits>

#include "quarlo_io/sockets/serialized_fields.h"
#include "quarlo_io/sockets/sock.h"
#include "quarlo_platform/sockets/descriptor_facts.h"
#include "quarlo_utils/settings/param_lookup.h"

namespace quarlo {

namespace {

namespace fields = serialized_fields;
using quarlo_platform::DescriptorFacts;
using quarlo_platform::DescriptorKind;
using quarlo_platform::SocketFamily;
using quarlo_platform::SocketType;

// The descriptor number and the socket state that open every serialized
// socket text.
bool read_head(const std::string& text, unsigned long long& descriptor, long long& state) {
  // The three reads share one cursor, so their order is the order of the fields in the text. The
  // first failure stops the rest and may leave the outputs partly set; the caller drops them then.
  const char* at = text.c_str();
  return fields::read_unsigned(at, descriptor) && fields::skip_star(at) &&
         fields::read_number(at, state);
}

// With both families false no descriptor matches, whatever its type.
struct Wanted {
  bool ipv4 = true;
  bool ipv6 = true;
  bool stream = true;
  bool listening = false;  // streams only
};

// Empty when both families are off; expected_text then names the settings instead of a family.
std::string families_text(const Wanted& wanted) {
  if (wanted.ipv4 && wanted.ipv6) return "IPv4 or IPv6";
  if (wanted.ipv4) return "IPv4";
  if (wanted.ipv6) return "IPv6";
  return "";
}

// IPv4 alone with stream false gives "an IPv4 UDP socket"; both families with a listening stream
// give "a listening IPv4 or IPv6 TCP socket".
std::string expected_text(const Wanted& wanted) {
  const std::string families = families_text(wanted);
  const std::string kind = wanted.stream ? "TCP socket" : "UDP socket";
  const std::string what =
      families.empty()
          ? kind + " of an enabled protocol (ENABLE_IPV4 and ENABLE_IPV6 are both false)"
          : families + " " + kind;
  if (wanted.stream && wanted.listening) return "a listening " + what;
  return (families.empty() ? "a " : "an ") + what + (wanted.stream ? ", not listening" : "");
}

// Kinds other than a socket return at once, so family, type and listening are read for sockets
// alone. TCP and UDP are said of the IP families only: a Unix-domain stream socket that does not
// listen becomes "a Unix-domain stream socket, not listening".
std::string found_text(const DescriptorFacts& facts) {
  switch (facts.kind) {
    case DescriptorKind::not_open: return "a closed descriptor";
    case DescriptorKind::regular_file: return "a regular file";
    case DescriptorKind::directory: return "a directory";
    case DescriptorKind::pipe: return "a pipe";
    case DescriptorKind::character_device: return "a character device";
    case DescriptorKind::block_device: return "a block device";
    case DescriptorKind::other: return "a descriptor of another kind";
    case DescriptorKind::socket: break;
  }
  const bool inet = facts.family == SocketFamily::ipv4 || facts.family == SocketFamily::ipv6;
  std::string family;
  switch (facts.family) {
    case SocketFamily::ipv4: family = "IPv4"; break;
    case SocketFamily::ipv6: family = "IPv6"; break;
    case SocketFamily::local: family = "Unix-domain"; break;
    case SocketFamily::other: family = "other-family"; break;
  }
  std::string type;
  switch (facts.type) {
    case SocketType::stream: type = inet ? "TCP" : "stream"; break;
    case SocketType::datagram: type = inet ? "UDP" : "datagram"; break;
    case SocketType::other: type = "other-type"; break;
  }
  const std::string socket = family + " " + type + " socket";
  if (facts.listening) return "a listening " + socket;
  // "an IPv4", "an other-family", "a Unix-domain"
  const std::string article = facts.family == SocketFamily::local ? "a " : "an ";
  return article + socket + (facts.type == SocketType::stream ? ", not listening" : "");
}

bool matches(const DescriptorFacts& facts, const Wanted& wanted) {
  // A close-on-exec descriptor cannot have come through the exec, so it is refused even if its
  // family and type fit.
  if (facts.kind != DescriptorKind::socket || facts.close_on_exec) return false;
  if (!(facts.family == SocketFamily::ipv4 && wanted.ipv4) &&
      !(facts.family == SocketFamily::ipv6 && wanted.ipv6)) {
    return false;
  }
  if (facts.type != (wanted.stream ? SocketType::stream : SocketType::datagram)) return false;
  // Listening means nothing for a datagram socket and is compared for streams only.
  return !wanted.stream || facts.listening == wanted.listening;
}

}  // namespace

std::optional<InheritedDescriptorMismatch> check_inherited_descriptor(const std::string& text,
                                                                      InheritedSocketRole role) {
  unsigned long long descriptor = 0;
  long long state = 0;
  if (!read_head(text, descriptor, state)) return std::nullopt;

  Wanted wanted;
  // The unwanted UDP socket keeps both families allowed from Wanted's defaults, so a disabled
  // protocol does not make it a mismatch.
  if (role != InheritedSocketRole::unwanted_command_udp) {
    wanted.ipv4 = !config_is_false("ENABLE_IPV4");
    wanted.ipv6 = !config_is_false("ENABLE_IPV6");
  }
  wanted.stream =
      role == InheritedSocketRole::general_tcp || role == InheritedSocketRole::command_tcp;
  // A command TCP socket has to listen whatever state its text gives; a general one is held to its
  // own text, so a state other than sock_listening demands a socket that does not listen.
  wanted.listening = role == InheritedSocketRole::command_tcp ||
                     (role == InheritedSocketRole::general_tcp && state == Sock::sock_listening);

  // A number no descriptor can have is inspected as one that is not open.
  const DescriptorFacts facts = quarlo_platform::inspect_descriptor(
      descriptor > static_cast<unsigned long long>(INT_MAX) ? -1
                                                            : static_cast<long long>(descriptor));
  if (matches(facts, wanted)) return std::nullopt;
  InheritedDescriptorMismatch mismatch;
  mismatch.descriptor = descriptor;
  mismatch.expected = expected_text(wanted);
  // Exec closes what is close-on-exec: this number was reused by the daemon
  // itself after the exec, so whatever the parent meant by it is gone.
  mismatch.found =
      facts.kind != DescriptorKind::not_open && facts.close_on_exec
          ? "one of this daemon's own descriptors (close-on-exec), not an inherited one"
          : found_text(facts);
  return mismatch;
}

}  // namespace quarlo
