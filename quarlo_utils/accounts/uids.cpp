#include "quarlo_utils/accounts/uids.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "quarlo_platform/identity.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

namespace {

thread_local priv_state thread_state = PRIV_UNKNOWN;

int switching_disabled = 1;
int can_switch_result = 0;
bool can_switch_computed = false;
int UserIdsInited = 0;

struct HistoryEntry {
  time_t when;
  priv_state state;
  int line;
  const char* file;
};
HistoryEntry history[16];
int history_next = 0;
int history_count = 0;

const char* const state_names[] = {"PRIV_UNKNOWN",     "PRIV_ROOT",       "PRIV_QUARLO",
                                   "PRIV_QUARLO_FINAL", "PRIV_USER",      "PRIV_USER_FINAL",
                                   "PRIV_FILE_OWNER"};

void record_switch(priv_state old_state, priv_state new_state, const char* file, int line) {
  dprintf(D_PRIV, "%s --> %s at %s:%d\n", priv_state_name(old_state), priv_state_name(new_state),
          file ? file : "", line);
  history[history_next] = HistoryEntry{time(nullptr), new_state, line, file};
  history_next = (history_next + 1) % 16;
  if (history_count < 16) ++history_count;
}

}  // namespace

const char* priv_state_name(priv_state state) {
  const int s = static_cast<int>(state);
  return (s < 0 || s > 6) ? "PRIV_INVALID" : state_names[s];
}

priv_state current_priv_state() { return thread_state; }

bool user_ids_inited() { return UserIdsInited != 0; }

bool can_switch_ids() {
  if (switching_disabled) return false;
  if (!can_switch_computed) {
    // The superuser stands for the local-system account here.
    can_switch_result = quarlo_platform::thread_effective_uid() == 0 ? 1 : 0;
    can_switch_computed = true;
  }
  return can_switch_result != 0;
}

bool allow_priv_switching() {
  switching_disabled = 0;
  return can_switch_ids();
}

priv_state set_priv(priv_state new_state, const char* file, int line, int dologging) {
  const priv_state old_state = thread_state;
  const bool daemon_side = [](priv_state s) { return s == PRIV_ROOT || s == PRIV_QUARLO; }(new_state);
  const bool was_daemon_side = old_state == PRIV_ROOT || old_state == PRIV_QUARLO;
  if (!(daemon_side && was_daemon_side) && new_state != old_state) {
    if (old_state == PRIV_USER_FINAL) {
      if (dologging) dprintf(D_ALWAYS, "warning: attempted switch out of PRIV_USER_FINAL\n");
      return PRIV_USER_FINAL;
    }
    if (old_state == PRIV_QUARLO_FINAL) {
      if (dologging) dprintf(D_ALWAYS, "warning: attempted switch out of PRIV_QUARLO_FINAL\n");
      return PRIV_QUARLO_FINAL;
    }
    thread_state = new_state;
    if (can_switch_ids() && new_state != PRIV_UNKNOWN) {
      switch (new_state) {
        case PRIV_ROOT:
        case PRIV_QUARLO:
        case PRIV_QUARLO_FINAL:
          // No thread here ever takes on another identity yet, so every
          // thread already acts as the process.
          break;
        case PRIV_USER:
        case PRIV_USER_FINAL:
          // The job user's record comes from the accounts layer; without it
          // there is nothing to act as.
          if (UserIdsInited) EXCEPT("set_user_priv() failed!");
          if (!dologging) return old_state;
          dprintf(D_ALWAYS, "set_user_priv() called when UserIds not inited!\n");
          break;
        default:
          if (!dologging) return old_state;
          dprintf(D_ALWAYS, "set_priv: Unknown priv state %d\n", static_cast<int>(new_state));
          break;
      }
    }
  }
  if (dologging) record_switch(old_state, thread_state, file, line);
  return old_state;
}

const char* priv_identifier(priv_state state) {
  static char buffer[256];
  switch (state) {
    case PRIV_UNKNOWN:
      snprintf(buffer, sizeof buffer, "unknown user");
      break;
    case PRIV_ROOT:
    case PRIV_QUARLO:
      snprintf(buffer, sizeof buffer, "SuperUser (system)");
      break;
    case PRIV_USER:
    case PRIV_USER_FINAL:
      if (can_switch_ids()) {
        EXCEPT("Programmer Error: priv_identifier() called for %s, but user ids are not "
               "initialized",
               priv_state_name(state));
      }
      snprintf(buffer, sizeof buffer, "SuperUser (system)");
      break;
    case PRIV_FILE_OWNER:
      if (can_switch_ids()) {
        EXCEPT("Programmer Error: priv_identifier() called for PRIV_FILE_OWNER, but owner ids "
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
  for (int i = 0; i < history_count && i < 16; ++i) {
    const HistoryEntry& e = history[((history_next - 1 - i) % 16 + 16) % 16];
    char when[32];
    ctime_r(&e.when, when);
    dprintf(D_ALWAYS, "--> %s at %s:%d %s", priv_state_name(e.state), e.file ? e.file : "", e.line,
            when);
  }
}

char* current_user_name() {
  quarlo_platform::UserAccount account;
  if (!quarlo_platform::user_by_id(quarlo_platform::thread_effective_uid(), &account)) {
    return nullptr;
  }
  return strdup(account.name.c_str());
}

char* current_user_domain() {
  // Local accounts belong to the machine they are defined on.
  std::string host;
  if (!quarlo_platform::host_name(&host)) return strdup("");
  return strdup(host.substr(0, host.find('.')).c_str());
}

}  // namespace quarlo
