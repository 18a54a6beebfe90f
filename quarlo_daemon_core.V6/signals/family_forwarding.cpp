// The daemon core's operations on process families, forwarded to the
// process-family service.
#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_utils/config/identity/subsystem_info.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

namespace {

// Ends in EXCEPT when no service is held, so the calls that go through here need
// Family_Service_Start first and must not follow Family_Service_Release. Ownership stays with the
// pointer passed in.
ProcFamilyInterface& family_service(const std::unique_ptr<ProcFamilyInterface>& service) {
  if (!service) EXCEPT("Assertion ERROR on (%s)", "m_proc_family != 0");
  return *service;
}

}  // namespace

void DaemonCore::Family_Service_Start() {
  // A repeated start keeps the service already held; only after a release does it create another.
  if (m_proc_family) return;
  SubsystemInfo* subsystem = get_mySubSystem();
  // The subsystem's local name wins; a null subsystem or a null local name falls back to
  // my_subsystem_name().
  const char* name = subsystem && subsystem->getLocalName() ? subsystem->getLocalName()
                                                            : my_subsystem_name();
  m_proc_family.reset(ProcFamilyInterface::newInstance(name));
  if (!m_proc_family) EXCEPT("Assertion ERROR on (%s)", "m_proc_family");
}

void DaemonCore::Family_Service_Release() { m_proc_family.reset(); }

bool DaemonCore::Family_Service_Quit(ProcFamilyQuitNotification notify, void* data) {
  // Having no service is an ordinary false here, not an EXCEPT, and notify is then not passed on.
  if (!m_proc_family) return false;
  return m_proc_family->quit(notify, data);
}

bool DaemonCore::Family_Service_Health() {
  dprintf(D_FULLDEBUG, "DaemonCore: Checking health of the proc interface\n");
  FamilyUsage usage{};
  // Health means that a usage query on the daemon's own pid succeeds; the figures themselves are
  // dropped.
  return family_service(m_proc_family).get_usage(mypid, usage, false);
}

bool DaemonCore::Family_Usage(int pid, FamilyUsage& usage, bool full) {
  return family_service(m_proc_family).get_usage(pid, usage, full);
}

bool DaemonCore::Family_Suspend(int pid) {
  return family_service(m_proc_family).suspend_family(pid);
}

bool DaemonCore::Family_Continue(int pid) {
  return family_service(m_proc_family).continue_family(pid);
}

bool DaemonCore::Family_Kill(int pid) { return family_service(m_proc_family).kill_family(pid); }

bool DaemonCore::Family_Signal(int pid, int signal_number) {
  // Logged before the attempt, so this line alone does not show that the signal was delivered.
  dprintf(D_ALWAYS, "sending signal %d to process with pid %u\n", signal_number,
          static_cast<unsigned>(pid));
  return family_service(m_proc_family).signal_process(pid, signal_number);
}

}  // namespace quarlo
