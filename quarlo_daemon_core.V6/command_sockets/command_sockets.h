// CommandSockets: the daemon's command sockets and what decides them.
//
// It holds the command socket pairs (made for the requested port, or
// inherited from the parent daemon), the super-user pair when
// <SUBSYS>_SUPER_ADDRESS_FILE asks for one, the shared-port endpoint when
// the daemon sits behind the shared port (with the name it is made with),
// whether UDP command sockets are wanted, and the lists of remotely
// settable configuration names by permission level. The daemon core makes
// one, forwards its named members here and calls configure() at each
// reconfiguration; the inheritance hands it what the parent passed down.
// Only the thread holding daemonCoreLock touches it.
#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "quarlo_daemon_core.V6/command_sockets/sock_pair.h"
#include "quarlo_daemon_core.V6/commands/command_dispatch_host.h"

namespace quarlo {

class CommandSocketsHost;
class PidEntry;
class ReliSock;
class SafeSock;
class SharedPortEndpoint;
class SocketTable;
class Stream;
class StringList;

class CommandSockets {
 public:
  // Reads WANT_UDP_COMMAND_SOCKET.
  CommandSockets(CommandSocketsHost& host, SocketTable& sockets);
  ~CommandSockets();
  CommandSockets(const CommandSockets&) = delete;
  CommandSockets& operator=(const CommandSockets&) = delete;

  // The settable names read again, and the shared-port decision taken
  // again (the daemon's reconfiguration).
  void configure();
  // Makes and registers the command sockets for the port (0: none):
  // requestPort, then setUpRequested. Whoever sets them up hands over what
  // a parent daemon left between the two (adoptInheritedEndpoint,
  // adoptInheritedSocket), so that those are used instead of new ones.
  void setup(int command_port);
  // Takes the port; false (and nothing more to do) for 0.
  bool requestPort(int command_port);
  void setUpRequested();
  // Starts or drops the shared-port endpoint; dropping it outside the
  // start-up makes the daemon's own command sockets.
  void configureSharedPortEndpoint(bool in_init);
  // The shared-port server's address looked up again now.
  void refreshSharedPortAddress();
  // A child's recorded address given the endpoint name the child listens
  // on; false without a child or without a recorded address.
  static bool setChildSharedPortId(PidEntry* child, const char* name);

  void loadSettableAttributeLists();
  bool loadSettableAttributeList(const char* subsystem_name, int level);
  // Null for a level without a list.
  StringList* settableAttributeList(int level) const;
  bool isSuperUserCommandSocket(Stream* stream) const;

  const std::vector<CommandSockPair>& pairs() const { return pairs_; }
  int superUserPort() const { return super_user_port_; }
  ReliSock* superUserTcp() const { return super_tcp_.get(); }
  SafeSock* superUserUdp() const { return super_udp_.get(); }
  SharedPortEndpoint* sharedPortEndpoint() const { return shared_port_endpoint_.get(); }
  // What the inheritance took over from the parent daemon: the endpoint
  // made from the parent's text, in place of any other; and a command
  // socket (TCP, else UDP) restored from its text into the last pair that
  // lacks one of its kind, the daemon's own and not for its children.
  void adoptInheritedEndpoint(const char* serialized);
  void adoptInheritedSocket(bool tcp, const std::string& text);
  // The name the endpoint is made with (the daemon main's "-sock"; empty:
  // a generated one).
  void setSharedPortName(const char* name) { shared_port_name_ = name ? name : ""; }
  bool wantsUdp() const { return wants_udp_; }
  // The UDP command socket's queued bytes, when the daemon has UDP command
  // sockets and a TCP port of its own (0 without the socket); false else.
  bool udpQueueDepth(int& depth) const;
  // The endpoint goes and the super-user port is forgotten (destruction).
  void release();

 private:
  CommandSocketsHost& host_;
  SocketTable& sockets_;
  std::vector<CommandSockPair> pairs_;
  int requested_port_ = 0;
  std::unique_ptr<ReliSock> super_tcp_;
  std::unique_ptr<SafeSock> super_udp_;
  int super_user_port_ = -1;
  std::array<std::unique_ptr<StringList>, kSettableLevels> settable_lists_;
  bool wants_udp_ = true;
  bool wants_own_udp_ = true;
  std::unique_ptr<SharedPortEndpoint> shared_port_endpoint_;
  std::string shared_port_name_;
};

}  // namespace quarlo
