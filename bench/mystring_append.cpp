// Appending to a MyString one character or one short text at a time should
// cost amortised constant time per append (the capacity doubles).
#include <benchmark/benchmark.h>

#include "quarlo_utils/strings/MyString.h"

static void AppendCharacters(benchmark::State& state) {
  for (auto _ : state) {
    quarlo::MyString s;
    for (int64_t i = 0; i < state.range(0); ++i) s += 'x';
    benchmark::DoNotOptimize(s.data());
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(AppendCharacters)->RangeMultiplier(8)->Range(64, 1 << 21)->Complexity(benchmark::oN);

static void AppendTexts(benchmark::State& state) {
  for (auto _ : state) {
    quarlo::MyString s;
    for (int64_t i = 0; i < state.range(0); ++i) s += "item, ";
    benchmark::DoNotOptimize(s.data());
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(AppendTexts)->RangeMultiplier(8)->Range(64, 1 << 18)->Complexity(benchmark::oN);

static void FormatIntoString(benchmark::State& state) {
  for (auto _ : state) {
    quarlo::MyString s;
    for (int i = 0; i < 1000; ++i) s.appendFormatted("%d:%s;", i, "value");
    benchmark::DoNotOptimize(s.data());
  }
}
BENCHMARK(FormatIntoString);

BENCHMARK_MAIN();
