// The one interface through which a daemon finds, measures, signals and
// kills the families of the processes it starts: either tracked in this
// process (ProcFamilyDirect) or by the process-tracking daemon
// (ProcFamilyProxy).
#pragma once

#include <cstdint>

#include "quarlo_utils/process/pid_env_id.h"

namespace quarlo {

// Usage of a family; also the layout of the daemon's usage reply.
struct FamilyUsage {
  int32_t user_cpu_seconds;   // exited members included
  int32_t sys_cpu_seconds;    // exited members included
  double cpu_percent;         // summed over the live members
  uint32_t max_image_kib;     // largest summed working set seen
  uint32_t total_image_kib;   // live members
  uint32_t total_rss_kib;     // live members
  int32_t process_count;      // members at the last snapshot
  unsigned char further[40];  // the daemon's own figures
};
static_assert(sizeof(FamilyUsage) == 72);

// Called once when the daemon told to exit has exited.
using ProcFamilyQuitNotification = void (*)(void* data, int pid, int exit_status);

class ProcFamilyInterface {
 public:
  // The tracker for the whole daemon, chosen from the configuration.
  static ProcFamilyInterface* newInstance(const char* subsystem);

  virtual ~ProcFamilyInterface() = default;

  virtual bool register_subfamily(int32_t root, int32_t watcher, int32_t max_snapshot_interval) = 0;
  virtual bool track_family_via_environment(int32_t root, const PidEnvID& ancestry) = 0;
  virtual bool track_family_via_login(int32_t root, const char* login) = 0;
  virtual bool get_usage(int32_t root, FamilyUsage& usage, bool full) = 0;
  virtual bool signal_process(int32_t pid, int signal_number) = 0;
  virtual bool suspend_family(int32_t root) = 0;
  virtual bool continue_family(int32_t root) = 0;
  virtual bool kill_family(int32_t root) = 0;
  virtual bool unregister_subfamily(int32_t root) = 0;
  virtual bool use_glexec_for_family(int32_t root, const char* proxy) = 0;
  virtual bool quit(ProcFamilyQuitNotification notification, void* data) = 0;
};

}  // namespace quarlo
