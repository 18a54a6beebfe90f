// ProcFamilyDirect: process families tracked inside this process, one
// KillFamily per registered root, each refreshed by a periodic snapshot
// timer of the daemon core.
#pragma once

#include <map>
#include <memory>

#include "quarlo_procd/killfamily.h"
#include "quarlo_procd/proc_family_interface.h"

namespace quarlo {

class ProcFamilyDirect : public ProcFamilyInterface {
 public:
  ProcFamilyDirect() = default;
  // Deletes every family and cancels its snapshot timer.
  ~ProcFamilyDirect() override;
  ProcFamilyDirect(const ProcFamilyDirect&) = delete;
  ProcFamilyDirect& operator=(const ProcFamilyDirect&) = delete;

  bool register_subfamily(int32_t root, int32_t watcher, int32_t max_snapshot_interval) override;
  bool track_family_via_environment(int32_t root, const PidEnvID& ancestry) override;
  bool track_family_via_login(int32_t root, const char* login) override;
  bool get_usage(int32_t root, FamilyUsage& usage, bool full) override;
  bool signal_process(int32_t pid, int signal_number) override;
  bool suspend_family(int32_t root) override;
  bool continue_family(int32_t root) override;
  bool kill_family(int32_t root) override;
  bool unregister_subfamily(int32_t root) override;
  bool use_glexec_for_family(int32_t root, const char* proxy) override;
  bool quit(ProcFamilyQuitNotification notification, void* data) override;

  // The family of a root, or null (logging "no family").
  KillFamily* lookup(int32_t root);

 private:
  struct Entry {
    std::unique_ptr<KillFamily> family;
    int timer_id;
  };
  std::map<int32_t, Entry> families_;
};

}  // namespace quarlo
