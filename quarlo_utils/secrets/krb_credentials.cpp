/*
 * Stores, queries and deletes per-user Kerberos credential files and reads stored ones back.
 * store_krb_cred checks the user name, hands "LOCAL:" requests to the OAuth store, withdraws any
 * sweep mark, and then decides from the age of the ".cc" file whether there is anything left to
 * do. Its completion_file output is kept only on paths where the monitor may still have work to
 * finish. Both readers share one secure read as root, and differ in the directory setting and in
 * the checks made beforehand.
 */
#include "quarlo_utils/secrets/krb_credentials.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "quarlo_platform/clock/clock.h"
#include "quarlo_platform/files/files.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/secrets/cred_file_time.h"
#include "quarlo_utils/secrets/cred_name.h"
#include "quarlo_utils/secrets/credmon_interface.h"
#include "quarlo_utils/secrets/oauth_credentials.h"
#include "quarlo_utils/secrets/root_scope.h"
#include "quarlo_utils/secrets/secure_file.h"
#include "quarlo_utils/secrets/store_cred_modes.h"
#include "quarlo_utils/settings/param_lookup.h"

namespace quarlo {

namespace {

constexpr char kLocalServicePrefix[] = "LOCAL:";
// Leaves out the terminating NUL that sizeof counts, which gives 6.
constexpr size_t kLocalServicePrefixLength = sizeof kLocalServicePrefix - 1;

void remove_as_root(const std::string& path) {
  RootScope root(true);
  quarlo_platform::remove_file(path.c_str());
}

// "<directory>/<user>.cred" read securely as root: malloc'd bytes, or null.
unsigned char* read_user_cred(const char* directory, const char* user, size_t& length) {
  const std::string path = std::string(directory) + "/" + user + ".cred";
  dprintf(D_ALWAYS, "CREDS: reading data from %s\n", path.c_str());
  void* bytes = nullptr;
  // Ownership of the buffer passes to the caller on success; on failure length is forced to 0 so
  // it never describes bytes that are not there.
  if (!read_secure_file(path.c_str(), &bytes, &length, true)) {
    length = 0;
    return nullptr;
  }
  return static_cast<unsigned char*>(bytes);
}

long long store_local_service(const char* user, const unsigned char* bytes, int length, int mode,
                              std::string& completion_file, bool& switched_to_oauth) {
  if ((mode & STORE_CRED_OP_MASK) != STORE_CRED_OP_ADD) {
    dprintf(D_ALWAYS,
            "LOCAL_STORE_CRED does not support QUERY or DELETE modes, aborting the command.");
    return STORE_CRED_FAILURE;
  }
  const char* name = reinterpret_cast<const char*>(bytes) + kLocalServicePrefixLength;
  // Cannot wrap around, because the caller has checked that length is at least 7: "LOCAL:box" has
  // length 9 and leaves a name of 3 characters.
  const size_t name_length = static_cast<size_t>(length) - kLocalServicePrefixLength;
  // A NUL inside would let the name checked differ from the bytes sent.
  if (memchr(name, '\0', name_length)) {
    dprintf(D_ALWAYS, "KRB store cred ERROR - NUL character in local service name\n");
    return STORE_CRED_BAD_ARGUMENTS;
  }
  // The bytes carry no terminator, so the name is copied by length before it is used as a C
  // string.
  const std::string service(name, name_length);
  const long long result = store_local_service_cred(user, service.c_str(), completion_file);
  dprintf(D_SECURITY,
          "KRB_STORE_CRED: detected magic value with username \"%s\" and service name \"%s\", "
          "rv == %lli.\n",
          user, service.c_str(), result);
  // Set only on success, so after a failure the caller still treats the request as a Kerberos one.
  if (result == STORE_CRED_SUCCESS) switched_to_oauth = true;
  return result;
}

}  // namespace

long long store_krb_cred(const char* user, const unsigned char* bytes, int length, int mode,
                         jovalin::Jovalin& return_record, std::string& completion_file,
                         bool& switched_to_oauth) {
  dprintf(D_ALWAYS, "Krb store cred user %s len %i mode %i\n", user ? user : "", length, mode);
  switched_to_oauth = false;
  // Also turns away a null user, which the path building further down relies on.
  if (!is_valid_cred_name(user)) {
    dprintf(D_ALWAYS, "KRB store cred ERROR - Illegal char in username\n");
    return STORE_CRED_BAD_ARGUMENTS;
  }
  // Seven is the prefix plus at least one character of a service name. A bare "LOCAL:" therefore
  // goes on as ordinary credential bytes, and the length test keeps memcmp within the buffer.
  if (bytes && length >= 7 && memcmp(bytes, kLocalServicePrefix, kLocalServicePrefixLength) == 0) {
    return store_local_service(user, bytes, length, mode, completion_file, switched_to_oauth);
  }

  completion_file.clear();
  char* directory = config_string("SEC_CREDENTIAL_DIRECTORY_KRB");
  if (!directory) {
    dprintf(D_ALWAYS, "ERROR: got STORE_CRED but SEC_CREDENTIAL_DIRECTORY_KRB not defined!\n");
    return STORE_CRED_CONFIG_ERROR;
  }
  const std::string base = std::string(directory) + "/" + user;
  // Runs for every operation, a query included: any use of the store calls off a pending sweep of
  // this user.
  credmon_clear_mark(directory, user);
  free(directory);

  const int operation = mode & STORE_CRED_OP_MASK;
  completion_file = base + ".cc";
  long long cc_time = 0;
  // When the file is missing cc_time does not matter, since both places that use the freshness or
  // the time also require cc_exists.
  const bool cc_exists = cred_file_mtime(completion_file, &cc_time);

  // A negative interval, which is the default, means a ".cc" file of any age is fresh enough. With
  // 3600, a file 1200 seconds old is fresh and one exactly 3600 seconds old is not.
  const int interval = config_int("SEC_CREDENTIAL_REFRESH_INTERVAL", -1);
  const bool fresh_enough =
      interval < 0 || quarlo_platform::wall_clock_seconds() - cc_time < interval;
  if (cc_exists && fresh_enough) {
    dprintf(D_FULLDEBUG,
            "CREDMON: credentials for user %s already exist in %s, and interval is %i\n", user,
            completion_file.c_str(), interval);
    // An add stops here without writing the new bytes; the caller gets the time of the existing
    // ".cc" file and nothing to wait for.
    if (operation == STORE_CRED_OP_ADD) {
      completion_file.clear();
      return cc_time;
    }
  }
  // A query accepts a ".cc" file whatever its age; the refresh interval matters only to an add.
  if (operation == STORE_CRED_OP_QUERY && cc_exists) {
    completion_file.clear();
    return cc_time;
  }

  const std::string credential = base + ".cred";
  switch (operation) {
    case STORE_CRED_OP_QUERY: {
      long long cred_time = 0;
      // Reached only without a ".cc" file, so a ".cred" file here means the monitor has not
      // finished. completion_file stays set for a caller that wants to wait.
      if (!cred_file_mtime(credential, &cred_time)) {
        completion_file.clear();
        return STORE_CRED_NONE_STORED;
      }
      return_record.PutInt64("CredTime", cred_time);
      return STORE_CRED_NOT_PROCESSED;
    }
    case STORE_CRED_OP_DELETE:
      // Removal results are ignored, so deleting a credential that was never stored is a success
      // as well.
      if (cc_exists) remove_as_root(completion_file);
      remove_as_root(credential);
      completion_file.clear();
      return STORE_CRED_SUCCESS;
    case STORE_CRED_OP_ADD: {
      dprintf(D_ALWAYS, "Writing credential data to %s\n", credential.c_str());
      // Null bytes or a length that is not positive become size 0, so a negative length never
      // turns into a huge size_t.
      const size_t size = bytes && length > 0 ? static_cast<size_t>(length) : 0;
      // The completion file stays set: the caller may wait for the monitor.
      return replace_secure_file(credential.c_str(), "tmp", bytes, size, true) ? STORE_CRED_SUCCESS
                                                                               : STORE_CRED_FAILURE;
    }
    default: completion_file.clear(); return STORE_CRED_FAILURE;
  }
}

unsigned char* get_krb_cred(int mode, const char* user, const char* domain, size_t& length) {
  length = 0;
  // The domain must be present but plays no part in the path; the file is found by user name
  // alone.
  if (!user || !domain || (mode & STORE_CRED_TYPE_MASK) != STORE_CRED_USER_KRB ||
      strcmp(user, POOL_PASSWORD_USERNAME) == 0 || !is_valid_cred_name(user)) {
    return nullptr;
  }
  char* directory = config_string("SEC_CREDENTIAL_DIRECTORY_KRB");
  if (!directory) {
    dprintf(D_ALWAYS, "ERROR: got GET_CRED but SEC_CREDENTIAL_DIRECTORY_KRB is not defined!\n");
    return nullptr;
  }
  unsigned char* bytes = read_user_cred(directory, user, length);
  // Logged before the free below, because the message still uses directory.
  if (!bytes)
    dprintf(D_ALWAYS, "CREDS: failed to read securely from %s/%s.cred\n", directory, user);
  free(directory);
  return bytes;
}

unsigned char* get_cred_from_directory(const char* user, const char* domain, size_t& length) {
  length = 0;
  dprintf(D_ALWAYS, "Unix get cred user %s domain %s\n", user ? user : "(null)",
          domain ? domain : "(null)");
  // The domain is only logged; the name check also covers a null user, so the path is never built
  // from one.
  if (!is_valid_cred_name(user)) return nullptr;
  char* directory = config_string("SEC_CREDENTIAL_DIRECTORY");
  if (!directory) {
    dprintf(D_ALWAYS, "ERROR: got GET_CRED but SEC_CREDENTIAL_DIRECTORY not defined!\n");
    return nullptr;
  }
  unsigned char* bytes = read_user_cred(directory, user, length);
  free(directory);
  return bytes;
}

}  // namespace quarlo
