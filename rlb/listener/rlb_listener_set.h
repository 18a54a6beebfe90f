// RLBListenerSet: one listener per configured broker server, in
// configuration order. The daemon core creates it through the maker the
// start-up object installs, configures it from RLB_ADDRESS at every
// reconfiguration, asks every listener to register, and builds the RLBID
// parameter of its own address from ContactString.
#pragma once

#include <string>
#include <vector>

#include "quarlo_daemon_core.V6/broker/broker_listener_set.h"
#include "quarlo_utils/stats/classy_counted_ptr.h"
#include "rlb/listener/rlb_listener.h"

namespace quarlo {

class RLBListenerSet : public RLBListenerSetInterface {
 public:
  // Keeps the listeners of addresses listed again, makes new ones for new
  // addresses except those pointing to this daemon, drops the rest; a
  // repeated address counts once.
  void Configure(const char* addresses) override;
  bool RegisterAll(bool blocking) override;
  void ContactString(std::string& text) override;
  classy_counted_ptr<RLBListener> findListener(const char* broker_address) const;

  const std::vector<classy_counted_ptr<RLBListener>>& listeners() const { return m_listeners; }

 private:
  std::vector<classy_counted_ptr<RLBListener>> m_listeners;
};

}  // namespace quarlo
