// Token requests: the key to issue with, the client id, and writing an
// obtained token to a token file.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "quarlo_io/auth/tokens/token_directory.h"
#include "quarlo_io/auth/tokens/token_utils.h"
#include "quarlo_platform/files/files.h"
#include "quarlo_utils/addresses/my_hostname.h"
#include "quarlo_utils/errors/error_stack.h"
#include "quarlo_utils/files/directories/directory.h"
#include "quarlo_utils/files/opening/safe_open.h"
#include "quarlo_utils/files/paths/path_utils.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/secrets/get_random_num_secure.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/settings/subsystem_info.h"

namespace quarlo {

// An empty return value means failure. The key's presence is checked here, so a missing key is
// reported before any token is requested with it.
std::string select_token_issuer_key(ErrorStack* err) {
  OwnedCString configured(config_string("SEC_TOKEN_ISSUER_KEY"));
  // A configured key has no fall-back to the pool key.
  const std::string key = configured ? configured.get() : "POOL";
  if (has_token_signing_key(key, err)) return key;
  if (err) err->pushEntry("TOKEN_UTILS", 4, "Server does not have a signing key configured.");
  return "";
}

std::string compose_client_id() {
  char host[64] = {};
  // A failed lookup leaves the host part empty, so the id then has two dashes in a row.
  if (quarlo_gethostname(host, sizeof host) != 0) host[0] = '\0';
  // Guarantees a terminated string even if the name filled all 64 bytes.
  host[sizeof host - 1] = '\0';
  // The remainder lies between 0 and 99999 and is not padded: 1234567 gives "34567" and 200042
  // gives "42".
  return std::string(my_subsystem_name()) + "-" + host + "-" +
         std::to_string(secure_random_uint() % 100000);
}

// Returns 0 on success and 1 on failure. Without a file name the token goes to standard output,
// before any change of identity.
int write_out_token(const std::string& token_file, const std::string& token,
                    const std::string& owner) {
  if (token_file.empty()) {
    printf("%s\n", token.c_str());
    fflush(stdout);
    return 0;
  }
  // Must come before the directory is made and the file opened, so both happen as the owner; it
  // lasts until the function returns.
  TokenOwnerScope as_owner(owner, "write_out_token");
  if (!as_owner.ok()) return 1;

  std::string directory;
  if (!token_directory_for(owner, directory)) {
    dprintf(D_FULLDEBUG, "write_out_token(%s): Unable to find token file for owner.\n",
            owner.c_str());
    return 1;
  }
  mkdir_recursive(directory.c_str(), 0700);
  const std::string path = directory + "/" + path_basename(token_file.c_str());
  // Appending keeps the tokens already in the file, and a newly created file is readable and
  // writable by its owner alone.
  const int fd = safe_create_or_open(path.c_str(), _O_WRONLY | _O_APPEND, 0600);
  if (fd < 0) {
    // Saved at once, because the calls that report the failure may change errno.
    const int error = errno;
    fprintf(stderr, "Cannot write token to %s: %s (errno=%d)\n", path.c_str(), strerror(error),
            error);
    return 1;
  }
  // One write per line, so concurrent appends never interleave within a line.
  const std::string line = token + "\n";
  // A short write counts as a failure too, since it would leave a truncated token in the file.
  if (write_fully(fd, line.data(), line.size()) != static_cast<ptrdiff_t>(line.size())) {
    const int error = errno;
    fprintf(stderr, "Failed to write token to %s: %s (errno=%d)\n", path.c_str(), strerror(error),
            error);
    quarlo_platform::close_descriptor(fd);
    return 1;
  }
  quarlo_platform::close_descriptor(fd);
  return 0;
}

}  // namespace quarlo
