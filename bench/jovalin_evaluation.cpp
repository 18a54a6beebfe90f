// Evaluation of honest records, where the bounds of work and size must cost
// nothing that shows: a job-sized record's requirements matched against
// 1,000 machine-sized records (BM_MatchJobAgainstMachines, and with
// patterns and string lists BM_MatchPatternJobAgainstMachines), and every
// attribute of the plugin's statistics record evaluated
// (BM_EvaluateStatisticsRecord). Each row checks what it computed (the count
// of machines that match, the attributes that evaluate), so both sides do
// the same work. Compare two builds with paired runs on one pinned core:
// taskset -c 6 build/release/bench/bench_jovalin_evaluation
// --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "jovalin/expressions/jovalin.h"
#include "jovalin/records/match.h"
#include "jovalin/text_forms/parser.h"
#include "quarlo_utils/records/extensions/jovalin_extension_functions.h"

namespace {

using jovalin::Jovalin;

Jovalin* Parse(const std::string& text) {
  // The runtime's functions (stringListMember) are in the table before any
  // call node is made, as in every program of the runtime.
  static const bool registered = (quarlo::register_jovalin_extension_functions(), true);
  (void)registered;
  jovalin::JovalinParser parser;
  return parser.ParseRecordString(text, true);
}

// A job as a submitter writes it: resource requests, and requirements and
// rank that read the machine's attributes and the job's own.
const char kJob[] = R"([
  MyType = "Job"; Owner = "alice"; Cmd = "/home/alice/bin/simulate";
  Arguments = "-n 400 --seed 17"; Iwd = "/home/alice/run";
  RequestCpus = 4; RequestMemory = 8192; RequestDisk = 20000000;
  JobUniverse = 5; JobPrio = 0; NiceUser = false; ImageSize = 120000;
  DiskUsage = 15000; ExecutableSize = 4000; WantCheckpoint = false;
  JobStatus = 1; ClusterId = 4417; ProcId = 12; QDate = 1700130030;
  Environment = "OMP_NUM_THREADS=4 LANG=C"; In = "/dev/null";
  Out = "simulate.out"; Err = "simulate.err"; TransferInput = "input.tar.gz,params.json";
  Requirements = TARGET.Arch == "X86_64" && TARGET.OpSys == "LINUX" &&
                 TARGET.Memory >= RequestMemory && TARGET.Cpus >= RequestCpus &&
                 TARGET.Disk >= RequestDisk && TARGET.HasFileTransfer &&
                 (TARGET.LoadAvg < 0.5 || TARGET.State == "Unclaimed") &&
                 stringListsIntersect(TARGET.Groups, "physics,chemistry");
  Rank = TARGET.Mips + TARGET.Memory / 1024
])";

// A machine with the attributes a start daemon advertises; one in three
// is too small for the job, one in five belongs to other groups.
std::string Machine(int i) {
  const int memory = i % 3 == 0 ? 4096 : 16384 + 1024 * (i % 8);
  return "[ MyType = \"Machine\"; Name = \"slot1@worker-" + std::to_string(i) +
         ".example\"; Machine = \"worker-" + std::to_string(i) +
         ".example\"; Arch = \"X86_64\"; OpSys = \"LINUX\"; OpSysAndVer = \"Debian12\"; "
         "Memory = " +
         std::to_string(memory) + "; Cpus = " + std::to_string(2 + i % 14) +
         "; Disk = " + std::to_string(50000000 + 1000 * i) +
         "; Mips = " + std::to_string(20000 + i) +
         "; KFlops = 1900000; LoadAvg = " + std::to_string((i % 10) / 10.0) + "; State = \"" +
         (i % 2 ? "Unclaimed" : "Claimed") +
         "\"; Activity = \"Idle\"; HasFileTransfer = true; HasVM = false; "
         "Groups = \"" +
         (i % 5 == 0 ? "biology" : "physics,astro") +
         "\"; TotalSlots = 1; SlotType = \"Static\"; StartdIpAddr = \"<127.0.0.1:9618>\"; "
         "DaemonStartTime = 1700000000; LastHeardFrom = 1700130000; "
         "Requirements = START; START = TARGET.ImageSize <= MY.Memory * 1024 && "
         "TARGET.RequestCpus <= MY.Cpus; Rank = 0; CurrentRank = 0.0 ]";
}

