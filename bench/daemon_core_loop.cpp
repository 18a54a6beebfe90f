// The daemon core's loop beside the plain tools a program would otherwise
// use for the same work:
//   - pump work: producer threads hand items to the main thread, which
//     runs each one; through the daemon core (queuePumpWork, run by the
//     loop's cycle, the body Driver repeats) beside a queue under a mutex and
//     a condition variable whose consumer takes everything queued at once.
//     Two shapes (the arguments: producers, items each): four threads of
//     25,000 items, and one thread of 1,000,000;
//   - timers: 10,000 one-shot timers with scattered due times inserted and
//     then fired in due order; through the timer manager beside a
//     std::multimap keyed by due time;
//   - timers cancelled: n timers (10,000 and 100,000) with delays of 1 to
//     3,600 seconds, many due in the same second, registered; a shuffled
//     half cancelled by id; the rest fired. Through the timer manager beside
//     a std::multimap keyed by due time with an index of ids doing the same.
//     The two sizes show how the cost grows (n log n: a little over 10x).
// Every run checks that each item and each timer ran exactly once, and
// that no cancelled timer ran.
//
// Run: taskset -c 4 bench_daemon_core_loop --benchmark_repetitions=9
//        --benchmark_enable_random_interleaving=true
//        --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_daemon_core.V6/timers/timer_manager.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"

namespace {

using quarlo::DaemonCore;

constexpr int kTimers = 10000;
constexpr int64_t kEpoch = 1700000000;

// What every item does on the main thread: count it and add its value.
struct Tally {
  int64_t count = 0;
  int64_t sum = 0;
};

void run_item(void* service, void* data) {
  auto* tally = static_cast<Tally*>(service);
  ++tally->count;
  tally->sum += reinterpret_cast<intptr_t>(data);
}

// The process's daemon core with its wake-up pair, made once.
DaemonCore& the_core() {
  static DaemonCore* core = [] {
    // Logging set up as a daemon's is: the categories not asked for cost a
    // mask test, not a queued message.
    quarlo::dprintf_mark_configured();
    quarlo::insert_config_knob("NETWORK_INTERFACE", "127.0.0.1");
    quarlo::insert_config_knob("IPV4_ADDRESS", "127.0.0.1");
    auto* made = new DaemonCore;
    quarlo::daemonCore = made;
    if (!made->connectAsyncPipe()) std::abort();
    return made;
  }();
  return *core;
}

// Producer threads that live as long as the benchmark, as a daemon's own
// threads do: each round, every one of them hands its items (1, 2, ... the
// state's second argument) to push(tally, value) while the main thread
// consumes. The state's first argument is the number of threads.
class Producers {
 public:
  using Push = std::function<void(Tally*, intptr_t)>;
  Producers(const benchmark::State& state, Push push)
      : push_(std::move(push)),
        count_(static_cast<int>(state.range(0))),
        each_(state.range(1)),
        start_(count_ + 1),
        done_(count_ + 1) {
    for (int p = 0; p < count_; ++p) threads_.emplace_back([this] { produce(); });
  }
  ~Producers() {
    stopping_ = true;
    start_.arrive_and_wait();
    for (std::thread& thread : threads_) thread.join();
  }
  void start_round(Tally* tally) {
    tally_ = tally;
    start_.arrive_and_wait();
  }
  void end_round() { done_.arrive_and_wait(); }
  int64_t items() const { return count_ * each_; }
  void check(benchmark::State& state, const Tally& tally) const {
    const int64_t sum = count_ * (each_ * (each_ + 1) / 2);
    if (tally.count != items() || tally.sum != sum) state.SkipWithError("items lost or repeated");
  }

