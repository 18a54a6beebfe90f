// Reading a record whose attribute names a peer chose to collide under the
// plain case-blind name hash (h = 5h + (c | 0x20): the blocks "af" and "ba"
// add alike, so every name made of them shares one hash value), beside a
// record of as many names of the same length that do not collide. Both texts
// are the same size and parse through the same steps; only the hash values
// of the names differ. The goal: the crafted record within twice the time of
// the ordinary one, where the plain hash made it quadratic.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>
#include <string>

#include "jovalin/expressions/jovalin.h"
#include "jovalin/text_forms/parser.h"

namespace {

constexpr std::size_t kNames = 28000;
constexpr int kBlocks = 15;  // 2^15 names of 31 letters to choose from

// Each name is "N" and kBlocks blocks picked by the bits of its number.
std::string RecordText(const char* zero, const char* one) {
  std::string text = "[";
  for (std::size_t i = 0; i < kNames; ++i) {
    text += 'N';
    for (int b = 0; b < kBlocks; ++b) text += (i >> b) & 1 ? one : zero;
    text += " = " + std::to_string(i) + ";\n";
  }
  return text + "]";
}

void ParseNames(benchmark::State& state, const std::string& text) {
  jovalin::JovalinParser parser;
  for (auto _ : state) {
    std::unique_ptr<jovalin::Jovalin> record(parser.ParseRecordString(text));
    if (!record || record->size() != kNames) {
      state.SkipWithError("the record did not read back whole");
      return;
    }
    benchmark::DoNotOptimize(record.get());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kNames));
}

void BM_OrdinaryNames(benchmark::State& state) {
  static const std::string text = RecordText("ab", "ba");
  ParseNames(state, text);
}

void BM_CollidingNames(benchmark::State& state) {
  static const std::string text = RecordText("af", "ba");
  ParseNames(state, text);
}

BENCHMARK(BM_OrdinaryNames)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CollidingNames)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
