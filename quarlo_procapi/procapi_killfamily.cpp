// Groups of processes: the family of a process, the processes of one
// account, and the totals of a set.
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "quarlo_platform/identity/identity.h"
#include "quarlo_platform/processes/process_table.h"
#include "quarlo_procapi/ntsysinfo.h"
#include "quarlo_procapi/procapi.h"
#include "quarlo_procapi/procapi_internal.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/strings/ascii_compare.h"

namespace quarlo {

using procapi_internal::Instance;
using procapi_internal::kFileTimeEpochSeconds;
using procapi_internal::PerfBlock;

namespace {

// The family-building unit's own view of the process table.
CSysinfo family_sysinfo;

// One listed process as isInFamily sees it; buildFamily refills the same object for each pid it
// tests.
struct Candidate {
  int32_t pid;
  int32_t ppid;
  PidEnvID ancestry;  // empty: parent links alone decide
};

// For each member the parent link is tried first, then the ancestry, which a null pointer turns
// off. The ancestry test does not depend on the member, so a predicted relative is logged against
// the first member, the root.
bool isInFamily(const std::vector<int32_t>& members, const Candidate& candidate,
                const PidEnvID* ancestry) {
  const bool logging = dprintf_category_enabled(D_PROCFAMILY);
  for (const int32_t member : members) {
    if (member == candidate.ppid) {
      if (logging) {
        dprintf(D_PROCFAMILY, "Pid %u is in family of %u\n", static_cast<unsigned>(candidate.pid),
                static_cast<unsigned>(member));
      }
      return true;
    }
    if (ancestry && ancestry->matchAll(candidate.ancestry) == 0) {
      if (logging) {
        dprintf(D_PROCFAMILY, "Pid %u is predicted to be in family of %u\n",
                static_cast<unsigned>(candidate.pid), static_cast<unsigned>(member));
      }
      return true;
    }
  }
  return false;
}

// The root first, then every listed process descended from it.
std::vector<int32_t> buildFamily(int32_t root, const PidEnvID* ancestry,
                                 std::vector<int32_t> pids) {
  // Parents are looked up once, so each pass below works from the same links; parents[i] belongs
  // to pids[i].
  std::vector<int32_t> parents(pids.size());
  for (size_t i = 0; i < pids.size(); ++i) {
    parents[i] = static_cast<int32_t>(family_sysinfo.ParentPidOf(static_cast<uint32_t>(pids[i])));
  }
  std::vector<int32_t> members{root};
  Candidate candidate{};
  // A child can be listed before its parent, so the list is walked again until a pass adds
  // nothing. By parent links alone, root 10 with the list 30 (parent 20), 20 (parent 10) takes 20
  // in the first pass and 30 in the second; the third ends the loop.
  for (bool added = true; added;) {
    added = false;
    for (size_t i = 0; i < pids.size(); ++i) {
      if (pids[i] == 0 && parents[i] == 0) continue;  // taken already
      candidate.pid = pids[i];
      candidate.ppid = parents[i];
      if (!isInFamily(members, candidate, ancestry)) continue;
      if (family_sysinfo.ComparePidAge(static_cast<uint32_t>(candidate.pid),
                                       static_cast<uint32_t>(candidate.ppid)) == -1) {
        // Created before the process its parent id names: that id belongs
        // to another process now.
        dprintf(D_FULLDEBUG,
                "ProcAPI: pid %d is older than its (presumed) parent (%d), so we're leaving it "
                "out.\n",
                candidate.pid, candidate.ppid);
        // The entry is not marked as taken, so a later pass tests and logs it again, but it leaves
        // added alone and so cannot keep the loop going.
        continue;
      }
      members.push_back(candidate.pid);
      // The zero pair is what the test at the top of the loop looks for; without it the same pid
      // would join again on each pass and the loop would not end.
      pids[i] = 0;
      parents[i] = 0;
      added = true;
    }
  }
  return members;
}

void close_login_handles() {
  procapi_internal::State& s = procapi_internal::state();
  for (int i = 0; i <= s.login_handles_last; ++i) {
    quarlo_platform::close_process_handle(s.login_handles[i]);
  }
  // Back to -1, which means no handles: a second call then closes nothing, rather than closing
  // numbers that may have been reused.
  s.login_handles_last = -1;
}

// The account name of a process's owner; false when it cannot be told.
bool owner_name(uint32_t pid, std::string& name) {
  uint32_t uid = 0;
  int error = 0;
  if (!quarlo_platform::read_process_real_uid(pid, uid, error)) return false;
  quarlo_platform::SidAccount account;
  if (!quarlo_platform::lookup_sid(quarlo_platform::Sid::for_uid(uid), &account)) return false;
  // Written only on success. After a failure the string still holds whatever an earlier call left
  // there, so the result must be tested before the name is used.
  name = account.name;
  return true;
}

// Reads the performance block for a family or set query; on failure logs
// why under the caller's name and sets PS_FAILED.
bool read_block_for(const char* caller, PerfBlock& block, int& status) {
  const uint32_t code = procapi_internal::readPerformanceData();
  if (code != 0) {
    dprintf(D_ALWAYS, "ProcAPI::%s failed to get performance info (last-error = %u).\n", caller,
            static_cast<unsigned>(code));
    status = PS_FAILED;
    return false;
  }
  if (!procapi_internal::state().buffer) {
    dprintf(D_ALWAYS, "ProcAPI::getProcSetInfo failed to make pDataBlock.\n");
    status = PS_FAILED;
    return false;
  }
  // openReadBlock logs its own failure, so only the status is set here.
  if (!procapi_internal::openReadBlock(block)) {
    status = PS_FAILED;
    return false;
  }
  return true;
}

}  // namespace

// Fills family with the root, then its descendants, then a 0 that ends the list. Root 0 gives an
// empty list and success. The status is PS_FAMILY unless the block cannot be read, which gives
// PS_FAILED and returns 1 with family untouched.
int ProcAPI::getPidFamily(int32_t root, const PidEnvID* ancestry, ExtArray<int32_t>& family,
                          int& status) {
  status = PS_FAMILY;
  if (root == 0) {
    family[0] = 0;
    return 0;
  }
  PerfBlock block;
  if (!read_block_for("getPidFamily", block, status)) return 1;
  // The pids come from the performance block, while buildFamily takes parents and ages from
  // family_sysinfo.
  const std::vector<int32_t> members =
      buildFamily(root, ancestry, procapi_internal::listPerfPids(block));
  int index = 0;
  for (const int32_t member : members) family[index++] = member;
  family[index] = 0;
  return 0;
}

// Returns 0 when at least one process matched and 1 when none did; the list ends with 0 in both
// cases. The handles of the previous search are closed first, whatever this one finds.
int ProcAPI::getPidFamilyByLogin(const char* searchLogin, ExtArray<int32_t>& family) {
  close_login_handles();
  ASSERT(searchLogin);

  procapi_internal::State& s = procapi_internal::state();
  std::vector<uint32_t> pids;
  family_sysinfo.ListProcessIds(pids);
  int found = 0;
  std::string name;
  for (const uint32_t pid : pids) {
    // A process that cannot be opened is passed over and does not fail the search.
    const int handle = quarlo_platform::open_process_handle(pid);
    if (handle < 0) continue;
    // The whole name, in any letter case: a prefix would give one account
    // the processes of every account whose name extends it.
    if (!owner_name(pid, name) || stricmp_ascii(name.c_str(), searchLogin) != 0) {
      quarlo_platform::close_process_handle(handle);
      continue;
    }
    family[found++] = static_cast<int32_t>(pid);
    // The index starts at -1, so the first handle goes into slot 0 and the index names the last
    // slot in use, as close_login_handles expects.
    s.login_handles[++s.login_handles_last] = handle;
    dprintf(D_PROCFAMILY, "getPidFamilyByLogin: found pid %d owned by %s\n", static_cast<int>(pid),
            name.c_str());
  }
  family[found] = 0;
  return found > 0 ? 0 : 1;
}

// Totals for a set of pids. A null sample is allocated, and the sample is reset in either case, so
// an empty set returns success with a reset sample.
int ProcAPI::getProcSetInfo(const int32_t* pids, int count, ProcessSample*& sample, int& status) {
  if (!sample) sample = new ProcessSample;
  sample->reset();
  status = PS_OK;
  if (count <= 0 || !pids) return 0;

  PerfBlock block;
  if (!read_block_for("getProcSetInfo", block, status)) return 1;
  procapi_internal::findCounterOffsets(block);

  int32_t* wanted = new (std::nothrow) int32_t[count];
  if (!wanted) EXCEPT("ProcAPI:getProcSetInfo: Out of Memory!");
  memcpy(wanted, pids, sizeof(int32_t) * static_cast<size_t>(count));

  const int64_t frequency = block.frequency();
  // Ticks become seconds here because sampleUsage measures elapsed time in seconds.
  const double now = static_cast<double>(block.sample_time()) / frequency;
  sample->ppid = -1;
  sample->minor_faults = 0;
  double cpu_sum = 0;
  uint32_t fault_rate_sum = 0;
  int32_t largest_age = 0;

  Instance instance{};
  for (bool more = block.first(instance); more; more = block.next(instance)) {
    RawProcessCounters raw;
    procapi_internal::readInstance(block, instance, raw);
    // The search stops at the first match, so a pid given twice is counted once. A pid that is not
    // in the block adds nothing.
    bool in_set = false;
    for (int i = 0; i < count && !in_set; ++i) in_set = wanted[i] == raw.pid;
    if (!in_set) continue;

    // The sample also serves as the argument for one process: sampleUsage finds the history by
    // pid, checks it against creation_time and divides by age, so these three must be set before
    // the call.
    sample->pid = raw.pid;
    // Each process is rounded down before it is added: two images of 1536 bytes count as 2 KiB,
    // not 3.
    sample->image_kib += static_cast<uint32_t>(raw.image_bytes / 1024);
    sample->rss_kib += static_cast<uint32_t>(raw.working_set_bytes / 1024);
    sample->user_time += static_cast<int32_t>(raw.user_ticks / raw.frequency);
    sample->sys_time += static_cast<int32_t>(raw.system_ticks / raw.frequency);
    sample->age = static_cast<int32_t>(
        (static_cast<int64_t>(raw.sample_time) - static_cast<int64_t>(raw.start_ticks)) /
        frequency);
    sample->creation_time =
        static_cast<int64_t>(raw.start_ticks / raw.frequency) - kFileTimeEpochSeconds;
    sampleUsage(sample, static_cast<double>(raw.total_cpu_ticks) / raw.frequency, raw.major_faults,
                raw.minor_faults, now);
    // sampleUsage overwrites these two fields for each process, so their sums are kept in locals
    // and stored after the loop.
    cpu_sum += sample->cpuusage;
    fault_rate_sum += sample->major_faults;
    sample->cpuusage = 0;
    sample->major_faults = 0;
    if (sample->age > largest_age) largest_age = sample->age;
  }
  delete[] wanted;

  sample->pid = 0;
  sample->age = largest_age;
  // The set counts as created when its oldest member was: sampled at epoch second 1000 with ages
  // 50 and 200, it has age 200 and creation time 800.
  sample->creation_time =
      static_cast<int64_t>(block.sample_time() / frequency) - kFileTimeEpochSeconds - largest_age;
  sample->cpuusage = cpu_sum;
  sample->major_faults = fault_rate_sum;
  return 0;
}

}  // namespace quarlo
