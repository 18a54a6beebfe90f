/*
 * Adds to the daemon's state record what the core holds from its parent: the parent's process and
 * address, the family session, the command sockets and the inherited sockets. It only reads the
 * core's present state, so each call shows the moment it is made.
 */
#include "tests/support/test_daemon/inheritance_state.h"

#include <poll.h>

#include <string>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_io/udp/safe_sock.h"

namespace quarlo_test {

namespace {

// "none" without a handle, "exited" once the pidfd polls readable.
const char* parent_handle_state(const quarlo::DaemonCore& core) {
  const quarlo::PidEntry* parent = core.findPidEntry(core.parentProcessId());
  if (!parent || parent->h_process < 0) return "none";
  // A zero timeout makes this a look, not a wait, so a living parent does not hold up the answer.
  pollfd ready{parent->h_process, POLLIN, 0};
  return ::poll(&ready, 1, 0) == 1 && (ready.revents & POLLIN) ? "exited" : "open";
}

std::string joined(const std::string& list, const std::string& item) {
  return list.empty() ? item : list + "," + item;
}

}  // namespace

void add_inheritance_state(quarlo::DaemonCore& core, jovalin::Jovalin& record) {
  record.InsertInt("ParentPid", core.parentProcessId());
  if (const char* address = core.InfoCommandAddress(-2))
    record.InsertString("ParentAddress", address);
  record.InsertString("ParentHandle", parent_handle_state(core));
  record.InsertString("FamilySessionId", core.familySessionId);
  std::string pairs;
  for (const quarlo::DaemonCore::SockPair& pair : core.commandSockets()) {
    // Ports 4000 for both TCP and UDP, then 4001 for TCP alone, give "T4000U4000,T4001".
    std::string text = "T";
    text += std::to_string(pair.tcpSocket()->local_port());
    if (pair.udpSocket()) {
      text += 'U';
      text += std::to_string(pair.udpSocket()->local_port());
    }
    pairs = joined(pairs, text);
  }
  record.InsertString("CommandSocketPairs", pairs);
  std::string ports;
  int count = 0;
  // The first null socket ends the walk, which leaves count as the number of sockets found.
  for (; quarlo::Sock* sock = core.inheritedSocket(static_cast<size_t>(count)); ++count) {
    ports = joined(ports, std::to_string(sock->local_port()));
  }
  record.InsertInt("InheritedSocks", count);
  record.InsertString("InheritedSockPorts", ports);
}

}  // namespace quarlo_test
