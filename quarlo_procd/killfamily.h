// KillFamily: one process family tracked in this process. A snapshot
// gathers the root and its descendants (or the processes of a login) and
// keeps each member's start time, so a reused pid never takes a member's
// place and the CPU of members that have gone is kept as "exited".
#pragma once

#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quarlo_platform/processes/processes.h"
#include "quarlo_utils/accounts/uids.h"
#include "quarlo_utils/daemon_core/daemon_core_interface.h"
#include "quarlo_utils/process/pid_env_id.h"

namespace quarlo {

struct FamilyMember {
  int32_t pid;
  int32_t ppid;
  uint64_t start_ticks;
  int32_t user_time;
  int32_t sys_time;
};
static_assert(sizeof(FamilyMember) == 24);

class KillFamily : public Service {
 public:
  // The privilege argument is not used: signals are always sent as root.
  KillFamily(int32_t root, priv_state priv, bool test_only = false);
  ~KillFamily() override;
  KillFamily(const KillFamily&) = delete;
  KillFamily& operator=(const KillFamily&) = delete;

  // Refreshes the members and the CPU figures; the periodic timer's handler.
  void takesnapshot();

  void hardkill();
  void softkill(int signal_number);
  void suspend();
  void resume();

  void cpuTotals(long& sys_seconds, long& user_seconds);
  void maxImage(unsigned long& kib) const { kib = max_image_; }
  // Members in the last snapshot and a new array of their pids (null and 0
  // when there are none).
  int currentfamily(int32_t*& pids);
  void logFamily() const;

  void setAncestry(const PidEnvID* ancestry);
  void setLogin(const char* login);

  int size() const { return family_size_; }
  const std::vector<FamilyMember>& members() const { return members_; }

  // Sends one signal to one process, never to pid 0 or 1.
  void safe_kill(int32_t pid, int signal_number);

  // How long a hold or a kill waits for members asleep in the kernel that
  // neither halt nor end (10 s unless set).
  void setStillnessBound(std::chrono::milliseconds bound) { stillness_bound_ = bound; }

 private:
  void signalAll(int signal_number, bool last_first);
  // Stops every member, the ones born while it runs included, and adds
  // those the snapshot missed.
  void holdFamilyStill();
  void awaitEveryMemberEnded();
  bool awaitEach(const std::vector<int32_t>& pids, bool (*done)(quarlo_platform::ProcessId)) const;
  void countExited(const FamilyMember& member);

  bool test_only_;
  int32_t root_;
  priv_state kill_priv_ = PRIV_ROOT;
  std::vector<FamilyMember> members_;  // the last snapshot, without the zero end
  int family_size_ = 0;
  long exited_cpu_user_ = 0;
  long exited_cpu_sys_ = 0;
  long alive_cpu_user_ = 0;
  long alive_cpu_sys_ = 0;
  unsigned long max_image_ = 0;
  PidEnvID ancestry_;
  bool has_login_ = false;
  std::string login_;
  std::chrono::milliseconds stillness_bound_{10000};
};

}  // namespace quarlo
