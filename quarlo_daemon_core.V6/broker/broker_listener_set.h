// The broker listener set as the daemon core drives it. A daemon that
// cannot be reached from outside registers with broker servers; the
// listeners that keep those registrations live in the connection broker's
// client side, a library above this one, which installs a maker here. Each
// reconfiguration creates the set once, configures it from RLB_ADDRESS and
// has every listener register, blocking; the own address carries the
// contacts the set reports. Until a maker is installed there is no set, as
// in a process that links no broker client.
#pragma once

#include <string>

namespace quarlo {

class RLBListenerSetInterface {
 public:
  virtual ~RLBListenerSetInterface() = default;
  // The broker addresses, separated by blanks or commas; null for none.
  virtual void Configure(const char* addresses) = 0;
  // False when a blocking registration failed.
  virtual bool RegisterAll(bool blocking) = 0;
  // Appends the contact of every registered listener, blank-separated.
  virtual void ContactString(std::string& text) = 0;
};

using RLBListenerSetMaker = RLBListenerSetInterface* (*)();

// Installs the maker the daemon core's reconfiguration calls; null removes it.
void install_rlb_listener_set_maker(RLBListenerSetMaker maker);

}  // namespace quarlo
