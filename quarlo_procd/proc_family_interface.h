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

// The operations of a process-family tracker, listed once: the interface
// declares each pure, and every tracker declares its overrides from the
// same list, so a signature changes in one place.
#define QUARLO_PROC_FAMILY_OPERATIONS(OPERATION)                                                   \
  OPERATION(bool register_subfamily(int32_t root, int32_t watcher, int32_t max_snapshot_interval)) \
  OPERATION(bool track_family_via_environment(int32_t root, const PidEnvID& ancestry))             \
  OPERATION(bool track_family_via_login(int32_t root, const char* login))                          \
  OPERATION(bool get_usage(int32_t root, FamilyUsage& usage, bool full))                           \
  OPERATION(bool signal_process(int32_t pid, int signal_number))                                   \
  OPERATION(bool suspend_family(int32_t root))                                                     \
  OPERATION(bool continue_family(int32_t root))                                                    \
  OPERATION(bool kill_family(int32_t root))                                                        \
  OPERATION(bool unregister_subfamily(int32_t root))                                               \
  OPERATION(bool use_glexec_for_family(int32_t root, const char* proxy))                           \
  OPERATION(bool quit(ProcFamilyQuitNotification notification, void* data))

class ProcFamilyInterface {
 public:
  // The tracker for the whole daemon, chosen from the configuration.
  static ProcFamilyInterface* newInstance(const char* subsystem);

  virtual ~ProcFamilyInterface() = default;

#define QUARLO_PROC_FAMILY_PURE(signature) virtual signature = 0;
  QUARLO_PROC_FAMILY_OPERATIONS(QUARLO_PROC_FAMILY_PURE)
#undef QUARLO_PROC_FAMILY_PURE
};

// Declares a tracker's overrides of every operation.
#define QUARLO_PROC_FAMILY_OVERRIDE(signature) signature override;
#define QUARLO_PROC_FAMILY_OVERRIDES QUARLO_PROC_FAMILY_OPERATIONS(QUARLO_PROC_FAMILY_OVERRIDE)

}  // namespace quarlo
