// Privilege states: the identity each thread acts as.
//
// Every thread starts in PRIV_UNKNOWN and changes state only through
// set_priv. PRIV_QUARLO_FINAL and PRIV_USER_FINAL are terminal. The daemon's
// own identity is the process's; switching to the job user's identity comes
// with the accounts layer: until a job user is known, a switch to a user
// state is recorded but changes no identity.
#pragma once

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

// Whether identity switching is possible: only after allow_priv_switching,
// and only in a process running as the superuser. Cached once computed.
bool can_switch_ids();
bool allow_priv_switching();

// The state's name ("PRIV_INVALID" outside 0..6).
const char* priv_state_name(priv_state state);

// The identity a state stands for (static buffer, valid until the next call).
const char* priv_identifier(priv_state state);

// Logs whether switching is in effect and the last 16 recorded switches,
// newest first.
void print_priv_history();

// Account name and domain of the process's account, malloc'd; NULL when they
// cannot be read.
char* current_user_name();
char* current_user_domain();

// Whether the job user record is complete (filled by the accounts layer).
bool user_ids_inited();

}  // namespace quarlo

// Switches with the caller's position recorded.
#define set_priv_here(s) ::quarlo::set_priv((s), __FILE__, __LINE__, 1)
