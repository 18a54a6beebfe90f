// The job user the privilege layer acts as: filled by the job-user logon,
// read by set_priv and priv_identifier. Process-wide, set and cleared by the
// daemon's main thread.
#include <cstdlib>
#include <cstring>

#include "quarlo_utils/accounts/uids.h"
#include "quarlo_utils/errors/except.h"

namespace quarlo {

namespace {

char* UserName = nullptr;
char* UserDomain = nullptr;
quarlo_platform::Token* UserToken = nullptr;  // owned by the token cache
int UserIdsInited = 0;

void keep_copy(char** slot, const char* text) {
  std::free(*slot);
  *slot = nullptr;
  if (text == nullptr) return;
  *slot = strdup(text);
  if (*slot == nullptr) EXCEPT("Out of memory. Aborting.");
}

}  // namespace

quarlo_platform::Token* job_user_token() { return UserToken; }
const char* job_user_name() { return UserName; }
const char* job_user_domain() { return UserDomain; }
bool user_ids_inited() { return UserIdsInited != 0; }

void set_job_user_token(quarlo_platform::Token* token) { UserToken = token; }

void remember_job_user(const char* name, const char* domain, bool replace) {
  if (replace || UserName == nullptr) keep_copy(&UserName, name);
  if (replace || UserDomain == nullptr) keep_copy(&UserDomain, domain);
}

void set_user_ids_inited(bool inited) { UserIdsInited = inited ? 1 : 0; }

void forget_user_ids() {
  std::free(UserName);
  UserName = nullptr;
  std::free(UserDomain);
  UserDomain = nullptr;
  UserToken = nullptr;
  UserIdsInited = 0;
}

}  // namespace quarlo
