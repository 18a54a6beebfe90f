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

  QUARLO_PROC_FAMILY_OVERRIDES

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
