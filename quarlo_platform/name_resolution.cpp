/*
 * Feeds the gethostname result to getaddrinfo and copies the canonical name out before freeing the
 * answer list.
 */
#include "quarlo_platform/name_resolution.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quarlo_platform {

std::string local_canonical_name() {
  char name[1024];
  if (gethostname(name, sizeof name - 1) != 0) return "";
  // POSIX leaves the termination of a truncated name unspecified, so the byte held back above is
  // set here.
  name[sizeof name - 1] = '\0';
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(name, "http", &hints, &found) != 0 || !found) return "";
  std::string canonical = found->ai_canonname ? found->ai_canonname : "";
  freeaddrinfo(found);
  return canonical;
}

}  // namespace quarlo_platform
