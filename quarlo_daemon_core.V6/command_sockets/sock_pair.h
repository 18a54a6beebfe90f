// A command socket pair: one listening TCP socket and, when the daemon
// wants one, a UDP socket of the same protocol on the same port. The pair
// shares its sockets by counted pointers; the last release closes them.
#pragma once

#include <memory>

namespace quarlo {

class ReliSock;
class SafeSock;

class CommandSockPair {
 public:
  // Makes the socket when the pair has none; want must be true (asking for
  // false is a programming error and fatal).
  bool has_relisock(bool want);
  bool has_safesock(bool want);
  std::shared_ptr<ReliSock> tcpSocket() const { return tcp_; }
  std::shared_ptr<SafeSock> udpSocket() const { return udp_; }

 private:
  std::shared_ptr<ReliSock> tcp_;
  std::shared_ptr<SafeSock> udp_;
};

}  // namespace quarlo