// The job's requirements matched against 1,000 machines, as the matchmaker
// does: the count of machines that match must stay the same every round.
void MatchAgainstMachines(benchmark::State& state, const char* jobText) {
  std::vector<std::unique_ptr<Jovalin>> machines;
  for (int i = 0; i < 1000; ++i) machines.emplace_back(Parse(Machine(i)));
  std::unique_ptr<Jovalin> job(Parse(jobText));
  int expected = -1;
  for (auto _ : state) {
    jovalin::MatchJovalin match;
    match.SetLeft(job.release());
    int matching = 0;
    for (std::unique_ptr<Jovalin>& machine : machines) {
      match.SetRight(machine.release());
      matching += match.TestSymmetricMatch();
      machine.reset(match.DetachRight());
    }
    job.reset(match.DetachLeft());
    if (expected < 0) expected = matching;
    if (matching != expected || matching == 0) state.SkipWithError("the matches changed");
    benchmark::DoNotOptimize(matching);
  }
  state.counters["matching"] = expected;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000);
}

void BM_MatchJobAgainstMachines(benchmark::State& state) { MatchAgainstMachines(state, kJob); }
BENCHMARK(BM_MatchJobAgainstMachines);

// A job whose requirements pick machines by patterns and string lists, as
// submitters write them: the machine's name and operating system by regexp,
// its groups by stringListMember.
const char kPatternJob[] = R"([
  MyType = "Job"; Owner = "bob"; Cmd = "/home/bob/bin/align";
  RequestCpus = 2; RequestMemory = 4096; JobUniverse = 5; ImageSize = 80000;
  AcceptedGroups = "physics,chemistry";
  Requirements = regexp("^worker-[0-9]*[13579]\\.example$", TARGET.Machine) &&
                 regexp("^debian1[0-9]$", TARGET.OpSysAndVer, "i") &&
                 stringListMember("physics", TARGET.Groups) &&
                 stringListMember(TARGET.Arch, "X86_64,AARCH64") &&
                 TARGET.Memory >= RequestMemory && TARGET.Cpus >= RequestCpus;
  Rank = TARGET.Mips
])";

void BM_MatchPatternJobAgainstMachines(benchmark::State& state) {
  MatchAgainstMachines(state, kPatternJob);
}
BENCHMARK(BM_MatchPatternJobAgainstMachines);

// The statistics record the plugin writes for a transfer.
const char kStatistics[] = R"([
  TransferProtocol = "https"; TransferType = "download";
  TransferFileName = "/var/spool/job/output.dat"; TransferHostName = "localhost";
  TransferLocalMachineName = "worker-17.example";
  TransferUrl = "https://127.0.0.1:8443/data/output.dat"; TransferError = "";
  TransferHTTPStatusCode = 200; TransferTries = 1; LibcurlReturnCode = 0;
  TransferFileBytes = 5368709120; TransferTotalBytes = 5368709120;
  ConnectionTimeSeconds = 3; TransferStartTime = 1700130030.25;
  TransferEndTime = 1700130093.5; TimeToFirstByte = 0.031; TransferSpeed = 85217602.0;
  TransferSuccess = true; TransferRetryable = false; ConnectionReused = false
])";

void BM_EvaluateStatisticsRecord(benchmark::State& state) {
  std::unique_ptr<Jovalin> record(Parse(kStatistics));
  Jovalin::AttrList attrs;
  record->CollectAttrs(attrs);
  for (auto _ : state) {
    size_t evaluated = 0;
    for (const auto& attr : attrs) {
      jovalin::Value value;
      evaluated += record->ComputeAttr(attr.first, value) && !value.IsErrorValue();
      benchmark::DoNotOptimize(value);
    }
    if (evaluated != attrs.size()) state.SkipWithError("an attribute did not evaluate");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(attrs.size()));
}
BENCHMARK(BM_EvaluateStatisticsRecord);

}  // namespace

BENCHMARK_MAIN();