 private:
  void produce() {
    while (true) {
      start_.arrive_and_wait();
      if (stopping_) return;
      for (intptr_t i = 1; i <= each_; ++i) push_(tally_, i);
      done_.arrive_and_wait();
    }
  }
  Push push_;
  int64_t count_;
  int64_t each_;
  std::barrier<> start_;
  std::barrier<> done_;
  Tally* tally_ = nullptr;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

void PumpWorkThroughTheLoop(benchmark::State& state) {
  DaemonCore& core = the_core();
  Producers producers(state, [&core](Tally* tally, intptr_t value) {
    core.queuePumpWork(run_item, tally, reinterpret_cast<void*>(value));
  });
  for (auto _ : state) {
    Tally tally;
    producers.start_round(&tally);
    // The cycle that runs the last items goes on to wait for the next
    // event; a 1 ms cap on each wait keeps that idle end out of the figure.
    const int64_t give_up = quarlo::daemon_core_monotonic_ms() + 60000;
    while (tally.count < producers.items() && quarlo::daemon_core_monotonic_ms() < give_up) {
      core.runOnce(1);
    }
    producers.end_round();
    producers.check(state, tally);
  }
  state.SetItemsProcessed(state.iterations() * producers.items());
}

// The usual hand-made alternative: a deque under a mutex, a condition
// variable for the consumer, which swaps out all that is queued.
struct LockedQueue {
  struct Item {
    void (*callback)(void*, void*);
    void* service;
    void* data;
  };
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Item> items;

