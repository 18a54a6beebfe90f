// CommandSocketsHost: what the command sockets need of the daemon core
// around them, and nothing more: what the parent daemon handed down taken
// over first, the own addresses told that the sockets changed and read for
// the log, and the commands every daemon with a command port answers. The
// daemon core answers it.
#pragma once

namespace quarlo {

class CommandSocketsHost {
 public:
  // Takes over the parent's command sockets and endpoint (once a process).
  virtual void Inherit() = 0;
  // The list of command addresses is to be made again; and the own
  // address with it.
  virtual void commandAddressesChanged() = 0;
  virtual void ownAddressChanged() = 0;
  virtual const char* publicCommandAddress() = 0;
  virtual const char* privateCommandAddress() = 0;
  // The command sockets are set up: what the daemon keeps of its addresses
  // outside the core (the address files) is to be written again.
  virtual void addressesChanged() = 0;
  // DC_RAISESIGNAL and DC_CHILDALIVE, registered once per process.
  virtual void registerCommonCommands() = 0;

 protected:
  ~CommandSocketsHost() = default;
};

}  // namespace quarlo
