// Building a statistics-sized record (20 attributes) with typed inserts and
// printing it in the classic text form, old syntax, one line per attribute.
#include <benchmark/benchmark.h>

#include <string>

#include "jovalin/expressions/jovalin.h"
#include "jovalin/expressions/unparse.h"

namespace {

// Puts the same 20 attributes, through string, integer, real and boolean inserts, into the record
// it is given. The three benchmarks share it, so building alone, printing alone and both together
// are timed on equal content.
void Fill(jovalin::Jovalin& r) {
  r.InsertString("TransferProtocol", "https");
  r.InsertString("TransferType", "download");
  r.InsertString("TransferFileName", "/var/spool/job/output.dat");
  r.InsertString("TransferHostName", "localhost");
  r.InsertString("TransferLocalMachineName", "worker-17.example");
  r.InsertString("TransferUrl", "https://127.0.0.1:8443/data/output.dat");
  r.InsertString("TransferError", "");
  r.InsertLong("TransferHTTPStatusCode", 200);
  r.InsertLong("TransferTries", 1);
  r.InsertLong("LibcurlReturnCode", 0);
  // 5368709120 is 5 * 2^30, beyond a 32-bit integer, so it needs a 64-bit insert.
  r.PutInt64("TransferFileBytes", 5368709120LL);
  r.PutInt64("TransferTotalBytes", 5368709120LL);
  r.PutInt64("ConnectionTimeSeconds", 3);
  r.PutReal("TransferStartTime", 1700130030.25);
  r.PutReal("TransferEndTime", 1700130093.5);
  r.PutReal("TimeToFirstByte", 0.031);
  r.PutReal("TransferSpeed", 85217602.0);
  r.PutBool("TransferSuccess", true);
  r.PutBool("TransferRetryable", false);
  r.PutBool("ConnectionReused", false);
}

void BM_BuildRecord(benchmark::State& state) {
  for (auto _ : state) {
    // A new record each round starts empty; its construction and destruction are timed along with
    // the inserts.
    jovalin::Jovalin r;
    Fill(r);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_BuildRecord);

void BM_PrintRecordOldSyntax(benchmark::State& state) {
  jovalin::Jovalin r;
  // Filled once before the loop, so only the printing is timed.
  Fill(r);
  std::string out;
  for (auto _ : state) {
    // Without this, each round's text would pile up behind the last.
    out.clear();
    jovalin::JovalinUnParser writer;
    writer.SetOldSyntax(true);
    writer.Unparse(out, &r);
    benchmark::DoNotOptimize(out.data());
  }
  // The text left in out is one round's, so its size times the rounds gives the total bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(out.size()));
}
BENCHMARK(BM_PrintRecordOldSyntax);

void BM_BuildAndPrintRecord(benchmark::State& state) {
  for (auto _ : state) {
    jovalin::Jovalin r;
    Fill(r);
    // Unlike the print-only benchmark, the string starts new each round, so growing its buffer is
    // timed too.
    std::string out;
    jovalin::JovalinUnParser writer;
    writer.SetOldSyntax(true);
    writer.Unparse(out, &r);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_BuildAndPrintRecord);

}  // namespace

BENCHMARK_MAIN();
