// ProcFamilyProxy: process families tracked by the process-tracking daemon.
// The proxy starts the daemon as a child of the daemon core (unless an
// ancestor process already did and left its address in the environment),
// forwards every family operation through a ProcFamilyClient, learns of the
// daemon's exit through a reaper, restarts it after a failure, and stops it
// at the end.
#pragma once

#include <memory>
#include <string>

#include "quarlo_procd/proc_family_client.h"
#include "quarlo_procd/proc_family_interface.h"
#include "quarlo_utils/daemon_core/daemon_core_interface.h"

namespace quarlo {

class ProcFamilyProxy;

// Passes the daemon's exit from the daemon core's reaper to the proxy.
class ProcFamilyProxyReaperHelper : public Service {
 public:
  explicit ProcFamilyProxyReaperHelper(ProcFamilyProxy* proxy) : proxy_(proxy) {}
  int procd_reaper(int pid, int exit_status);

 private:
  ProcFamilyProxy* proxy_;
};

class ProcFamilyProxy : public ProcFamilyInterface {
 public:
  // suffix: appended to the daemon's base address with a "."; null for none.
  explicit ProcFamilyProxy(const char* address_suffix);
  ~ProcFamilyProxy() override;
  ProcFamilyProxy(const ProcFamilyProxy&) = delete;
  ProcFamilyProxy& operator=(const ProcFamilyProxy&) = delete;

  QUARLO_PROC_FAMILY_OVERRIDES

  // The daemon's exit, from the reaper.
  void procdExited(int pid, int exit_status);

  const std::string& address() const { return m_procd_addr; }
  int procd_pid() const { return m_procd_pid; }

 private:
  bool start_procd();
  // Reads the procd's standard error until it closes it unwritten (ready:
  // true) or says why it could not start (stopped: false).
  bool wait_until_procd_ready(int read_end);
  bool stopProcd();
  // After a failed exchange or the daemon's death: a new client, and a new
  // daemon when this proxy runs its own. Ends the process when that cannot
  // be had.
  void recover_from_procd_error(bool daemon_reaped);
  // Runs one exchange until it works, recovering in between; the failures
  // of one request are counted across recoveries.
  template <typename Exchange>
  bool forward_with_recovery(const char* operation, Exchange exchange);

  std::string m_procd_addr;
  std::string m_log_path;
  int m_procd_pid = -1;
  int m_former_pid = -1;
  std::unique_ptr<ProcFamilyClient> m_client;
  std::unique_ptr<ProcFamilyProxyReaperHelper> m_reaper_helper;
  int m_reaper_id = 0;
  ProcFamilyQuitNotification m_notification = nullptr;
  void* m_notification_data = nullptr;
};

}  // namespace quarlo
