// Fills the hooks of the layers below the connection broker before main:
// the daemon core's reconfiguration makes its broker listener set here, and
// a TCP socket whose peer is reached through a broker gets its client here.
#include "quarlo_daemon_core.V6/broker/broker_listener_set.h"
#include "quarlo_io/tcp/reverse_connect_client.h"
#include "rlb/client/rlb_client.h"
#include "rlb/listener/rlb_listener_set.h"

// Referenced by the library's link options so that every program keeps this
// object even though nothing else names it.
extern "C" {
extern const char quarlo_rlb_startup_anchor;
const char quarlo_rlb_startup_anchor = 0;
}

namespace {

quarlo::RLBListenerSetInterface* make_listener_set() { return new quarlo::RLBListenerSet; }

quarlo::ReverseConnectClient* make_broker_client(const char* contacts, quarlo::ReliSock* target) {
  return new quarlo::RLBClient(contacts, target);
}

struct InstallBrokerHooks {
  InstallBrokerHooks() {
    quarlo::install_rlb_listener_set_maker(make_listener_set);
    quarlo::register_reverse_connect_client_factory(make_broker_client);
  }
} install_broker_hooks_at_startup;

}  // namespace
