// The launcher's operations on process families, forwarded to the
// process-family service.
#include "quarlo_daemon_core.V6/processes/process_launcher.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/subsystem_info.h"

namespace quarlo {

namespace {

// Gives the operations below their service and stops the daemon through EXCEPT when there is none,
// so familyServiceStart must have run before them.
ProcFamilyInterface& family_service(const std::unique_ptr<ProcFamilyInterface>& service) {
  if (!service) EXCEPT("Assertion ERROR on (%s)", "m_proc_family != 0");
  return *service;
}

}  // namespace

void ProcessLauncher::familyServiceStart() {
  // A repeated call keeps the running service; only after familyServiceRelease is a new one made.
  if (family_) return;
  SubsystemInfo* subsystem = get_mySubSystem();
  const char* name =
      subsystem && subsystem->getLocalName() ? subsystem->getLocalName() : my_subsystem_name();
  family_.reset(ProcFamilyInterface::newInstance(name));
  if (!family_) EXCEPT("Assertion ERROR on (%s)", "m_proc_family");
}

bool ProcessLauncher::familyServiceQuit(ProcFamilyQuitNotification notify, void* data) {
  // Having no service is an ordinary answer here, false, not an EXCEPT as in the operations that
  // go through family_service.
  if (!family_) return false;
  return family_->quit(notify, data);
}

bool ProcessLauncher::familyServiceHealth() {
  dprintf(D_FULLDEBUG, "DaemonCore: Checking health of the proc interface\n");
  FamilyUsage usage{};
  // The probe is a usage query for the daemon's own pid; the figures are dropped and only its
  // success counts.
  return family_service(family_).get_usage(ownPid_, usage, false);
}

bool ProcessLauncher::familyUsage(int pid, FamilyUsage& usage, bool full) {
  return family_service(family_).get_usage(pid, usage, full);
}

bool ProcessLauncher::familySuspend(int pid) { return family_service(family_).suspend_family(pid); }

bool ProcessLauncher::familyContinue(int pid) {
  return family_service(family_).continue_family(pid);
}

bool ProcessLauncher::familyKill(int pid) { return family_service(family_).kill_family(pid); }

// Passes the signal to signal_process for the one pid, where suspend, continue and kill act on the
// pid's whole family.
bool ProcessLauncher::familySignal(int pid, int signal_number) {
  dprintf(D_ALWAYS, "sending signal %d to process with pid %u\n", signal_number,
          static_cast<unsigned>(pid));
  return family_service(family_).signal_process(pid, signal_number);
}

}  // namespace quarlo
