#include "quarlo_procd/killfamily.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "quarlo_platform/identity/last_error.h"
#include "quarlo_platform/processes/process_signals.h"
#include "quarlo_platform/processes/process_table.h"
#include "quarlo_procapi/procapi.h"
#include "quarlo_utils/containers/ExtArray.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

namespace {

// Samples of the running processes among pids, from one reading of the
// process table: a reading per member made a family of hundreds on a busy
// host take minutes to kill.
class Samples {
 public:
  explicit Samples(const std::vector<int32_t>& pids) {
    if (!ProcAPI::getProcInfos(pids, samples_)) samples_.clear();
  }
  // Null when pid does not run or could not be read.
  const ProcessSample* of(int32_t pid) const {
    const auto found = samples_.find(pid);
    return found == samples_.end() ? nullptr : &found->second;
  }

 private:
  std::unordered_map<int32_t, ProcessSample> samples_;
};

std::vector<int32_t> pids_of(const std::vector<FamilyMember>& members) {
  std::vector<int32_t> pids;
  pids.reserve(members.size());
  for (const FamilyMember& member : members) pids.push_back(member.pid);
  return pids;
}

// The pids of a gathered list, up to its terminating 0.
void append_pids(ExtArray<int32_t>& list, std::vector<int32_t>& out, int32_t skip) {
  for (int i = 0; i <= list.getlast() && list[i] != 0; ++i) {
    if (list[i] != skip) out.push_back(list[i]);
  }
}

}  // namespace

KillFamily::KillFamily(int32_t root, priv_state, bool test_only)
    : test_only_(test_only), root_(root) {
  dprintf(D_PROCFAMILY, "Created new KillFamily w/ pid %d as parent\n", root_);
}

KillFamily::~KillFamily() {
  dprintf(D_PROCFAMILY, "Deleted KillFamily w/ pid %d as parent\n", root_);
}

void KillFamily::countExited(const FamilyMember& member) {
  exited_cpu_user_ += member.user_time;
  exited_cpu_sys_ += member.sys_time;
}

void KillFamily::takesnapshot() {
  priv_state previous = set_priv(PRIV_ROOT, __FILE__, __LINE__, 1);

  std::vector<int32_t> pids;
  ExtArray<int32_t> gathered(64);
  int status = 0;
  int failed = has_login_ ? ProcAPI::getPidFamilyByLogin(login_.c_str(), gathered)
                          : ProcAPI::getPidFamily(root_, &ancestry_, gathered, status);
  if (failed != 0) {
    dprintf(D_PROCFAMILY,
            "KillFamily::takesnapshot: getPidFamily(%d) failed. Could not find the pid or any "
            "family members.\n",
            root_);
  } else {
    append_pids(gathered, pids, 0);
  }

  // The members found so far, with those found below reparented members.
  std::set<int32_t> listed_pids(pids.begin(), pids.end());
  const Samples previous_members(pids_of(members_));
  for (const FamilyMember& member : members_) {
    const int32_t p = member.pid;
    const bool listed = listed_pids.count(p) != 0;
    const ProcessSample* now = previous_members.of(p);
    if (listed) {
      // Same pid, another process: the member has gone.
      if (now && now->start_ticks != member.start_ticks) countExited(member);
      continue;
    }
    if (!now || now->start_ticks != member.start_ticks) {
      countExited(member);
      continue;
    }
    // Still the same process, yet no longer found by parent links
    // (reparented): it stays a member, with its own descendants.
    const size_t known = pids.size();
    pids.push_back(p);
    if (!has_login_) {
      ExtArray<int32_t> below(64);
      if (ProcAPI::getPidFamily(p, &ancestry_, below, status) != 0) {
        countExited(member);
      } else {
        append_pids(below, pids, p);
      }
    }
    listed_pids.insert(pids.begin() + static_cast<std::ptrdiff_t>(known), pids.end());
  }

  std::vector<FamilyMember> fresh;
  alive_cpu_user_ = 0;
  alive_cpu_sys_ = 0;
  unsigned long image = 0;
  const Samples found(pids);
  for (int32_t pid : pids) {
    const ProcessSample* sample = found.of(pid);
    if (!sample) continue;
    fresh.push_back({pid, sample->ppid, sample->start_ticks, sample->user_time, sample->sys_time});
    alive_cpu_user_ += sample->user_time;
    alive_cpu_sys_ += sample->sys_time;
    image += sample->rss_kib;
  }
  if (image > max_image_) max_image_ = image;
  members_ = std::move(fresh);
  family_size_ = static_cast<int>(members_.size());
  if (dprintf_category_enabled(D_PROCFAMILY)) logFamily();

  set_priv(previous, __FILE__, __LINE__, 1);
}

void KillFamily::logFamily() const {
  dprintf(D_PROCFAMILY, "KillFamily: parent: %d family:", root_);
  for (const FamilyMember& member : members_) {
    dprintf(D_PROCFAMILY | D_NOHEADER, " %d", member.pid);
  }
  dprintf(D_PROCFAMILY | D_NOHEADER, "\n");
  dprintf(D_PROCFAMILY, "KillFamily: alive_cpu_user = %ld, exited_cpu = %ld, max_image = %luk\n",
          alive_cpu_user_, exited_cpu_user_, max_image_);
}

