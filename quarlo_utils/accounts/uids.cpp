// The privilege-state machine, its switch history and the names of states.
#include "quarlo_utils/accounts/uids.h"

#include <cstdio>
#include <ctime>

#include "quarlo_platform/identity/last_error.h"
#include "quarlo_utils/accounts/token_cache.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

namespace {

// Kept per thread because impersonation is per thread too; one thread's switch leaves the state of
// the others alone.
thread_local priv_state thread_state = PRIV_UNKNOWN;

// Starts at 1, so no identity changes until allow_priv_switching clears it.
int switching_disabled = 1;
int can_switch_result = 0;
bool can_switch_computed = false;

struct HistoryEntry {
  time_t when;
  priv_state state;
  int line;
  const char* file;
};
constexpr int kHistorySize = 16;
// A ring: history_next is the slot to write next. Entries keep the file pointer as given, so it
// must outlive the history, as a __FILE__ literal does.
HistoryEntry history[kHistorySize];
int history_next = 0;
int history_count = 0;

// Indexed by the numeric value of priv_state, so the order must follow the enum, and a new state
// also needs the bound in priv_state_name raised.
const char* const state_names[] = {"PRIV_UNKNOWN",      "PRIV_ROOT", "PRIV_QUARLO",
                                   "PRIV_QUARLO_FINAL", "PRIV_USER", "PRIV_USER_FINAL",
                                   "PRIV_FILE_OWNER"};

void record_switch(priv_state old_state, priv_state new_state, const char* file, int line) {
  dprintf(D_PRIV, "%s --> %s at %s:%d\n", priv_state_name(old_state), priv_state_name(new_state),
          file ? file : "", line);
  history[history_next] = HistoryEntry{time(nullptr), new_state, line, file};
  // After 16 switches the index is back at 0 and the count stays at 16; the 17th overwrites slot
  // 0, the oldest entry.
  history_next = (history_next + 1) % kHistorySize;
  if (history_count < kHistorySize) ++history_count;
}

// PRIV_QUARLO_FINAL is left out on purpose of the test in set_priv: entering it must be a real
// switch, or the thread would not become final.
bool is_daemon_side(priv_state s) { return s == PRIV_ROOT || s == PRIV_QUARLO; }

// Back to the process's own identity. A thread that cannot get back would
// go on acting as the user while its state says otherwise.
void act_as_process() {
  if (!quarlo_platform::revert_to_self()) {
    EXCEPT("set_priv() could not return to the process identity, err=%u",
           quarlo_platform::last_error());
  }
}

// Acts as the job user. Returns false only when the caller must give up
// without recording the switch (no token, not logging).
bool act_as_job_user(priv_state old_state, int dologging) {
  if (dologging && dprintf_category_enabled(D_FULLDEBUG)) {
    dprintf(D_FULLDEBUG, "TokenCache contents: \n%s", token_cache().listText().c_str());
  }
  quarlo_platform::Token* token = job_user_token();
  if (token != nullptr) {
    // The state says nothing about what a PRIV_UNKNOWN thread may be impersonating, so it goes
    // back to the process identity before taking on the user's.
    if (old_state == PRIV_UNKNOWN) act_as_process();
    if (!quarlo_platform::impersonate(*token)) {
      dprintf(D_ALWAYS, "ImpersonateLoggedOnUser() failed, err=%d\n",
              static_cast<int>(quarlo_platform::last_error()));
      // Going on would run the caller's user work as the daemon.
      EXCEPT("set_user_priv() failed!");
    }
    return true;
  }
  // A record marked complete but without a token is a contradiction, and the process ends rather
  // than run user work as the daemon.
  if (user_ids_inited()) EXCEPT("set_user_priv() failed!");
  if (!dologging) return false;
  dprintf(D_ALWAYS, "set_user_priv() called when UserIds not inited!\n");
  return true;
}

}  // namespace

const char* priv_state_name(priv_state state) {
  const int s = static_cast<int>(state);
  return (s < 0 || s > 6) ? "PRIV_INVALID" : state_names[s];
}

priv_state current_priv_state() { return thread_state; }

bool can_switch_ids() {
  // Tested before the cache, so a call made too early answers false without fixing that answer for
  // later calls.
  if (switching_disabled) return false;
  if (!can_switch_computed) {
    // Asks about the process token, so the answer is the same when the calling thread is
    // impersonating. A failed lookup counts as "cannot switch" and is cached like any other
    // result.
    const std::unique_ptr<quarlo_platform::Sid> sid = my_user_Sid();
    can_switch_result = (sid && sid->is_local_system()) ? 1 : 0;
    can_switch_computed = true;
  }
  return can_switch_result != 0;
}

bool allow_priv_switching() {
  // Lifting the ban is not enough by itself: the result still depends on the process account,
  // which is looked up here if it was not before.
  switching_disabled = 0;
  return can_switch_ids();
}

