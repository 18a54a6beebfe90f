// Inheritance: what a daemon takes over from the parent daemon that started
// it, and the sessions it forgets of its own children. It owns the parent's
// pid, the general sockets the parent handed down and the family session's
// key (the id is the daemon's familySessionId, which it is given); the
// command sockets and the shared-port endpoint it hands to the daemon's
// command sockets. The
// daemon core holds one and forwards Inherit, dropChildSessions and their
// reads to it; only the thread holding daemonCoreLock calls it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace quarlo {

class ChildTable;
class CommandSockets;
class OwnAddress;
class ProcessLauncher;
class SecMan;
class Sock;

// What inheritance needs of the daemon it runs in; the daemon core answers.
class InheritanceHost {
 public:
  // Null once the daemon's security layer is gone.
  virtual SecMan* getSecMan() = 0;

 protected:
  ~InheritanceHost() = default;
};

class Inheritance {
 public:
  Inheritance(InheritanceHost& host, ChildTable& children, ProcessLauncher& launcher,
              OwnAddress& address, CommandSockets& command_sockets, std::string& family_session_id);
  ~Inheritance();
  Inheritance(const Inheritance&) = delete;
  Inheritance& operator=(const Inheritance&) = delete;

  // Takes over what the parent daemon handed down in the two inheritance
  // variables; does its work once per process.
  void inherit();
  // Forgets the sessions of a child: those keyed to this process and the
  // pid, then those of the child's recorded address.
  void dropChildSessions(int pid);
  // The parent daemon's pid; 0 when there is none.
  int parentPid() const { return parentPid_; }
  // The general sockets the parent handed down, in order; null past them.
  Sock* inheritedSocket(size_t index) const;
  const std::string& familySessionKey() const { return familySessionKey_; }

 private:
  // The steps of inherit.
  void adoptParentRecord(const std::string& parent_address);
  void inheritCommandSockets(const std::vector<std::string>& words);
  void inheritSessions(const std::string& parent_address);

  InheritanceHost& host_;
  ChildTable& children_;
  ProcessLauncher& launcher_;
  OwnAddress& address_;
  CommandSockets& commandSockets_;
  std::string& familySessionId_;
  int parentPid_ = 0;
  std::vector<std::unique_ptr<Sock>> inheritedSocks_;
  std::string familySessionKey_;
};

}  // namespace quarlo
