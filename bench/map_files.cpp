// Map files: loading a map of 100,000 literal principals and 100 patterns,
// then mapPrincipal lookups that hit a literal, hit a pattern (after every
// literal table before it is tried) and miss; beside them the same literals
// in a std::unordered_map (the result copied out alike) and a pcre_exec loop
// over the same patterns. The literal hits go round 1,000 principals (the
// rows without a suffix) or through all 100,000 in a shuffled order (the
// rows "Every"), which reads the whole table as a server meeting many
// principals does.
#include <benchmark/benchmark.h>
#include <pcre.h>

#include <algorithm>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "quarlo_utils/files/opening/line_source.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/records/maps/MapFile.h"

namespace {

constexpr int kLiterals = 100000;
constexpr int kPatterns = 100;

std::string literal(int i) { return "user" + std::to_string(i) + "@EXAMPLE.ORG"; }
std::string pattern(int i) { return "^svc" + std::to_string(i) + "/([a-z.]+)@REALM$"; }

// All literals first, then the patterns: one literal table, then 100 regexes.
const std::string& map_text() {
  static const std::string text = [] {
    std::string t;
    for (int i = 0; i < kLiterals; ++i)
      t += "KRB " + literal(i) + " local" + std::to_string(i) + "\n";
    for (int i = 0; i < kPatterns; ++i) {
      // A slash inside the pattern is written \/ in the map line.
      std::string escaped;
      for (char c : pattern(i)) escaped += c == '/' ? std::string("\\/") : std::string(1, c);
      t += "KRB /" + escaped + "/ svc" + std::to_string(i) + "_\\1\n";
    }
    return t;
  }();
  return text;
}

// A loaded map logs a line per entry at full debug. Logging goes to
// /dev/null at the default level, as a daemon's would: before any set-up the
// lines are kept for an output that never comes, 12 MB per load, and the
// program's peak memory would follow the number of loads the runner picks.
void set_up_logging() {
  static const bool set_up = [] {
    quarlo::DebugOutputConfig discard;
    discard.path = "/dev/null";
    quarlo::dprintf_install_outputs(&discard, 1);
    return true;
  }();
  benchmark::DoNotOptimize(set_up);
}

void load(quarlo::MapFile& map) {
  set_up_logging();
  std::string copy = map_text();
  quarlo::MyStringCharSource source(copy.data(), false);
  map.parseCanonicalMap(source, "bench.map", true, false);
}

quarlo::MapFile& loaded_map() {
  static quarlo::MapFile* map = [] {
    auto* m = new quarlo::MapFile();
    load(*m);
    return m;
  }();
  return *map;
}

void BM_LoadMap(benchmark::State& state) {
  for (auto _ : state) {
    quarlo::MapFile map;
    load(map);
    benchmark::DoNotOptimize(map.usage(nullptr));
  }
}
BENCHMARK(BM_LoadMap)->Unit(benchmark::kMillisecond);

void lookups(benchmark::State& state, const std::vector<std::string>& principals) {
  const quarlo::MapFile& map = loaded_map();
  size_t i = 0;
  quarlo::MyString out;
  for (auto _ : state) {
    out = "";
    benchmark::DoNotOptimize(map.mapPrincipal("krb", principals[i].c_str(), out));
    if (++i == principals.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

std::vector<std::string> literal_hits() {
  std::vector<std::string> v;
  for (int i = 0; i < 1000; ++i) v.push_back(literal(i * 97 % kLiterals));
  return v;
}

// Every literal of the map, in an order that is not the file's: each round
// reads the whole table, as lookups of principals not met lately do, where
// literal_hits() goes round 1,000 principals whose table entries stay in the
// processor's caches.
std::vector<std::string> every_literal() {
  std::vector<std::string> v;
  for (int i = 0; i < kLiterals; ++i) v.push_back(literal(i));
  std::shuffle(v.begin(), v.end(), std::mt19937(110));
  return v;
}

std::vector<std::string> regex_hits() {
  std::vector<std::string> v;
  for (int i = 0; i < kPatterns; ++i)
    v.push_back("svc" + std::to_string(i) + "/host.example@REALM");
  return v;
}

void BM_MapLiteralHit(benchmark::State& state) { lookups(state, literal_hits()); }
void BM_MapLiteralHitEvery(benchmark::State& state) { lookups(state, every_literal()); }
void BM_MapRegexHit(benchmark::State& state) { lookups(state, regex_hits()); }
void BM_MapMiss(benchmark::State& state) { lookups(state, {"nobody@ELSEWHERE"}); }
BENCHMARK(BM_MapLiteralHit);
BENCHMARK(BM_MapLiteralHitEvery);
BENCHMARK(BM_MapRegexHit);
BENCHMARK(BM_MapMiss);

// The same literals in a standard map, the result copied out as mapPrincipal
// copies its canonical name.
void unordered_map_lookups(benchmark::State& state, const std::vector<std::string>& principals) {
  std::unordered_map<std::string, std::string> table;
  for (int i = 0; i < kLiterals; ++i) table.emplace(literal(i), "local" + std::to_string(i));
  size_t i = 0;
  quarlo::MyString out;
  for (auto _ : state) {
    out = "";
    auto found = table.find(principals[i]);
    if (found != table.end()) out += found->second;
    benchmark::DoNotOptimize(out.c_str());
    if (++i == principals.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
void BM_UnorderedMapLiteralHit(benchmark::State& state) {
  unordered_map_lookups(state, literal_hits());
}
void BM_UnorderedMapLiteralHitEvery(benchmark::State& state) {
  unordered_map_lookups(state, every_literal());
}
BENCHMARK(BM_UnorderedMapLiteralHit);
BENCHMARK(BM_UnorderedMapLiteralHitEvery);

// Tries the patterns in order until one matches, as the map's regex walk does.
void BM_PcreExecLoop(benchmark::State& state) {
  std::vector<pcre*> compiled;
  for (int i = 0; i < kPatterns; ++i) {
    const char* error = nullptr;
    int offset = 0;
    compiled.push_back(pcre_compile(pattern(i).c_str(), 0, &error, &offset, nullptr));
  }
  const auto principals = regex_hits();
  size_t i = 0;
  int vec[36];
  for (auto _ : state) {
    const std::string& p = principals[i];
    for (pcre* re : compiled) {
      if (pcre_exec(re, nullptr, p.c_str(), static_cast<int>(p.size()), 0, 0, vec, 36) > 0) break;
    }
    if (++i == principals.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
  for (pcre* re : compiled) pcre_free(re);
}
BENCHMARK(BM_PcreExecLoop);

}  // namespace

BENCHMARK_MAIN();
