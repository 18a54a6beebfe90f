// Reading and writing a job-like record of 40 attributes (strings, integers,
// reals, booleans and a Requirements expression) in both syntaxes, and
// nlohmann::json reading the same record as JSON beside the reads.
#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "jovalin/expressions/jovalin.h"
#include "jovalin/expressions/unparse.h"
#include "jovalin/text_forms/json_unparse.h"
#include "jovalin/text_forms/parser.h"

using namespace jovalin;

namespace {

// One attribute per line, as the old syntax writes a record.
const char* const kJobLines[] = {
    "ClusterId = 4711",
    "ProcId = 12",
    "Owner = \"alice\"",
    "User = \"alice@pool.example.org\"",
    "Cmd = \"/home/alice/bin/simulate\"",
    "Arguments = \"-n 1000 --seed 42 --out result.dat\"",
    "Iwd = \"/home/alice/runs/2026-12\"",
    "JobUniverse = 5",
    "JobStatus = 1",
    "JobPrio = 0",
    "NiceUser = false",
    "QDate = 1765497600",
    "CompletionDate = 0",
    "RequestCpus = 4",
    "RequestMemory = 8192",
    "RequestDisk = 2097152",
    "ImageSize = 150000",
    "DiskUsage = 2500",
    "RemoteUserCpu = 0.0",
    "RemoteSysCpu = 0.0",
    "CumulativeSlotTime = 0.0",
    "ExitBySignal = false",
    "ExitCode = undefined",
    "NumJobStarts = 0",
    "NumRestarts = 0",
    "MaxHosts = 1",
    "MinHosts = 1",
    "WantRemoteIO = true",
    "TransferInput = \"input.dat,params.cfg\"",
    "TransferOutput = \"result.dat\"",
    "ShouldTransferFiles = \"YES\"",
    "WhenToTransferOutput = \"ON_EXIT\"",
    "Out = \"simulate.out\"",
    "Err = \"simulate.err\"",
    "UserLog = \"/home/alice/runs/2026-12/simulate.log\"",
    "Environment = \"OMP_NUM_THREADS=4 LANG=C\"",
    "PeriodicRemove = (JobStatus == 5) && (time() - EnteredCurrentStatus > 86400)",
    "Rank = Memory * 0.001 + KFlops / 1.0E+06",
    "GlobalJobId = \"submit.example.org#4711.12#1765497600\"",
    "Requirements = (TARGET.Arch == \"X86_64\") && (TARGET.OpSys == \"LINUX\") && "
    "(TARGET.Disk >= RequestDisk) && (TARGET.Memory >= RequestMemory) && "
    "(TARGET.Cpus >= RequestCpus) && (TARGET.HasFileTransfer || TARGET.FileSystemDomain == "
    "\"example.org\")",
};

std::unique_ptr<Jovalin> BuildJob() {
  auto job = std::make_unique<Jovalin>();
  for (const char* line : kJobLines) {
    if (!job->InsertAssignmentText(line)) return nullptr;
  }
  return job;
}

// The record under test, or null (with the benchmark marked failed) when one
// of its lines does not read.
std::unique_ptr<Jovalin> JobFor(benchmark::State& state) {
  auto job = BuildJob();
  Jovalin::AttrList attrs;
  if (job) job->CollectAttrs(attrs);
  if (attrs.size() != std::size(kJobLines)) {
    state.SkipWithError("the job record did not read");
    return nullptr;
  }
  return job;
}

std::string Write(const Jovalin& job, bool oldSyntax) {
  JovalinUnParser writer;
  if (oldSyntax) writer.SetOldSyntax(true);
  std::string text;
  writer.Unparse(text, &job);
  return text;
}

// A record's attributes as old-syntax lines in name order: two records with
// the same lines hold the same attributes, whatever order each keeps them in.
std::vector<std::string> SortedLines(const Jovalin& record) {
  std::vector<std::string> lines;
  std::istringstream in(Write(record, true));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

void BM_ParseNewSyntax(benchmark::State& state) {
  auto job = JobFor(state);
  if (!job) return;
  const std::string text = Write(*job, false);
  JovalinParser parser;
  std::unique_ptr<Jovalin> read(parser.ParseRecordString(text, true));
  if (!read || SortedLines(*read) != SortedLines(*job)) {
    state.SkipWithError("the record did not read back whole");
    return;
  }
  for (auto _ : state) {
    std::unique_ptr<Jovalin> job(parser.ParseRecordString(text, true));
    benchmark::DoNotOptimize(job.get());
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}

// Old syntax comes as one "name = value" line per attribute.
void BM_ParseOldSyntax(benchmark::State& state) {
  auto job = JobFor(state);
  if (!job) return;
  const std::string text = Write(*job, true);
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  Jovalin read;
  for (const std::string& line : lines) read.InsertAssignmentText(line);
  if (SortedLines(read) != SortedLines(*job)) {
    state.SkipWithError("the record did not read back whole");
    return;
  }
  for (auto _ : state) {
    Jovalin job;
    for (const std::string& line : lines) job.InsertAssignmentText(line);
    benchmark::DoNotOptimize(&job);
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}

void BM_UnparseNewSyntax(benchmark::State& state) {
  auto job = JobFor(state);
  if (!job) return;
  for (auto _ : state) benchmark::DoNotOptimize(Write(*job, false));
}

void BM_UnparseOldSyntax(benchmark::State& state) {
  auto job = JobFor(state);
  if (!job) return;
  for (auto _ : state) benchmark::DoNotOptimize(Write(*job, true));
}

// The peer: nlohmann::json reading the same record written as JSON (its
// expressions as marked strings), per byte of its own text.
void BM_ParseJson_Nlohmann(benchmark::State& state) {
  auto job = JobFor(state);
  if (!job) return;
  std::string text;
  JovalinJsonUnParser().Unparse(text, job.get());
  // The same attributes by name, each read.
  const nlohmann::json read = nlohmann::json::parse(text);
  Jovalin::AttrList attrs;
  job->CollectAttrs(attrs);
  bool same = read.is_object() && read.size() == std::size(kJobLines);
  for (const auto& attr : attrs) same = same && read.contains(attr.first);
  if (!same) {
    state.SkipWithError("the JSON record did not read whole");
    return;
  }
  for (auto _ : state) {
    nlohmann::json doc = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}

BENCHMARK(BM_ParseNewSyntax);
BENCHMARK(BM_ParseJson_Nlohmann);
BENCHMARK(BM_ParseOldSyntax);
BENCHMARK(BM_UnparseNewSyntax);
BENCHMARK(BM_UnparseOldSyntax);

}  // namespace

BENCHMARK_MAIN();
