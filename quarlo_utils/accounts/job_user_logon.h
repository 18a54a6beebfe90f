// Job-user logon: makes a named account the job user of the process, after
// which set_priv(PRIV_USER) acts as it.
//
// The logon token comes, in this order, from the token cache, from the
// calling thread when it already acts as that account, from the dynamic run
// account when the account asked for is "nobody", or from a logon with a
// password found in the stored-password store or fetched from the
// credential daemon (credd_password_hooks.h). A fetched password is stashed
// in the local store when CREDD_CACHE_LOCALLY is true and the logon worked.
// Password buffers hold at most 254 characters and are overwritten with
// zeros before init_user_ids returns.
#pragma once

namespace quarlo {

// Logon types: the platform's numbers for a password logon, and AUTO
// (interactive, or network for an account that may not log on
// interactively).
enum windows_logon_type_t {
  LOGON_TYPE_UNDEFINED = 0,
  LOGON_TYPE_AUTO = 1,
  LOGON_TYPE_INTERACTIVE = 2,
  LOGON_TYPE_NETWORK = 3,
  LOGON_TYPE_BATCH = 4,
  LOGON_TYPE_SERVICE = 5,
};

// True when the job user is set up with a usable token; fills the job-user
// record of the privilege layer (uids.h).
bool init_user_ids(const char* username, const char* domain);

// The logon type WINDOWS_LOGON32_TYPE names (AUTO, INTERACTIVE, NETWORK,
// BATCH or SERVICE, in any case), read once per process; AUTO when it is
// unset or names none of them.
int windows_logon_type();
// The type's name in messages; "invalid" outside 0..5.
const char* logon_type_name(int type);

// For tests: an empty token cache with ages from 1, the logon type not read
// yet, and no job user.
void reset_job_user_logon_for_tests();

}  // namespace quarlo
