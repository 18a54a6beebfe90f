/*
 * Lets code use the daemon core's timers and permission check through free functions. Each one
 * fetches DaemonCore::current() afresh and tests it for null before forwarding, so callers need
 * not keep a pointer that could outlast the core.
 */
#include "quarlo_daemon_core.V6/loop/current_core.h"

#include "quarlo_daemon_core.V6/loop/daemon_core.h"

namespace quarlo {

int current_core_schedule_timer(unsigned delay, void (*handler)(), const char* description) {
  DaemonCore* core = DaemonCore::current();
  return core ? core->Schedule_Timer(delay, handler, description) : -1;
}

bool current_core_reschedule_timer(int id, unsigned delay, unsigned period) {
  DaemonCore* core = DaemonCore::current();
  if (core) core->Reschedule_Timer(id, delay, period);
  // Reports only that a core exists; the int that Reschedule_Timer returns is dropped.
  return core != nullptr;
}

void current_core_unschedule_timer(int id) {
  if (DaemonCore* core = DaemonCore::current()) core->Unschedule_Timer(id);
}

bool current_core_grants(const char* operation, PermissionLevel level, const quarlo_sockaddr& peer,
                         const char* user, uint32_t log_flags) {
  DaemonCore* core = DaemonCore::current();
  // Exactly 1 grants. Any other answer, or no core, is a refusal.
  return core && core->VerifyPermission(operation, level, peer, user, log_flags) == 1;
}

}  // namespace quarlo
