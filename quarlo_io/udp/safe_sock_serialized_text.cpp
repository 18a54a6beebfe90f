// The UDP socket's serialized text: the Sock part, then the state word and
// the peer's address text, each ended by "*". Messages under reassembly,
// statistics and keys do not travel.
#include <cstdlib>
#include <cstring>
#include <string>

#include "quarlo_io/sockets/serialized_fields.h"
#include "quarlo_io/udp/safe_sock.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

char* SafeSock::serialize() {
  char* sock_part = Sock::serialize();
  if (!sock_part) return nullptr;
  std::string text = sock_part;
  free(sock_part);
  text += std::to_string(special_state_value);
  text += '*';
  const char* peer = peer_sinful_text();
  text += peer ? peer : "";
  text += '*';
  char* copy = strdup(text.c_str());
  if (!copy) dprintf(D_ALWAYS, "Sock::serialize failed - Out of memory?\n");
  return copy;
}

const char* SafeSock::restore_serialized(const char* text) {
  if (!text) EXCEPT("Assertion ERROR on (%s)", "buf");
  const char* at = Sock::restore_serialized(text);
  if (!at) EXCEPT("Assertion ERROR on (%s)", "ptmp");

  long long state = 0;
  const char* probe = at;
  if (serialized_fields::read_number(probe, state) && serialized_fields::skip_star(probe)) {
    special_state_value = static_cast<int>(state);
    at = probe;
  } else {
    const char* star = strchr(at, '*');
    at = star ? star + 1 : at + strlen(at);
  }
  const std::string peer(at, strcspn(at, "*"));
  _who.wipe();
  if (!peer.empty() && !_who.from_sinful(peer.c_str())) _who.wipe();
  clear_caches();
  return nullptr;
}

}  // namespace quarlo
