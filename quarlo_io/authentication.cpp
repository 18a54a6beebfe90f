#include "quarlo_io/authentication.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "quarlo_utils/config/param_lookup.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

namespace {
constexpr size_t kLongestUserAtDomain = 255;
}  // namespace

void Authentication::splitUserDomain(const char* text, char** user, char** domain) {
  const std::string whole(text ? text : "", text ? strnlen(text, kLongestUserAtDomain) : 0);
  const size_t at = whole.find('@');
  if (at != std::string::npos) {
    *user = strdup(whole.substr(0, at).c_str());
    *domain = strdup(whole.substr(at + 1).c_str());
    return;
  }
  *user = strdup(whole.c_str());
  char* uid_domain = config_string("UID_DOMAIN");
  if (uid_domain) {
    *domain = uid_domain;
  } else {
    *domain = strdup("");
    dprintf(D_SECURITY, "AUTHENTICATION: UID_DOMAIN not defined.\n");
  }
}

}  // namespace quarlo
