#include "quarlo_io/command_handshake/refused_resumption.h"

#include <string>

#include "quarlo_io/security/sec_man.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/daemon_core/daemon_core_interface.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

namespace {

bool is_the_family_session(const std::string& id) {
  return daemonCore != nullptr && !daemonCore->familySessionId.empty() &&
         daemonCore->familySessionId == id;
}

// Invalidation works on the current cache: the session may be of another
// tag's (a command sent for an owner).
void drop_refused_session(const std::string& id, const std::string& tag) {
  const std::string current = SecMan::sessionTag();
  if (tag != current) SecMan::switchSessionCache(tag);
  SecMan::invalidateSession(id.c_str());
  if (tag != current) SecMan::switchSessionCache(current);
}

}  // namespace

bool drop_refused_resumption(Sock* sock, const char* command) {
  if (sock == nullptr || sock->type() != Stream::reli_sock) return false;
  auto* tcp = static_cast<ReliSock*>(sock);
  if (!tcp->resumption_closed_unanswered()) return false;
  // Taken once: a failed read after a failed write is the same refusal.
  const std::string id = tcp->resumed_session();
  const std::string tag = tcp->resumed_session_tag();
  tcp->forget_resumption();

  const char* peer = sock->peer_text() ? sock->peer_text() : "(unknown)";
  const char* address = sock->connect_address_text() ? sock->connect_address_text() : "";
  if (!command || !*command) command = "the command";
  if (tag.empty() && is_the_family_session(id)) {
    dprintf(D_ALWAYS,
            "SECMAN: %s closed the connection before answering %s on the family security "
            "session %s; taking that as a refusal of the session: it is not offered to %s "
            "again, and the next command negotiates a new session.\n",
            peer, command, id.c_str(), peer);
    // The family session keeps itself: the peer's address is what
    // remembers the refusal (as a DC_INVALIDATE_KEY from it would).
    if (*address) SecMan::addFamilyRefusal(address);
  } else {
    dprintf(D_ALWAYS,
            "SECMAN: %s closed the connection before answering %s on resumed session %s; "
            "taking that as a refusal of the session: it is dropped, and the next command "
            "negotiates a new session.\n",
            peer, command, id.c_str());
    drop_refused_session(id, tag);
  }
  return true;
}

}  // namespace quarlo