priv_state set_priv(priv_state new_state, const char* file, int line, int dologging) {
  const priv_state old_state = thread_state;
  // Skips the switch when the state stays the same or moves between PRIV_ROOT and PRIV_QUARLO. In
  // the latter case thread_state keeps its old value: from PRIV_ROOT, asking for PRIV_QUARLO
  // leaves PRIV_ROOT. Asking for a final state again also passes here without the warning below.
  if (!(is_daemon_side(new_state) && is_daemon_side(old_state)) && new_state != old_state) {
    if (old_state == PRIV_USER_FINAL) {
      if (dologging) dprintf(D_ALWAYS, "warning: attempted switch out of PRIV_USER_FINAL\n");
      return PRIV_USER_FINAL;
    }
    if (old_state == PRIV_QUARLO_FINAL) {
      if (dologging) dprintf(D_ALWAYS, "warning: attempted switch out of PRIV_QUARLO_FINAL\n");
      return PRIV_QUARLO_FINAL;
    }
    // Set before the test for switching, so the state is tracked even in a process that never
    // impersonates.
    thread_state = new_state;
    if (can_switch_ids()) {
      switch (new_state) {
        // A thread that never chose a state acts as the process: a return
        // to PRIV_UNKNOWN (set_priv(previous) after a user switch) must
        // not leave it acting as the job user.
        case PRIV_UNKNOWN:
        case PRIV_ROOT:
        case PRIV_QUARLO:
        case PRIV_QUARLO_FINAL: act_as_process(); break;
        case PRIV_USER:
        case PRIV_USER_FINAL:
          if (!act_as_job_user(old_state, dologging)) return old_state;
          break;
        default:
          if (!dologging) return old_state;
          dprintf(D_ALWAYS, "set_priv: Unknown priv state %d\n", static_cast<int>(new_state));
          break;
      }
    }
  }
  // Records thread_state rather than new_state, so the history shows the state the thread is
  // really in. Refused switches have returned earlier and leave no entry.
  if (dologging) record_switch(old_state, thread_state, file, line);
  return old_state;
}

void reset_uids_for_tests() {
  // The thread stops impersonating before the job user is forgotten at the end. Only the calling
  // thread is reset; others keep their own thread_state.
  act_as_process();
  thread_state = PRIV_UNKNOWN;
  switching_disabled = 1;
  can_switch_result = 0;
  can_switch_computed = false;
  history_next = 0;
  history_count = 0;
  forget_user_ids();
}

const char* priv_identifier(priv_state state) {
  thread_local char buffer[256];
  switch (state) {
    case PRIV_UNKNOWN: snprintf(buffer, sizeof buffer, "unknown user"); break;
    case PRIV_ROOT:
    case PRIV_QUARLO:
    case PRIV_QUARLO_FINAL: snprintf(buffer, sizeof buffer, "SuperUser (system)"); break;
    case PRIV_USER:
    case PRIV_USER_FINAL:
      // With a job-user record the answer is "name@domain". Without one, a process that can switch
      // ends here, since the caller skipped the logon; one that cannot switch still acts as itself
      // and gets the daemon's text.
      if (user_ids_inited()) {
        snprintf(buffer, sizeof buffer, "%s@%s", job_user_name() ? job_user_name() : "",
                 job_user_domain() ? job_user_domain() : "");
      } else if (can_switch_ids()) {
        EXCEPT(
            "Programmer Error: priv_identifier() called for %s, but user ids are not "
            "initialized",
            priv_state_name(state));
      } else {
        snprintf(buffer, sizeof buffer, "SuperUser (system)");
      }
      break;
    case PRIV_FILE_OWNER:
      if (can_switch_ids()) {
        EXCEPT(
            "Programmer Error: priv_identifier() called for PRIV_FILE_OWNER, but owner ids "
            "are not initialized");
      }
      snprintf(buffer, sizeof buffer, "SuperUser (system)");
      break;
    default:
      EXCEPT("Programmer error: unknown state (%d) in priv_identifier", static_cast<int>(state));
  }
  return buffer;
}

void print_priv_history() {
  if (can_switch_ids()) {
    dprintf(D_ALWAYS, "running as root; privilege switching in effect\n");
  } else {
    dprintf(D_ALWAYS, "running as non-root; no privilege switching\n");
  }
  for (int i = 0; i < history_count && i < kHistorySize; ++i) {
    // Walks back from the newest entry, with the second modulo keeping the index positive. With
    // history_next at 2, i = 0, 1, 2 gives 1, 0 and then -1, which becomes 15.
    const HistoryEntry& e =
        history[((history_next - 1 - i) % kHistorySize + kHistorySize) % kHistorySize];
    char when[32];
    ctime_r(&e.when, when);
    // The format has no line end of its own because the text from ctime_r already ends in one.
    dprintf(D_ALWAYS, "--> %s at %s:%d %s", priv_state_name(e.state), e.file ? e.file : "", e.line,
            when);
  }
}

}  // namespace quarlo
