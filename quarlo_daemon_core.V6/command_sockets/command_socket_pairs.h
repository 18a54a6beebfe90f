// Making command sockets: a TCP and optionally a UDP socket per protocol,
// bound to a well-known port or to a free one, with IPv4 and IPv6 agreeing
// on one dynamic port.
//
// Ports: 0 is no port (a programming error here), 1 and -1 any free port
// (within IN_LOWPORT..IN_HIGHPORT when set), anything else a well-known
// port. With fatal true every failure ends the process with its message
// (start-up); with fatal false it is logged at D_FAILURE and the call
// answers false (sockets made for a child).
#pragma once

#include <vector>

#include "quarlo_daemon_core.V6/command_sockets/sock_pair.h"

namespace quarlo {

class ReliSock;
class SafeSock;
class Sock;

// Appends one pair per enabled protocol (IPv4 first) to pairs, only when
// every pair could be made.
bool CreateCommandSocketPairs(int tcp_port, int udp_port, std::vector<CommandSockPair>& pairs,
                              bool want_udp, bool fatal);
// Fills one pair for protocol (ADDRESS_PROTOCOL_IPV4 or _IPV6): bound, the
// TCP socket listening.
bool InitCommandSocket(int protocol, int tcp_port, int udp_port, CommandSockPair& pair,
                       bool want_udp, bool fatal);
// Binds tcp to a free port and udp (when given) to the same number; 1, or
// 0 after a failed TCP bind or 1000 failed pairings.
int BindAnyCommandPort(ReliSock* tcp, SafeSock* udp, int protocol);
// The same for the first enabled protocol, IPv4 before IPv6.
int BindAnyLocalCommandPort(ReliSock* tcp, SafeSock* udp);
// Creates the host socket of sock for protocol.
bool assign_sock(int protocol, Sock* sock, bool fatal);

}  // namespace quarlo
