// The name a socket's peer authenticated as, split into user and domain as
// authentication splits it (the domain from UID_DOMAIN when the name has
// none), beside the split it uses.
#include <cstdlib>
#include <cstring>

#include "quarlo_io/auth/authentication.h"
#include "quarlo_io/sockets/sock.h"

namespace quarlo {

void Sock::assign_full_user(const char* text) {
  if (text != nullptr && text == fq_user) return;
  clear_identity();
  if (!text || !*text) return;
  fq_user = strdup(text);
  Authentication::splitUserDomain(fq_user, &user_part_, &domain_part_);
}

}  // namespace quarlo