  void push(const Item& item) {
    {
      std::lock_guard<std::mutex> hold(mutex);
      items.push_back(item);
    }
    ready.notify_one();
  }
  void run_all(std::deque<Item>& taken) {
    {
      std::unique_lock<std::mutex> hold(mutex);
      ready.wait(hold, [this] { return !items.empty(); });
      taken.swap(items);
    }
    for (const Item& item : taken) item.callback(item.service, item.data);
    taken.clear();
  }
};

void PumpWorkThroughALockedQueue(benchmark::State& state) {
  LockedQueue queue;
  std::deque<LockedQueue::Item> taken;
  Producers producers(state, [&queue](Tally* tally, intptr_t value) {
    queue.push({run_item, tally, reinterpret_cast<void*>(value)});
  });
  for (auto _ : state) {
    Tally tally;
    producers.start_round(&tally);
    while (tally.count < producers.items()) queue.run_all(taken);
    producers.end_round();
    producers.check(state, tally);
  }
  state.SetItemsProcessed(state.iterations() * producers.items());
}

// Delays of up to an hour, many of them shared, in a fixed scattered order.
const std::vector<unsigned>& timer_delays() {
  static const std::vector<unsigned> delays = [] {
    std::mt19937 generator(72);
    std::uniform_int_distribution<unsigned> delay(1, 3600);
    std::vector<unsigned> made(kTimers);
    for (unsigned& d : made) d = delay(generator);
    return made;
  }();
  return delays;
}

int timers_fired = 0;
void count_timer() { ++timers_fired; }

void TimersThroughTheTimerManager(benchmark::State& state) {
  DaemonCore& core = the_core();
  quarlo::TimerManager& timers = quarlo::TimerManager::Instance();
  const std::vector<unsigned>& delays = timer_delays();
  for (auto _ : state) {
    quarlo_platform::fix_wall_clock(kEpoch);
    timers_fired = 0;
    for (unsigned delay : delays) core.Schedule_Timer(delay, count_timer, "bench timer");
    quarlo_platform::fix_wall_clock(kEpoch + 3600);
    int fired = 0;
    timers.Timeout(&fired);
    if (fired != kTimers || timers_fired != kTimers || timers.timerCount() != 0) {
      state.SkipWithError("timers lost or repeated");
    }
  }
  quarlo_platform::reset_wall_clock();
  state.SetItemsProcessed(state.iterations() * kTimers);
}

// The same timers as multimap entries: handler and description by due time,
// equal times in insertion order; fired by taking the first entry while due.
void TimersThroughAMultimap(benchmark::State& state) {
  struct Entry {
    int id;
    void (*handler)();
    std::string description;
  };
  const std::vector<unsigned>& delays = timer_delays();
  for (auto _ : state) {
    std::multimap<int64_t, Entry> timers;
    timers_fired = 0;
    int next_id = 0;
    for (unsigned delay : delays) {
      timers.emplace(kEpoch + delay, Entry{next_id++, count_timer, "bench timer"});
    }
    const int64_t now = kEpoch + 3600;
    int fired = 0;
    while (!timers.empty() && timers.begin()->first <= now) {
      auto node = timers.extract(timers.begin());
      node.mapped().handler();
      ++fired;
    }
    if (fired != kTimers || timers_fired != kTimers || !timers.empty()) {
      state.SkipWithError("timers lost or repeated");
    }
  }
  state.SetItemsProcessed(state.iterations() * kTimers);
}

// n delays of up to an hour and the order in which half of them are
// cancelled, both fixed for each n.
struct CancelPlan {
  std::vector<unsigned> delays;
  std::vector<int> cancelled;  // indexes into delays
};
const CancelPlan& cancel_plan(int n) {
  static std::map<int, CancelPlan> plans;
  CancelPlan& plan = plans[n];
  if (plan.delays.empty()) {
    std::mt19937 generator(109);
    std::uniform_int_distribution<unsigned> delay(1, 3600);
    for (int i = 0; i < n; ++i) plan.delays.push_back(delay(generator));
    std::vector<int> order(n);
    for (int i = 0; i < n; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), generator);
    plan.cancelled.assign(order.begin(), order.begin() + n / 2);
  }
  return plan;
}

void check_cancelled_round(benchmark::State& state, int fired, int n) {
  if (fired != n - n / 2 || timers_fired != n - n / 2)
    state.SkipWithError("timers lost, repeated or not cancelled");
}

void TimersCancelledThroughTheTimerManager(benchmark::State& state) {
  DaemonCore& core = the_core();
  quarlo::TimerManager& timers = quarlo::TimerManager::Instance();
  const int n = static_cast<int>(state.range(0));
  const CancelPlan& plan = cancel_plan(n);
  std::vector<int> ids(n);
  for (auto _ : state) {
    quarlo_platform::fix_wall_clock(kEpoch);
    timers_fired = 0;
    for (int i = 0; i < n; ++i)
      ids[i] = core.Schedule_Timer(plan.delays[i], count_timer, "bench timer");
    for (int i : plan.cancelled) {
      if (core.Unschedule_Timer(ids[i]) != 0) state.SkipWithError("cancel refused");
    }
    quarlo_platform::fix_wall_clock(kEpoch + 3600);
    int fired = 0;
    timers.Timeout(&fired);
    check_cancelled_round(state, fired, n);
    if (timers.timerCount() != 0) state.SkipWithError("timers left");
  }
  quarlo_platform::reset_wall_clock();
  state.SetItemsProcessed(state.iterations() * n);
}

void TimersCancelledThroughAMultimap(benchmark::State& state) {
  struct Entry {
    int id;
    void (*handler)();
    std::string description;
  };
  using Timers = std::multimap<int64_t, Entry>;
  const int n = static_cast<int>(state.range(0));
  const CancelPlan& plan = cancel_plan(n);
  std::vector<int> ids(n);
  for (auto _ : state) {
    Timers timers;
    std::unordered_map<int, Timers::iterator> by_id;
    timers_fired = 0;
    int next_id = 0;
    for (int i = 0; i < n; ++i) {
      const int id = next_id++;
      by_id.emplace(id,
                    timers.emplace(kEpoch + plan.delays[i], Entry{id, count_timer, "bench timer"}));
      ids[i] = id;
    }
    for (int i : plan.cancelled) {
      const auto found = by_id.find(ids[i]);
      if (found == by_id.end()) {
        state.SkipWithError("cancel refused");
        continue;
      }
      timers.erase(found->second);
      by_id.erase(found);
    }
    const int64_t now = kEpoch + 3600;
    int fired = 0;
    while (!timers.empty() && timers.begin()->first <= now) {
      auto node = timers.extract(timers.begin());
      by_id.erase(node.mapped().id);
      node.mapped().handler();
      ++fired;
    }
    check_cancelled_round(state, fired, n);
    if (!timers.empty() || !by_id.empty()) state.SkipWithError("timers left");
  }
  state.SetItemsProcessed(state.iterations() * n);
}

BENCHMARK(PumpWorkThroughTheLoop)
    ->Args({4, 25000})
    ->Args({1, 1000000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(PumpWorkThroughALockedQueue)
    ->Args({4, 25000})
    ->Args({1, 1000000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(TimersThroughTheTimerManager)->Unit(benchmark::kMillisecond);
BENCHMARK(TimersThroughAMultimap)->Unit(benchmark::kMillisecond);
BENCHMARK(TimersCancelledThroughTheTimerManager)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(TimersCancelledThroughAMultimap)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
