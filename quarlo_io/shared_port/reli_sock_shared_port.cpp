// Connections to a daemon behind the shared port: the connect request sent
// to the shared-port server right after connecting, and the bypass that
// hands one end of a loopback pair straight to an endpoint of this host.
#include <cstdlib>
#include <cstring>
#include <string>

#include "quarlo_io/shared_port/shared_port_client.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/strings/stl_string_utils.h"

namespace quarlo {

void ReliSock::set_target_shared_port_id(const char* id) {
  free(shared_port_id);
  shared_port_id = id ? strdup(id) : nullptr;
}

bool ReliSock::send_shared_port_id() {
  if (!shared_port_id) return true;
  return SharedPortClient().RequestConnection(shared_port_id, this);
}

int ReliSock::connect_shared_port_local(const char* id, const char* host, bool non_blocking) {
  // The pair's own connect replaces this socket's target texts; the
  // caller's target is what this socket stays connected to.
  const std::string address = connect_addr_text ? connect_addr_text : "";
  char* target = connect_target ? strdup(connect_target) : nullptr;
  ReliSock endpoint_end;
  const bool paired = connect_socketpair(endpoint_end, host);
  replace_text(connect_addr_text, address.c_str());
  replace_text(connect_target, target);
  free(target);
  clear_caches();
  if (!paired) {
    dprintf(D_ALWAYS,
            "Failed to connect to loopback socket, so failing to connect via local shared port "
            "access to %s.\n",
            peer_text());
    close_socket();
    return 0;
  }

  // The endpoint receives a duplicate; our copy closes with endpoint_end.
  if (!SharedPortClient().HandOverSocket(&endpoint_end, id, nullptr)) {
    // Nobody holds the other end: a connection to nothing is no connection.
    close_socket();
    return 0;
  }
  if (non_blocking) {
    connect_non_blocking = true;
    _state = sock_connect_pending;
    return CONNECT_IN_PROGRESS;
  }
  return mark_connected("CONNECT") ? 1 : 0;
}

}  // namespace quarlo
