// Making command sockets: pairs per protocol, well-known and free ports.
#include "quarlo_daemon_core.V6/command_sockets/command_socket_pairs.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <string>

#include "quarlo_io/sockets/sock.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_io/udp/safe_sock.h"
#include "quarlo_platform/sockets/socket_calls.h"
#include "quarlo_utils/addresses/address_texts.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/strings/MyString.h"

namespace quarlo {

namespace {

// Each protocol gets a pair made of a TCP socket and, on request, a UDP socket.
// CreateCommandSocketPairs picks the protocols and has InitCommandSocket fill a pair for each,
// which either takes a well-known port or goes to BindAnyCommandPort for a free one. With a free
// port, the number that IPv4 got is then asked for on IPv6 as if it were well-known, and a miss
// starts the whole round again. Finished pairs reach the caller's list only at the end. Failures
// of single socket steps mostly go through socket_failure, where the fatal flag chooses between
// ending the process and answering false.
constexpr int kMaxPortPairings = 1000;
// Bounds the outer search for one port on both protocols; each of its rounds may itself use up to
// kMaxPortPairings binds to match TCP and UDP.
constexpr int kMaxSamePortTries = 1000;

MyString protocol_text(int protocol) {
  return address_protocol_to_text(static_cast<address_protocol>(protocol));
}

// The failure of a command socket: the end of the process when fatal, else
// a D_FAILURE line and false.
bool socket_failure(bool fatal, const char* format, ...) __attribute__((format(printf, 2, 3)));
bool socket_failure(bool fatal, const char* format, ...) {
  MyString text;
  va_list args;
  va_start(args, format);
  text.vassignFormatted(format, args);
  va_end(args);
  // The finished text goes in as an argument and not as the format, so a percent sign in it, say
  // from a host message, is not read as a conversion.
  if (fatal) EXCEPT("%s", text.c_str());
  dprintf(D_ALWAYS | D_FAILURE, "%s\n", text.c_str());
  return false;
}

// The host's reason after a failed bind or listen, as " (Address already in
// use)": the question the fixed text asks is seldom the answer; "" when
// the host gave none.
std::string host_reason(int error) {
  return error ? std::string(" (") + std::strerror(error) + ")" : std::string();
}

bool set_exclusive_address(Sock& sock) {
  const int on = 1;
  return sock.set_socket_option(SOL_SOCKET, SO_EXCLUSIVEADDRUSE, &on, sizeof(on));
}

const char* udp_word(bool want_udp) { return want_udp ? "" : "no UDP"; }

}  // namespace

bool CommandSockPair::has_relisock(bool want) {
  if (!want) {
    EXCEPT(
        "Internal error: DaemonCore::SockPair::has_relisock must never be called with false "
        "as an argument.");
  }
  // This makes only the object. Its host socket comes later, from assign_sock, a bind or a
  // restored text, and a second call keeps the socket already there.
  if (!tcp_) tcp_ = std::make_shared<ReliSock>();
  return true;
}

bool CommandSockPair::has_safesock(bool want) {
  if (!want) {
    EXCEPT(
        "Internal error: DaemonCore::SockPair::has_safesock must never be called with false "
        "as an argument.");
  }
  if (!udp_) udp_ = std::make_shared<SafeSock>();
  return true;
}

bool assign_sock(int protocol, Sock* sock, bool fatal) {
  ASSERT(sock);
  if (sock->assign_new_socket(protocol)) return true;
  const char* kind = sock->type() == Stream::safe_sock   ? "UDP"
                     : sock->type() == Stream::reli_sock ? "TCP"
                                                         : "unknown";
  const MyString name = protocol_text(protocol);
  return socket_failure(fatal,
                        "Failed to create a %s/%s socket.  Does this computer have %s support?",
                        kind, name.c_str(), name.c_str());
}

// Port 0 lets the host choose the TCP port, and UDP must then get the same number. If TCP gets
// 40001 and UDP 40001 is taken, the TCP socket is closed and the next round starts with a new
// choice. The sockets are only bound here; the caller still has to make tcp listen.
int BindAnyCommandPort(ReliSock* tcp, SafeSock* udp, int protocol) {
  for (int i = 0; i < kMaxPortPairings; ++i) {
    if (!tcp->bind(protocol, false, 0, false)) {
      dprintf(D_ALWAYS, "Failed to bind to command ReliSock\n");
      dprintf(D_ALWAYS, "(Your system network settings might be invalid.)\n");
      return 0;
    }
    // Without a UDP socket the first TCP bind is enough.
    if (!udp || udp->bind(protocol, false, tcp->local_port(), false)) return 1;
    tcp->close_socket();
  }
  dprintf(D_ALWAYS, "Error: BindAnyCommandPort failed!\n");
  return 0;
}

int BindAnyLocalCommandPort(ReliSock* tcp, SafeSock* udp) {
  // Only the enabling setting counts here, whereas CreateCommandSocketPairs also wants an address
  // defined. A failed IPv4 bind is not followed by a try on IPv6.
  if (!config_is_false("ENABLE_IPV4")) return BindAnyCommandPort(tcp, udp, ADDRESS_PROTOCOL_IPV4);
  if (config_is_false("ENABLE_IPV6")) {
    dprintf(D_ALWAYS, "Error: No protocols are enabled, unable to BindAnyLocalCommandPort!\n");
    return 0;
  }
  return BindAnyCommandPort(tcp, udp, ADDRESS_PROTOCOL_IPV6);
}

// The two ports are judged separately. With 1/1 BindAnyCommandPort binds both sockets to one free
// number; with 9618/9618 each is bound by its own branch; with 1/9618 TCP gets a free port and UDP
// is bound to 9618 afterwards.
bool InitCommandSocket(int protocol, int tcp_port, int udp_port, CommandSockPair& pair,
                       bool want_udp, bool fatal) {
  ASSERT(tcp_port != 0);
  const bool dynamic_tcp = tcp_port == 1 || tcp_port == -1;
  // A TCP port of 9618 with a UDP port of 1 is turned down here, before the pair gets any socket.
  if (tcp_port > 1 && want_udp && udp_port <= 1) {
    dprintf(D_ALWAYS | D_FAILURE,
            "If TCP port is well-known, then UDP port must also be well-known.\n");
    return false;
  }
  const MyString name = protocol_text(protocol);
  pair.has_relisock(true);
  ReliSock* tcp = pair.tcpSocket().get();
  SafeSock* udp = nullptr;
  if (want_udp) {
    pair.has_safesock(true);
    udp = pair.udpSocket().get();
  }
  // Set only when UDP has to follow the TCP port; this pointer later tells whether UDP is already
  // bound.
  SafeSock* dynamic_udp = udp && udp_port <= 1 ? udp : nullptr;

  if (!dynamic_tcp) {
    if (!assign_sock(protocol, tcp, fatal)) {
      dprintf(D_ALWAYS | D_FAILURE, "Failed to assign_sock() on command ReliSock.\n");
      return false;
    }
    // The option governs how the address is claimed, so it has to be set after the socket exists
    // and before the port is taken.
    if (!set_exclusive_address(*tcp)) {
      return socket_failure(fatal, "Failed to setsockopt(SO_REUSEADDR) on TCP command port.");
    }
    // A refusal costs only a warning, as the socket can serve commands without the option.
    if (quarlo_platform::socket_set_no_delay(tcp->get_file_desc()) != 0) {
      dprintf(D_ALWAYS, "Warning: setsockopt(TCP_NODELAY) failed.\n");
    }
    // Cleared so that a failure which sets no errno gives an empty reason instead of one left by
    // an earlier call.
    errno = 0;
    if (!tcp->listen(protocol, tcp_port)) {
      return socket_failure(fatal,
                            "Failed to listen(%d) on TCP/%s command socket. Does this computer "
                            "have %s support?%s",
                            tcp_port, name.c_str(), name.c_str(), host_reason(errno).c_str());
    }
  } else {
    if (!BindAnyCommandPort(tcp, dynamic_udp, protocol)) {
      return socket_failure(
          fatal, "BindAnyCommandPort() failed. Does this computer have %s support?", name.c_str());
    }
    // BindAnyCommandPort has only bound the socket, while the other branch takes the port and
    // listens in one call.
    if (!tcp->listen()) return socket_failure(fatal, "Failed to listen() on command ReliSock.");
  }

  // Reached for a UDP port of its own; a dynamic UDP socket was bound together with TCP above.
  if (udp && udp != dynamic_udp) {
    if (!assign_sock(protocol, udp, fatal)) {
      dprintf(D_ALWAYS | D_FAILURE, "Failed to assign_sock() on command SafeSock.\n");
      return false;
    }
    if (!set_exclusive_address(*udp)) {
      return socket_failure(fatal, "Failed to setsockopt(SO_REUSEADDR) on UDP command port.");
    }
    errno = 0;
    if (!udp->bind(protocol, false, udp_port, false)) {
      return socket_failure(fatal, "Failed to bind to UDP command port %d.%s", udp_port,
                            host_reason(errno).c_str());
    }
  }

  dprintf(D_NETWORK, "InitCommandSocket(%s, %d, %s, %s) created %s.\n", name.c_str(), tcp_port,
          want_udp ? "want UDP" : "no UDP", fatal ? "fatal errors" : "non-fatal errors",
          local_sinful_of_socket(tcp->get_file_desc()));
  return true;
}

bool CreateCommandSocketPairs(int tcp_port, int udp_port, std::vector<CommandSockPair>& pairs,
                              bool want_udp, bool fatal) {
  ASSERT(tcp_port != 0);
  // A well-known TCP port must be shared by UDP when UDP is wanted: 9618/9618 passes, 9618/9620
  // does not.
  ASSERT((tcp_port <= 1) || (want_udp == false) || (tcp_port == udp_port));
  const bool want_v4 = !config_is_false("ENABLE_IPV4") && config_is_defined("IPV4_ADDRESS");
  const bool want_v6 = !config_is_false("ENABLE_IPV6") && config_is_defined("IPV6_ADDRESS");
  if (!want_v4 && !want_v6) {
    EXCEPT(
        "Unwilling or unable to try IPv4 or IPv6.  Check the settings ENABLE_IPV4, "
        "ENABLE_IPV6, and NETWORK_INTERFACE.\n");
  }

  int tries = 1;
  // Pairs are gathered here first, so a failure on the second protocol leaves the caller's list
  // untouched.
  std::vector<CommandSockPair> made;
  for (;;) {
    if (want_v4) {
      CommandSockPair pair;
      if (!InitCommandSocket(ADDRESS_PROTOCOL_IPV4, tcp_port, udp_port, pair, want_udp, fatal)) {
        dprintf(D_ALWAYS | D_FAILURE,
                "Warning: Failed to create IPv4 command socket for ports %d/%d%s.\n", tcp_port,
                udp_port, udp_word(want_udp));
        return false;
      }
      made.push_back(pair);
    }

    int v6_tcp = tcp_port;
    int v6_udp = udp_port;
    // For a free port, IPv6 is asked for the numbers IPv4 has just received: 1/1 becomes
    // 40123/40123 if the host chose 40123. Two well-known ports are already the same for both
    // protocols.
    if (want_v4 && want_v6 && !(tcp_port > 1 && udp_port > 1)) {
      v6_tcp = made.front().tcpSocket()->local_port();
      if (want_udp) v6_udp = made.front().udpSocket()->local_port();
    }
    if (!want_v6) break;

    CommandSockPair pair;
    // Passed as not fatal even at start-up, because a taken port may only mean another round; the
    // caller's flag is applied below.
    if (InitCommandSocket(ADDRESS_PROTOCOL_IPV6, v6_tcp, v6_udp, pair, want_udp, false)) {
      made.push_back(pair);
      break;
    }
    // Another round helps only if IPv4 can come up with a different number. That is ruled out for
    // a well-known port, and when IPv4 is not wanted, since v6_tcp is then still 1 or -1.
    if (tcp_port > 1 || v6_tcp <= 1) {
      MyString text;
      text.assignFormatted("Warning: Failed to create IPv6 command socket for ports %d/%d%s",
                           tcp_port, udp_port, udp_word(want_udp));
      return socket_failure(fatal, "%s", text.c_str());
    }
    if (tries == 1) {
      dprintf(D_FULLDEBUG,
              "Created IPv4 command socket on dynamically chosen port %d. Unable to acquire "
              "matching IPv6 port. Trying again up to %d times.\n",
              v6_tcp, kMaxSamePortTries);
    }
    // Drops the last hold on the IPv4 pair, which closes its sockets before the next round asks
    // for a new port.
    made.clear();
    // The count starts at 1, so the limit is met after the thousandth failed round.
    if (++tries > kMaxSamePortTries) {
      dprintf(D_ALWAYS | D_FAILURE,
              "Failed to bind to the same port on IPv4 and IPv6 after %d tries.\n",
              kMaxSamePortTries);
      return false;
    }
  }

  if (tries > 1) {
    dprintf(D_FULLDEBUG,
            "Successfully created IPv4 and IPv6 command sockets on the same port after %d "
            "tries\n",
            tries);
  }
  pairs.insert(pairs.end(), made.begin(), made.end());
  return true;
}

}  // namespace quarlo
