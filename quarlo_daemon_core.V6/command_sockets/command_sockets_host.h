// CommandSocketsHost: what the command sockets tell and ask the rooms above
// them, and nothing more: the own addresses told that the sockets changed
// and read for the log, and the commands every daemon with a command port
// answers. The daemon core answers it. What a parent daemon handed down is
// given to the command sockets before they are set up, not asked for.
#pragma once

namespace quarlo {

class CommandSocketsHost {
 public:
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
