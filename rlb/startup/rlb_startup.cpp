// Fills the hooks of the layers below the connection broker before main:
// the daemon core's reconfiguration makes its broker listener set here, and
// a TCP socket whose peer is reached through a broker gets its client here.
#include "quarlo_daemon_core.V6/loop/broker_listener_set.h"
#include "rlb/listener/rlb_listener_set.h"

// Referenced by the library's link options so that every program keeps this
// object even though nothing else names it.
extern "C" {
extern const char quarlo_rlb_startup_anchor;
const char quarlo_rlb_startup_anchor = 0;
}

namespace {

quarlo::RLBListenerSetInterface* make_listener_set() { return new quarlo::RLBListenerSet; }

struct InstallBrokerHooks {
  InstallBrokerHooks() { quarlo::install_rlb_listener_set_maker(make_listener_set); }
} install_broker_hooks_at_startup;

}  // namespace
