// The container templates keep their costs flat as they grow: hash-table
// inserts and lookups stay constant per operation (the load stays below 0.8),
// and appends to SimpleList and ExtArray are amortised constant time.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>

#include "quarlo_utils/containers/ExtArray.h"
#include "quarlo_utils/containers/HashTable.h"
#include "quarlo_utils/containers/SimpleList.h"
#include "quarlo_utils/strings/MyString.h"

// Each benchmark builds its container from empty inside the timed loop, so growth and destruction
// are part of every measurement. The element count comes from the range argument and goes back
// through SetComplexityN, which the oN fit needs: total time that grows linearly with n means a
// constant cost per operation.
static void HashTableInsertFind(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    quarlo::HashTable<int, int> table(quarlo::hash_int);
    // The largest n bounds this product: 262143 * 7919 = 2075910417 still fits a 32-bit int, but
    // doubling the range to 1 << 19 would overflow it.
    for (int i = 0; i < n; ++i) table.insert(i * 7919, i);
    int value = 0;
    for (int i = 0; i < n; ++i) table.findValue(i * 7919, value);
    benchmark::DoNotOptimize(value);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(HashTableInsertFind)->RangeMultiplier(8)->Range(64, 1 << 18)->Complexity(benchmark::oN);

// The same work on the standard map, for comparison.
static void UnorderedMapInsertFind(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::unordered_map<int, int> table;
    for (int i = 0; i < n; ++i) table.emplace(i * 7919, i);
    int value = 0;
    // The iterator is dereferenced unchecked, which holds only because this loop repeats exactly
    // the keys inserted above.
    for (int i = 0; i < n; ++i) value = table.find(i * 7919)->second;
    benchmark::DoNotOptimize(value);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(UnorderedMapInsertFind)
    ->RangeMultiplier(8)
    ->Range(64, 1 << 18)
    ->Complexity(benchmark::oN);

static void HashTableStringKeys(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  for (auto _ : state) {
    quarlo::HashTable<quarlo::MyString, int> table(quarlo::hash_mystring);
    // Formatting the number and building the MyString key are timed along with the insert.
    for (int i = 0; i < n; ++i) table.insert(quarlo::MyString(std::to_string(i)), i);
    benchmark::DoNotOptimize(table.getNumElements());
  }
  state.SetComplexityN(state.range(0));
}
// The sizes run 64, 512, 4096, 32768 and then 65536, the upper bound, which is no power of 8.
BENCHMARK(HashTableStringKeys)->RangeMultiplier(8)->Range(64, 1 << 16)->Complexity(benchmark::oN);

static void SimpleListAppend(benchmark::State& state) {
  for (auto _ : state) {
    quarlo::SimpleList<int> list;
    for (int64_t i = 0; i < state.range(0); ++i) list.Append(static_cast<int>(i));
    benchmark::DoNotOptimize(list.number());
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(SimpleListAppend)->RangeMultiplier(8)->Range(64, 1 << 20)->Complexity(benchmark::oN);

static void ExtArrayFillByIndex(benchmark::State& state) {
  for (auto _ : state) {
    // Starting at size 1 leaves nearly all the growth to the indexed writes below.
    quarlo::ExtArray<int> array(1);
    for (int i = 0; i < state.range(0); ++i) array[i] = i;
    benchmark::DoNotOptimize(array.getlast());
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(ExtArrayFillByIndex)->RangeMultiplier(8)->Range(64, 1 << 20)->Complexity(benchmark::oN);

BENCHMARK_MAIN();