void KillFamily::signalAll(int signal_number, bool last_first) {
  // Runs end before a member whose recorded parent is 1: a process that
  // was reparented starts a run of its own.
  size_t start = 0;
  const size_t count = members_.size();
  for (size_t i = 0; i <= count; ++i) {
    const bool run_ends = i == count || (i > start && members_[i].ppid == 1);
    if (!run_ends) continue;
    if (last_first) {
      for (size_t j = i; j-- > start;) safe_kill(members_[j].pid, signal_number);
    } else {
      for (size_t j = start; j < i; ++j) safe_kill(members_[j].pid, signal_number);
    }
    start = i;
  }
}

// Waits until `done` holds for every pid, and says whether it came to
// that. How long a process takes to act on a signal is the host's load, not
// a fault: a process that waits only for a processor gets there once given
// one, and one that sleeps in the kernel a moment (a fork, an exit, memory
// being found) moves on. So the wait goes on while any process left runs or
// waits to, or any changes its state, up to a bound far past any load the
// tests have met. Only a process asleep in the kernel without interruption
// may stay so for good: the wait gives up once those left have all stood
// unchanged, none running, for the stillness bound.
bool KillFamily::awaitEach(const std::vector<int32_t>& pids,
                           bool (*done)(quarlo_platform::ProcessId)) const {
  using Clock = std::chrono::steady_clock;
  constexpr auto kBusyHostBound = std::chrono::seconds(60);
  const Clock::time_point started = Clock::now();
  Clock::time_point last_change = started;
  std::vector<quarlo_platform::ProcessId> left(pids.begin(), pids.end());
  std::vector<char> states;
  std::vector<char> states_before;
  for (;;) {
    left.erase(std::remove_if(left.begin(), left.end(), done), left.end());
    if (left.empty()) return true;
    states.clear();
    for (const auto pid : left) states.push_back(quarlo_platform::process_state_letter(pid));
    const Clock::time_point now = Clock::now();
    if (states != states_before || std::count(states.begin(), states.end(), 'R') != 0) {
      last_change = now;
    }
    states_before.swap(states);
    if (now - started >= kBusyHostBound || now - last_change >= stillness_bound_) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

// A member that forks between the snapshot and its signal would leave a
// child outside the family, and rounds of snapshots never catch a chain
// whose newest member forks the next faster than the table is read. So the
// family is held still from its newest members on: each member found is
// stopped at once and its children, read from its threads' own lists, are
// followed before anything older, so the front of the chain is caught up
// with. A stopped member forks no more, so once every member found has
// halted, one more look at their children and one snapshot by parent links
// (the fall-back where the host keeps no children lists) find nothing new.
// The walk ends only there: on a loaded host the members take their time to
// halt, and a walk cut short by the clock left the front of a chain running
// on. Members found are added to the snapshot's.
void KillFamily::holdFamilyStill() {
  if (test_only_) return;  // nothing is signalled for real
  priv_state previous = set_priv(kill_priv_, __FILE__, __LINE__, 1);
  std::set<int32_t> found;
  std::vector<int32_t> order;    // every member found, in the order found
  std::vector<int32_t> pending;  // to stop and follow, newest at the back
  for (const FamilyMember& member : members_) pending.push_back(member.pid);
  std::vector<quarlo_platform::ProcessId> children;
  auto follow_children = [&](int32_t pid) {
    quarlo_platform::list_child_process_ids(static_cast<quarlo_platform::ProcessId>(pid), children);
    for (const auto child : children) {
      if (found.count(static_cast<int32_t>(child)) == 0)
        pending.push_back(static_cast<int32_t>(child));
    }
  };
  bool logged = false;
  for (;;) {
    while (!pending.empty()) {
      const int32_t pid = pending.back();
      pending.pop_back();
      if (pid <= 1 || !found.insert(pid).second) continue;
      order.push_back(pid);
      quarlo_platform::stop_process_now(static_cast<quarlo_platform::ProcessId>(pid));
      follow_children(pid);
    }
    // A stop takes effect when the member next leaves the kernel: a fork
    // under way still completes first.
    if (!awaitEach(order, quarlo_platform::process_is_halted) && !logged) {
      dprintf(D_ALWAYS, "KillFamily: a member of the family of pid %d does not halt\n", root_);
      logged = true;
    }
    for (const int32_t pid : order) follow_children(pid);
    if (pending.empty()) {
      takesnapshot();
      for (const FamilyMember& member : members_) {
        if (found.count(member.pid) == 0) pending.push_back(member.pid);
      }
    }
    if (pending.empty()) break;
  }
  // Members the parent links no longer reach (their parent ended while
  // they were followed) stay members.
  const std::vector<int32_t> member_pids = pids_of(members_);
  const std::set<int32_t> listed(member_pids.begin(), member_pids.end());
  std::vector<int32_t> unlisted;
  for (const int32_t pid : order) {
    if (listed.count(pid) == 0) unlisted.push_back(pid);
  }
  const Samples samples(unlisted);
  for (const int32_t pid : unlisted) {
    if (const ProcessSample* sample = samples.of(pid)) {
      members_.push_back(
          {pid, sample->ppid, sample->start_ticks, sample->user_time, sample->sys_time});
    }
  }
  family_size_ = static_cast<int>(members_.size());
  set_priv(previous, __FILE__, __LINE__, 1);
}

// A kill is done when no member runs: each is waited for until it has
// ended, as long as the host lets it end.
void KillFamily::awaitEveryMemberEnded() {
  if (test_only_) return;
  if (!awaitEach(pids_of(members_), quarlo_platform::process_has_ended)) {
    dprintf(D_ALWAYS, "KillFamily: a member of the family of pid %d has not ended after SIGKILL\n",
            root_);
  }
}

void KillFamily::hardkill() {
  dprintf(D_PROCFAMILY, "Entering KillFamily::hardkill\n");
  takesnapshot();
  holdFamilyStill();
  signalAll(9, true);
  awaitEveryMemberEnded();
}

void KillFamily::softkill(int signal_number) {
  dprintf(D_PROCFAMILY, "Entering KillFamily::softkill sig=%d\n", signal_number);
  takesnapshot();
  signalAll(18, true);
  signalAll(signal_number, true);
}

void KillFamily::suspend() {
  dprintf(D_PROCFAMILY, "Entering KillFamily::suspend\n");
  takesnapshot();
  holdFamilyStill();
  // Now through the daemon core, which counts the suspensions that resume
  // takes back.
  signalAll(19, false);
}

void KillFamily::resume() {
  dprintf(D_PROCFAMILY, "Entering KillFamily::resume\n");
  signalAll(18, true);
}

void KillFamily::cpuTotals(long& sys_seconds, long& user_seconds) {
  takesnapshot();
  sys_seconds = alive_cpu_sys_ + exited_cpu_sys_;
  user_seconds = alive_cpu_user_ + exited_cpu_user_;
}

int KillFamily::currentfamily(int32_t*& pids) {
  pids = nullptr;
  if (family_size_ <= 0) {
    dprintf(D_ALWAYS, "KillFamily::currentfamily: WARNING: family_size is non-positive (%d)\n",
            family_size_);
    return 0;
  }
  pids = new (std::nothrow) int32_t[family_size_];
  if (!pids) EXCEPT("Out of memory!");
  for (int i = 0; i < family_size_; ++i) pids[i] = members_[i].pid;
  return family_size_;
}

void KillFamily::setAncestry(const PidEnvID* ancestry) {
  if (ancestry) ancestry_.copyFrom(*ancestry);
}

void KillFamily::setLogin(const char* login) {
  if (!login) return;
  login_ = login;
  has_login_ = true;
}

void KillFamily::safe_kill(int32_t pid, int signal_number) {
  if (pid == 0 || pid == 1 || root_ == 0 || root_ == 1) {
    if (test_only_) {
      printf("KillFamily::safe_kill: attempt to kill pid %d!\n", pid);
      fflush(stdout);
    } else {
      dprintf(D_ALWAYS, "KillFamily::safe_kill: attempt to kill pid %d!\n", pid);
      dprintf(D_PROCFAMILY, "KillFamily::safe_kill: attempt to kill pid %d!\n", pid);
    }
    return;
  }

  priv_state previous = set_priv(kill_priv_, __FILE__, __LINE__, 1);
  if (test_only_) {
    printf("KillFamily::safe_kill: about to kill pid %d with sig %d\n", pid, signal_number);
    fflush(stdout);
    set_priv(previous, __FILE__, __LINE__, 1);
    return;
  }
  dprintf(D_PROCFAMILY, "KillFamily::safe_kill: about to kill pid %d with sig %d\n", pid,
          signal_number);

  int handle = quarlo_platform::open_process_handle(static_cast<quarlo_platform::ProcessId>(pid));
  if (handle < 0) {
    dprintf(D_ALWAYS,
            "Procfamily: ERROR: Could not open pid %d (err=%d). Maybe it exited already?\n", pid,
            static_cast<int>(quarlo_platform::set_last_error_from_errno(errno)));
  }
  // What getProcInfo would fail on (the process has ended or is gone), read
  // from the process's own entry rather than the whole table: a family of
  // hundreds is signalled in moments, not minutes.
  int error = 0;
  if (!quarlo_platform::process_is_running(static_cast<quarlo_platform::ProcessId>(pid), error)) {
    dprintf(D_PROCFAMILY,
            "Procfamily: getProcInfo() failed to get info for pid %d, so it is presumed dead.\n",
            pid);
  } else if (!daemonCore || !daemonCore->Send_Signal(pid, signal_number)) {
    dprintf(D_PROCFAMILY, "KillFamily::safe_kill: Send_Signal(%d,%d) failed\n", pid, signal_number);
  }
  if (handle >= 0) quarlo_platform::close_process_handle(handle);
  set_priv(previous, __FILE__, __LINE__, 1);
}

}  // namespace quarlo
