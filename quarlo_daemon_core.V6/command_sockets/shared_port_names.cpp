// The names behind the shared port that other parts of a daemon hand the
// core: the server's address looked up again on request, and the endpoint
// name a child daemon listens on, put into the child's recorded address.
#include "quarlo_daemon_core.V6/children/pid_entry.h"
#include "quarlo_daemon_core.V6/command_sockets/command_sockets.h"
#include "quarlo_io/shared_port/shared_port_endpoint.h"
#include "quarlo_utils/addresses/quarlo_sinful.h"

namespace quarlo {

void CommandSockets::refreshSharedPortAddress() {
  if (shared_port_endpoint_) shared_port_endpoint_->ReloadRemoteAddress();
}

bool CommandSockets::setChildSharedPortId(PidEntry* child, const char* name) {
  if (!child || child->sinful_string.empty()) return false;
  Sinful address(child->sinful_string.c_str());
  address.putSharedPortID(name);
  child->sinful_string = address.sinfulText() ? address.sinfulText() : "";
  return true;
}

}  // namespace quarlo
