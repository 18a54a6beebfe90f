/*
 * Keeps process families in a map from root pid to a KillFamily and its timer id, and serves the
 * interface's calls from that map. Registration fills in both halves of an entry; the other family
 * operations find the entry by root and hand the work to its KillFamily, returning false when the
 * root is unknown. A true result from them says that the family was found, not that the work
 * succeeded. The timer is registered with a bare pointer to the family, so it has to be cancelled
 * before the family is destroyed.
 */
#include "quarlo_procd/proc_family_direct.h"

#include "quarlo_procapi/procapi.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

ProcFamilyDirect::~ProcFamilyDirect() {
  // A snapshot timer must never fire for a family that is gone.
  for (auto& [root, entry] : families_) {
    if (daemonCore) daemonCore->Unschedule_Timer(entry.timer_id);
  }
}

KillFamily* ProcFamilyDirect::lookup(int32_t root) {
  auto it = families_.find(root);
  if (it == families_.end()) {
    dprintf(D_ALWAYS, "ProcFamilyDirect: no family for pid %u\n", static_cast<unsigned>(root));
    return nullptr;
  }
  return it->second.family.get();
}

bool ProcFamilyDirect::register_subfamily(int32_t root, int32_t, int32_t max_snapshot_interval) {
  ScopedRuntimeProbe probe("ProcFamilyDirect::register_subfamily", 0x20000);
  auto family = std::make_unique<KillFamily>(root, PRIV_ROOT);
  // -1 stands for no timer, so without a daemon core the registration fails below instead of
  // keeping a family that nothing refreshes.
  int timer_id = -1;
  if (daemonCore) {
    timer_id = daemonCore->Schedule_PeriodicServiceTimer(
        2, static_cast<unsigned>(max_snapshot_interval),
        static_cast<DaemonCoreInterface::ServiceTimerHandler>(&KillFamily::takesnapshot),
        "KillFamily::takesnapshot", family.get());
  }
  if (timer_id == -1) {
    dprintf(D_ALWAYS, "failed to register snapshot timer for family of pid %u\n",
            static_cast<unsigned>(root));
    return false;
  }
  // A root has one entry at a time: a second registration of pid 500 leaves the first family in
  // place, cancels the timer just made and frees the new family on return. daemonCore cannot be
  // null here, since timer_id is not -1.
  if (families_.count(root) != 0) {
    dprintf(D_ALWAYS, "error inserting KillFamily for pid %u into table\n",
            static_cast<unsigned>(root));
    daemonCore->Unschedule_Timer(timer_id);
    return false;
  }
  families_[root] = Entry{std::move(family), timer_id};
  return true;
}

bool ProcFamilyDirect::track_family_via_environment(int32_t root, const PidEnvID& ancestry) {
  KillFamily* family = lookup(root);
  if (!family) return false;
  family->setAncestry(&ancestry);
  return true;
}

bool ProcFamilyDirect::track_family_via_login(int32_t root, const char* login) {
  KillFamily* family = lookup(root);
  if (!family) return false;
  family->setLogin(login);
  return true;
}

bool ProcFamilyDirect::get_usage(int32_t root, FamilyUsage& usage, bool full) {
  KillFamily* family = lookup(root);
  if (!family) return false;
  long sys_seconds = 0;
  long user_seconds = 0;
  family->cpuTotals(sys_seconds, user_seconds);
  usage.user_cpu_seconds = static_cast<int32_t>(user_seconds);
  usage.sys_cpu_seconds = static_cast<int32_t>(sys_seconds);
  unsigned long max_image = 0;
  family->maxImage(max_image);
  usage.max_image_kib = static_cast<uint32_t>(max_image);
  usage.process_count = family->size();
  usage.cpu_percent = 0;
  usage.total_image_kib = 0;
  usage.total_rss_kib = 0;
  // The totals over live members need a query of the listed processes, made only when full is set.
  // If it fails they stay 0 and the call still returns true.
  if (full) {
    int32_t* pids = nullptr;
    int count = family->currentfamily(pids);
    ProcessSample* sample = nullptr;
    int status = 0;
    if (ProcAPI::getProcSetInfo(pids, count, sample, status) != 0) {
      dprintf(D_ALWAYS, "error getting full usage info for family: %u\n",
              static_cast<unsigned>(root));
    } else {
      usage.total_image_kib = sample->image_kib;
      usage.total_rss_kib = sample->rss_kib;
      usage.cpu_percent = sample->cpuusage;
    }
    // Reached on failure too, so both pointers start as null, which delete accepts.
    delete sample;
    delete[] pids;
  }
  return true;
}

bool ProcFamilyDirect::signal_process(int32_t pid, int signal_number) {
  // The pid is looked up as a family root, so a pid that is merely a member of a family gives
  // false.
  KillFamily* family = lookup(pid);
  if (!family) return false;
  family->softkill(signal_number);
  return true;
}

bool ProcFamilyDirect::suspend_family(int32_t root) {
  KillFamily* family = lookup(root);
  if (!family) return false;
  family->suspend();
  return true;
}

bool ProcFamilyDirect::continue_family(int32_t root) {
  KillFamily* family = lookup(root);
  if (!family) return false;
  family->resume();
  return true;
}

bool ProcFamilyDirect::kill_family(int32_t root) {
  KillFamily* family = lookup(root);
  if (!family) return false;
  family->hardkill();
  return true;
}

bool ProcFamilyDirect::unregister_subfamily(int32_t root) {
  auto it = families_.find(root);
  if (it == families_.end()) {
    dprintf(D_ALWAYS, "ProcFamilyDirect: no family registered for pid %u\n",
            static_cast<unsigned>(root));
    return false;
  }
  if (daemonCore) daemonCore->Unschedule_Timer(it->second.timer_id);
  families_.erase(it);
  return true;
}

bool ProcFamilyDirect::use_glexec_for_family(int32_t, const char*) { return false; }

// No daemon is involved, so the notification is neither stored nor called.
bool ProcFamilyDirect::quit(ProcFamilyQuitNotification, void*) { return false; }

}  // namespace quarlo
