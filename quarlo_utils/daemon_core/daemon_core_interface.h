// What the layers below the daemon core ask of it.
//
// The daemon core sits above the address, socket and security layers, yet
// they need a few of its answers (the process's own command address, ...).
// They reach it through this interface and the process-wide pointer
// `daemonCore`, which the daemon main sets and which stays null in a tool:
// every caller tests it and takes its plain path when there is none.
//
// Each member answers its failure result (false, -1, 0 or null) unless the
// implementation overrides it, so an implementation overrides only what it
// has. The daemon core implements the interface; tests install their own.
#pragma once

namespace quarlo {

// Base of every object whose member functions are registered as handlers
// with the daemon core.
class Service {
 public:
  virtual ~Service();
};

class DaemonCoreInterface {
 public:
  virtual ~DaemonCoreInterface();

  // The command address of a process as a contact text: -1 this process's
  // own, -2 its parent's, else a child's. Null when unknown.
  virtual const char* InfoCommandAddress(int pid);
};

// The process's daemon core; null in a process that runs none.
extern DaemonCoreInterface* daemonCore;

// This process's own command address (InfoCommandAddress(-1)), or null when
// there is no daemon core. The text belongs to the daemon core.
const char* dc_own_command_address();

}  // namespace quarlo
