// The logon type of the job-user logon, chosen by WINDOWS_LOGON32_TYPE.
#include <cstdlib>

#include "quarlo_utils/accounts/job_user_logon.h"
#include "quarlo_utils/accounts/token_cache.h"
#include "quarlo_utils/accounts/uids.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/strings/ascii_compare.h"

namespace quarlo {

namespace {

int configured_type = LOGON_TYPE_UNDEFINED;  // not read yet

struct LogonTypeRow {
  int type;
  const char* word;  // in the order the setting is compared with
  const char* name;
};
// The first row has no word, so no setting can select it; it only gives logon_type_name a text for
// the undefined type.
constexpr LogonTypeRow kLogonTypes[] = {
    {LOGON_TYPE_UNDEFINED, nullptr, "undefined (INTERACTIVE/NETWORK)"},
    {LOGON_TYPE_AUTO, "AUTO", "auto (INTERACTIVE/NETWORK)"},
    {LOGON_TYPE_NETWORK, "NETWORK", "LOGON_NETWORK"},
    {LOGON_TYPE_INTERACTIVE, "INTERACTIVE", "LOGON_INTERACTIVE"},
    {LOGON_TYPE_BATCH, "BATCH", "LOGON_BATCH"},
    {LOGON_TYPE_SERVICE, "SERVICE", "LOGON_SERVICE"},
};

}  // namespace

int windows_logon_type() {
  if (configured_type != LOGON_TYPE_UNDEFINED) return configured_type;
  // AUTO goes in before the setting is looked at, so an unset or unknown word leaves it in place.
  // As it differs from LOGON_TYPE_UNDEFINED, the check above returns it on later calls, and a
  // changed setting goes unnoticed until the reset below.
  configured_type = LOGON_TYPE_AUTO;
  if (char* word = config_string("WINDOWS_LOGON32_TYPE")) {
    for (const LogonTypeRow& row : kLogonTypes) {
      if (row.word != nullptr && stricmp_ascii(word, row.word) == 0) {
        configured_type = row.type;
        break;
      }
    }
    free(word);
  }
  return configured_type;
}

const char* logon_type_name(int type) {
  for (const LogonTypeRow& row : kLogonTypes) {
    if (row.type == type) return row.name;
  }
  return "invalid";
}

// The job-user record may point at a token the cache owns, so the two are cleared together.
void reset_job_user_logon_for_tests() {
  configured_type = LOGON_TYPE_UNDEFINED;
  token_cache().clear();
  forget_user_ids();
}

}  // namespace quarlo
