// Privilege states: the identity each thread acts as.
//
// Every thread starts in PRIV_UNKNOWN and changes state only through
// set_priv; a thread in PRIV_UNKNOWN, a return to it included, acts as the
// process. PRIV_ROOT and PRIV_QUARLO both stand for the process's own
// identity; PRIV_USER acts as the job user by impersonating the job user's
// token on the calling thread only. PRIV_QUARLO_FINAL and PRIV_USER_FINAL are
// terminal. Identities change only in a process that called
// allow_priv_switching and runs as the superuser (the local-system account,
// S-1-5-18); elsewhere the states are tracked but nothing is impersonated.
//
// The job-user record (name, domain, token) is filled by the job-user logon
// and emptied by forget_user_ids; the token belongs to the logon's token
// cache and is never closed here.
#pragma once

#include <cstdint>
#include <memory>

#include "quarlo_platform/identity/identity.h"

namespace quarlo {

enum priv_state {
  PRIV_UNKNOWN = 0,
  PRIV_ROOT = 1,
  PRIV_QUARLO = 2,
  PRIV_QUARLO_FINAL = 3,
  PRIV_USER = 4,
  PRIV_USER_FINAL = 5,
  PRIV_FILE_OWNER = 6,
};

// Switches the calling thread to new_state and returns the state it was in.
// file and line name the caller in the switch history; with dologging 0 the
// switch is neither logged nor recorded (the logging core's own switches).
// In a process that can switch, failing to act as the job user ends the
// process ("set_user_priv() failed!"): work meant for the user must never
// run as the daemon.
priv_state set_priv(priv_state new_state, const char* file, int line, int dologging);

// The calling thread's state.
priv_state current_priv_state();

// Acts as `state` for the life of the object, then returns to the state it
// found. The switches are neither logged nor recorded, so the logging
// facility can use it on its own paths.
class QuietPrivScope {
 public:
  explicit QuietPrivScope(priv_state state) : previous_(set_priv(state, __FILE__, __LINE__, 0)) {}
  ~QuietPrivScope() { set_priv(previous_, __FILE__, __LINE__, 0); }
  QuietPrivScope(const QuietPrivScope&) = delete;
  QuietPrivScope& operator=(const QuietPrivScope&) = delete;

 private:
  priv_state previous_;
};

void forget_user_ids();  // see the job-user record below

// Remembers the calling thread's state when made and switches back to it
// (logged and recorded) when its scope ends, PRIV_UNKNOWN included, so a
// thread that never chose a state acts as the process again; then forgets
// the job user when asked to.
class ScopedPrivSwitch {
 public:
  explicit ScopedPrivSwitch(bool forget_user = false)
      : saved_(current_priv_state()), forget_user_(forget_user) {}
  ~ScopedPrivSwitch() {
    set_priv(saved_, __FILE__, __LINE__, 1);
    if (forget_user_) forget_user_ids();
  }
  ScopedPrivSwitch(const ScopedPrivSwitch&) = delete;
  ScopedPrivSwitch& operator=(const ScopedPrivSwitch&) = delete;

 private:
  priv_state saved_;
  bool forget_user_;
};

// Whether identity switching is possible: only after allow_priv_switching,
// and only when the process account is the local-system account. Cached
// once computed.
bool can_switch_ids();
bool allow_priv_switching();

// Whether the process account (never a thread's impersonated one) is the
// local-system account.
bool is_root();
// The process account's security identifier; null on failure.
std::unique_ptr<quarlo_platform::Sid> my_user_Sid();
// The calling thread's impersonation token if it has one, else the process
// token; null on failure. Close it with quarlo_platform::close_token.
quarlo_platform::Token* open_current_token();
// "<domain>/<name>" of the process account, worked out once.
const char* process_account_text();

// The state's name ("PRIV_INVALID" outside 0..6).
const char* priv_state_name(priv_state state);

// The identity a state stands for. One buffer per thread, valid until the
// thread's next call.
const char* priv_identifier(priv_state state);

// Logs whether switching is in effect and the last 16 recorded switches,
// newest first.
void print_priv_history();

// Name and domain of the account the calling thread acts as, malloc'd.
// current_user_name gives NULL and current_user_domain "" when the account
// cannot be looked up.
char* current_user_name();
char* current_user_domain();

// ---- the job-user record ----

quarlo_platform::Token* job_user_token();
// The remembered name and domain (not copies), or NULL.
const char* job_user_name();
const char* job_user_domain();
// Whether the record is complete and its token usable.
bool user_ids_inited();

// Setters for the job-user logon. The token is only referred to.
void set_job_user_token(quarlo_platform::Token* token);
// Remembers copies of name and domain; with replace false, only the ones
// not remembered yet.
void remember_job_user(const char* name, const char* domain, bool replace);
void set_user_ids_inited(bool inited);

// Frees the remembered name and domain, drops the token reference and
// clears the inited flag.
void forget_user_ids();

// "system": the account a daemon that can switch runs as.
const char* daemon_account_name();
// Always 999999: the runtime's numeric-root tests never match here.
int process_uid();
// Called by the daemon core on reconfiguration and at exit; nothing to do.
void uids_reconfig_hook();
void uids_shutdown_hook();

// The text of a platform error code; 0 means the calling thread's last
// error. The host's own text for a code that came from a host error, this
// layer's short text for a code an emulated service gave, "Unknown error"
// otherwise. One buffer per thread, valid until the thread's next call.
const char* windows_error_text(uint32_t code);

// For tests: switching not allowed again, nothing cached, no history, no
// job user, and the calling thread back in PRIV_UNKNOWN as the process.
void reset_uids_for_tests();

}  // namespace quarlo

// Switches with the caller's position recorded.
#define set_priv_here(s) ::quarlo::set_priv((s), __FILE__, __LINE__, 1)
