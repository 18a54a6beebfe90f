// The statistics pool's costs: adding to a windowed probe stays one head-slot
// update whatever the window's length; advancing and publishing a daemon's
// worth of probes (300 of mixed types) is measured beside writing the same
// attributes with the record's typed setters directly.
#include <benchmark/benchmark.h>

#include <string>
#include <variant>
#include <vector>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_utils/stats/generic_stats.h"
#include "quarlo_utils/stats/statistics_pool.h"

namespace {

using namespace quarlo;

// In ascending order. Both users pass the length 4 by hand, so adding a level here means changing
// those calls too.
const int64_t kSizeLevels[] = {1024, 65536, 1048576, 16777216};

// 300 probes as a daemon might keep them, with a 20-slot window and three
// horizons, all holding some samples.
struct DaemonPool {
  StatisticsPool pool;
  classy_counted_ptr<stats_ema_config> horizons;

  DaemonPool() {
    std::string error;
    build_ema_config_from_text("1m:60 1h:3600 1d:86400", horizons, error);
    int n = 0;
    // One counter runs through all the loops, so no two probes share a name: Count0 to Count99,
    // then Seconds100 to Seconds149, Handler150 and so on up to 299.
    auto name = [&n](const char* stem) { return std::string(stem) + std::to_string(n++); };
    for (int i = 0; i < 100; ++i)
      pool.newProbe<stats_windowed<int32_t>>(name("Count").c_str())->add(i);
    for (int i = 0; i < 50; ++i)
      pool.newProbe<stats_windowed<double>>(name("Seconds").c_str())->add(i * 0.5);
    for (int i = 0; i < 50; ++i) {
      auto* probe = pool.newProbe<stats_runtime_probe>(name("Handler").c_str());
      probe->count.add(i);
      probe->runtime.add(i * 0.01);
    }
    for (int i = 0; i < 30; ++i) {
      auto* probe = pool.newProbe<stats_ema_rate<double>>(name("BytesSeconds").c_str());
      // The 60 moving-average probes of this loop and the next share the one horizon
      // configuration.
      probe->setConfig(horizons);
      probe->add(i * 1000.0);
    }
    for (int i = 0; i < 30; ++i) {
      auto* probe = pool.newProbe<stats_ema_average<int32_t>>(name("Queue").c_str());
      probe->setConfig(horizons);
      probe->set(i);
    }
    for (int i = 0; i < 20; ++i)
      pool.newProbe<stats_summary_probe>(name("Latency").c_str())->add(i);
    for (int i = 0; i < 20; ++i) {
      auto* probe = pool.newProbe<stats_windowed<stats_histogram<int64_t>>>(name("Sizes").c_str());
      // Levels go in before the first sample, so that it has buckets to fall into. The samples run
      // from 0 to 1900000, which passes the third level but not the fourth.
      probe->value.adopt_levels(kSizeLevels, 4);
      probe->add(i * 100000);
    }
    // 1200 in steps of 60 gives the 20 slots. It comes last so that it reaches all 300 probes.
    pool.setWindowSizeAll(1200, 60);
  }
};

void WindowedAdd(benchmark::State& state) {
  stats_windowed<int32_t> probe(static_cast<int32_t>(state.range(0)));
  // Untimed: one sample and one advance per slot take the head once through the window, so the
  // timed adds meet a used window, not a fresh one.
  for (int i = 0; i < state.range(0); ++i) {
    probe.add(1);
    probe.advance_slots(1);
  }
  for (auto _ : state) benchmark::DoNotOptimize(probe.add(1));
}
BENCHMARK(WindowedAdd)->Arg(1)->Arg(1000);

void HistogramAdd(benchmark::State& state) {
  stats_windowed<stats_histogram<int64_t>> probe(kSizeLevels, 4);
  probe.set_window_size(static_cast<int32_t>(state.range(0)));
  int64_t x = 0;
  // The mask wraps the samples at 16777215, one below the top level, so they sweep upwards through
  // the lower ranges and then start again at 0.
  for (auto _ : state) probe.add(x++ & 0xFFFFFF);
}
BENCHMARK(HistogramAdd)->Arg(1)->Arg(1000);

void PoolAdvanceAll(benchmark::State& state) {
  DaemonPool daemon;
  // Nothing is added between passes, so the time is that of advancing alone.
  for (auto _ : state) benchmark::DoNotOptimize(daemon.pool.advanceAll(1));
}
BENCHMARK(PoolAdvanceAll);

void PoolPublishAll(benchmark::State& state) {
  DaemonPool daemon;
  for (auto _ : state) {
    // A fresh record each pass makes publishing insert its attributes instead of overwriting them;
    // building and destroying the record is part of the time.
    jovalin::Jovalin record;
    daemon.pool.publishAll(record, PUB_LEVEL_3);
    benchmark::DoNotOptimize(record.size());
  }
}
BENCHMARK(PoolPublishAll);

// The attributes publishAll writes, written straight into a record.
void TypedInsertsOfTheSameValues(benchmark::State& state) {
  DaemonPool daemon;
  jovalin::Jovalin sample;
  daemon.pool.publishAll(sample, PUB_LEVEL_3);
  std::vector<std::pair<std::string, std::variant<int64_t, double, std::string>>> values;
  for (const auto& [name, expr] : sample) {
    int64_t integer = 0;
    double real = 0;
    std::string text;
    // The first getter that succeeds fixes the stored type, and with it the setter timed below. An
    // attribute that none of the three can read is left out.
    if (sample.ComputeAttrInt64Exact(name, integer)) {
      values.emplace_back(name, integer);
    } else if (sample.ComputeAttrRealExact(name, real)) {
      values.emplace_back(name, real);
    } else if (sample.ComputeAttrString(name, text)) {
      values.emplace_back(name, text);
    }
  }
  // Reported beside the time, to turn a pass into a cost per attribute.
  state.counters["attributes"] = static_cast<double>(values.size());
  for (auto _ : state) {
    jovalin::Jovalin record;
    for (const auto& [name, value] : values) {
      if (const auto* i = std::get_if<int64_t>(&value)) {
        record.SetAttrInt64(name.c_str(), *i);
      } else if (const auto* r = std::get_if<double>(&value)) {
        record.SetAttrReal(name.c_str(), *r);
      } else {
        // Only the string alternative is left here, so std::get cannot throw.
        record.SetAttrString(name.c_str(), std::get<std::string>(value));
      }
    }
    benchmark::DoNotOptimize(record.size());
  }
}
BENCHMARK(TypedInsertsOfTheSameValues);

}  // namespace

BENCHMARK_MAIN();
