// The security manager's process-wide state: the authorization tables,
// the parent daemon's unique id and the resume attribute set; and the
// forwarding of authorization questions.
#include <cstdlib>
#include <cstring>

#include "quarlo_io/security/ip_verify.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_io/security/security_attrs.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/process/setenv.h"
#include "quarlo_utils/settings/product_word.h"

namespace quarlo {

namespace {

// The environment variable that carries the parent's id: "<PRODUCT>_PARENT_ID".
constexpr int kParentIdVariable = 17;

// Null until a SecMan is constructed, and again after the test reset until the next construction.
IpVerify* g_ip_verify = nullptr;

// Allocated by strdup, so it is released with free; null when no id is kept.
char* g_parent_id = nullptr;
// True until the environment is read or an id is stored, whichever comes first, so the environment
// cannot replace an id stored earlier.
bool g_parent_env_unread = true;

// A function-local static is built on first use, so a SecMan constructed during static
// initialization still finds a live set.
jovalin::NameSet& resume_set() {
  static jovalin::NameSet names;
  return names;
}

}  // namespace

SecMan::SecMan() {
  if (g_ip_verify == nullptr) g_ip_verify = new IpVerify();
  // An empty set means not yet filled: later constructions skip this, and the first one after the
  // test reset fills it again.
  if (resume_set().empty()) {
    resume_set() = {ATTR_SEC_USE_SESSION,
                    ATTR_SEC_SID,
                    ATTR_SEC_COMMAND,
                    ATTR_SEC_AUTH_COMMAND,
                    ATTR_SEC_SERVER_COMMAND_SOCK,
                    ATTR_SEC_CONNECT_SINFUL,
                    ATTR_SEC_COOKIE,
                    ATTR_SEC_CRYPTO_METHODS};
  }
}

IpVerify* SecMan::ipVerifyInstance() { return g_ip_verify; }

const jovalin::NameSet& SecMan::resumeAttributes() { return resume_set(); }

int SecMan::checkAuthorization(PermissionLevel level, const quarlo_sockaddr& peer, const char* user,
                               MyString* allow_reason, MyString* deny_reason) {
  IpVerify* ipverify = g_ip_verify;
  ASSERT(ipverify);
  return ipverify->Verify(level, peer, user, allow_reason, deny_reason);
}

const char* SecMan::parentUniqueId() {
  if (g_parent_env_unread) {
    // Cleared before the lookup, so an unset variable is not looked up again on each call.
    g_parent_env_unread = false;
    MyString value;
    if (GetEnv(EnvGetName(kParentIdVariable), value) != nullptr) {
      storeParentUniqueId(value.c_str());
    }
  }
  return g_parent_id;
}

bool SecMan::storeParentUniqueId(const char* text) {
  // The old id is freed before text is read, so text must not point into it, and pointers returned
  // earlier by parentUniqueId become invalid.
  free(g_parent_id);
  g_parent_id = nullptr;
  // Set even when text is null or empty: the id then stays null and the environment is not
  // consulted afterwards.
  g_parent_env_unread = false;
  if (text == nullptr || text[0] == '\0') return false;
  g_parent_id = strdup(text);
  return true;
}

void SecMan::resetIpVerifyForTests() {
  delete g_ip_verify;
  g_ip_verify = nullptr;
}

void SecMan::resetParentUniqueIdForTests() {
  free(g_parent_id);
  g_parent_id = nullptr;
  // Makes the next parentUniqueId call read the environment again.
  g_parent_env_unread = true;
}

void SecMan::resetResumeAttributesForTests() { resume_set().clear(); }

}  // namespace quarlo
