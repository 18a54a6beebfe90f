// Threads against the daemon core: the lock, pump work and wake-ups.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_platform/processes/processes.h"
#include "quarlo_platform/sockets/socket_calls.h"
#include "quarlo_platform/threads/threads.h"
#include "quarlo_utils/strings/MyString.h"
#include "tests/support/address_world.h"
#include "tests/support/log_capture.h"

namespace {

using quarlo::DaemonCore;

struct LoopWorld {
  LoopWorld() {
    addresses.set("NETWORK_INTERFACE", "127.0.0.1");
    addresses.set("IPV4_ADDRESS", "127.0.0.1");
    quarlo::daemonCore = &core;
    EXPECT_TRUE(core.connectAsyncPipe());
  }
  ~LoopWorld() { quarlo::daemonCore = nullptr; }
  quarlo_test::AddressWorld addresses;
  DaemonCore core;
};

TEST(CountingRecursiveMutex, DepthIsPerOwner) {
  quarlo_platform::CountingRecursiveMutex lock;
  EXPECT_EQ(0, lock.depth());
  lock.lock();
  lock.lock();
  EXPECT_EQ(2, lock.depth());
  std::thread([&] {
    EXPECT_EQ(0, lock.depth());
    EXPECT_FALSE(lock.try_lock());
  }).join();
  lock.unlock();
  lock.unlock();
  std::thread([&] {
    ASSERT_TRUE(lock.try_lock());
    EXPECT_EQ(1, lock.depth());
    lock.unlock();
  }).join();
}

// Items record (producer, sequence) in the order they ran.
struct Ran {
  std::vector<std::pair<int, int>> order;
  int main_thread = 0;
  bool off_main = false;
};
Ran ran;

struct Item {
  int producer;
  int sequence;
};

void record(void*, void* data) {
  auto* item = static_cast<Item*>(data);
  if (static_cast<int>(quarlo_platform::current_thread_id()) != ran.main_thread)
    ran.off_main = true;
  ran.order.emplace_back(item->producer, item->sequence);
  delete item;
}

TEST(PumpWork, FourProducersRunOnceEachInPushOrderOnTheMainThread) {
  LoopWorld w;
  ran = Ran{};
  ran.main_thread = w.core.mainThreadId();
  constexpr int kProducers = 4;
  constexpr int kItems = 1000;
  // The second half waits until the loop has run the first, so that the
  // producers queue it in items the loop handed back for reuse.
  std::atomic<bool> first_half_ran{false};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&w, &first_half_ran, p] {
      for (int i = 0; i < kItems; ++i) {
        if (i == kItems / 2) {
          while (!first_half_ran) std::this_thread::yield();
        }
        ASSERT_EQ(1, w.core.queuePumpWork(record, nullptr, new Item{p, i}));
      }
    });
  }
  ASSERT_TRUE(w.core.runUntil(
      [&] {
        if (ran.order.size() == static_cast<size_t>(kProducers * kItems / 2)) first_half_ran = true;
        return ran.order.size() == static_cast<size_t>(kProducers * kItems);
      },
      60000));
  for (std::thread& t : producers) t.join();
  w.core.runOnce(0);
  ASSERT_EQ(static_cast<size_t>(kProducers * kItems), ran.order.size());
  EXPECT_FALSE(ran.off_main);
  std::vector<int> next(kProducers, 0);
  for (const auto& [producer, sequence] : ran.order) {
    EXPECT_EQ(next[producer], sequence) << "producer " << producer;
    next[producer] = sequence + 1;
  }
}

int nested_runs = 0;
TEST(PumpWork, ItemsQueuedByACallbackRunNextCycle) {
  LoopWorld w;
  w.core.queuePumpWork(
      [](void*, void*) {
        ++nested_runs;
        DaemonCore::current()->queuePumpWork([](void*, void*) { ++nested_runs; }, nullptr, nullptr);
      },
      nullptr, nullptr);
  EXPECT_EQ(1, w.core.runPumpWork());
  EXPECT_EQ(1, nested_runs);
  EXPECT_EQ(1, w.core.runPumpWork());
  EXPECT_EQ(2, nested_runs);
  EXPECT_EQ(0, w.core.runPumpWork());
}

std::atomic<int> served{0};

TEST(WakeUp, EightThreadsLoseNoWakeUp) {
  LoopWorld w;
  constexpr int kThreads = 8;
  constexpr int kWakes = 1000;
  // Each thread hands one item over and waits until it ran: a lost wake-up
  // leaves the loop asleep while a thread waits.
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kWakes; ++i) {
        std::atomic<bool> ran{false};
        w.core.queuePumpWork(
            [](void*, void* data) {
              static_cast<std::atomic<bool>*>(data)->store(true);
              ++served;
            },
            nullptr, &ran);
        EXPECT_TRUE(w.core.Do_Wake_up_select());
        const int64_t asked = quarlo::daemon_core_monotonic_ms();
        while (!ran.load()) {
          ASSERT_LT(quarlo::daemon_core_monotonic_ms() - asked, 30000) << "a wake-up was lost";
          std::this_thread::yield();
        }
      }
    });
  }
  // Wakes the loop once more when every thread is through, so its last
  // wait ends too.
  std::thread closer([&] {
    for (std::thread& t : threads) t.join();
    w.core.Do_Wake_up_select();
  });
  while (served.load() < kThreads * kWakes) {
    const int64_t before = quarlo::daemon_core_monotonic_ms();
    w.core.runOnce(60000);
    ASSERT_LT(quarlo::daemon_core_monotonic_ms() - before, 30000) << "the loop slept through work";
  }
  closer.join();
}

TEST(WakeUp, AStrayByteIsDrainedAndNamed) {
  LoopWorld w;
  quarlo_test::LogCapture log;
  std::thread([&] {
    quarlo::Stream* read_stream = nullptr;
    quarlo::Stream* write_stream = nullptr;
    int read_fd = -1;
    int write_fd = -1;
    EXPECT_FALSE(w.core.AsyncInfo_Wake_up_select(&read_stream, &read_fd, &write_stream, &write_fd));
    ASSERT_GE(write_fd, 0);
    // Bytes without the flag, more than one drain receive takes.
    EXPECT_EQ(20, quarlo_platform::socket_send(write_fd, "xxxxxxxxxxxxxxxxxxxx", 20, 0));
  }).join();
  w.core.runOnce(10000);
  EXPECT_TRUE(log.has_line_containing(
      "DaemonCore: async_pipe is signalled, but async_pipe_signal is false."));
  // Drained: the next turn waits its whole time.
  const int64_t before = quarlo::daemon_core_monotonic_ms();
  w.core.runOnce(300);
  EXPECT_GE(quarlo::daemon_core_monotonic_ms() - before, 250);
}

// The wake-up pair as another thread sees it (the shared-port listener's
// diagnostic): whether the read end holds a byte, whether the flag is set,
// and otherwise each end's poll events.
struct Probe {
  quarlo::Stream* read_stream = nullptr;
  quarlo::Stream* write_stream = nullptr;
  int read_fd = -1;
  int write_fd = -1;
  quarlo::MyString report;
  int operator()(DaemonCore& core) {
    return core.probeWakeSocket(&read_stream, &read_fd, &write_stream, &write_fd, report);
  }
  // The read end quiet, the write end writable.
  std::string quiet() const {
    return std::to_string(read_fd) + "=0x0000 " + std::to_string(write_fd) + "=0x0004";
  }
};

bool readable_within_seconds(int fd, int seconds) {
  quarlo_platform::ReadinessItem item;
  item.descriptor = fd;
  item.want_read = true;
  return quarlo_platform::wait_for_readiness(&item, 1, seconds, 0) > 0 && item.readable;
}

TEST(WakeUp, ProbeWakeSocketTellsTheReadEndAndTheFlag) {
  LoopWorld w;
  std::thread([&w] {
    Probe probe;
    EXPECT_EQ(0, probe(w.core));
    ASSERT_NE(nullptr, probe.read_stream);
    ASSERT_NE(nullptr, probe.write_stream);
    EXPECT_EQ(probe.quiet(), probe.report.c_str());
    // A wake-up: the flag and a byte on its way.
    ASSERT_TRUE(w.core.Do_Wake_up_select());
    ASSERT_TRUE(readable_within_seconds(probe.read_fd, 10));
    EXPECT_EQ(3, probe(w.core));
    EXPECT_STREQ("", probe.report.c_str());
    // The byte taken, the flag still set.
    char byte = 0;
    ASSERT_EQ(1, quarlo_platform::socket_recv(probe.read_fd, &byte, 1, 0));
    EXPECT_EQ(2, probe(w.core));
    EXPECT_EQ(probe.quiet(), probe.report.c_str());
  }).join();
  // The loop clears the flag; a byte without it reads 1.
  w.core.runOnce(0);
  std::thread([&w] {
    Probe probe;
    EXPECT_EQ(0, probe(w.core));
    ASSERT_EQ(1, quarlo_platform::socket_send(probe.write_fd, "x", 1, 0));
    ASSERT_TRUE(readable_within_seconds(probe.read_fd, 10));
    EXPECT_EQ(1, probe(w.core));
    EXPECT_STREQ("", probe.report.c_str());
  }).join();
  w.core.runOnce(0);
  // The main thread is told nothing.
  quarlo_test::LogCapture log;
  Probe probe;
  EXPECT_EQ(0, probe(w.core));
  EXPECT_EQ(nullptr, probe.read_stream);
  EXPECT_EQ(-1, probe.write_fd);
  EXPECT_STREQ("", probe.report.c_str());
  EXPECT_TRUE(log.has_line_containing(
      "DaemonCore::AsyncInfo_Wake_up_select called from main thread. this is unexpected."));
}

TEST(WakeUp, TheMainThreadMayNotWakeItself) {
  LoopWorld w;
  quarlo_test::LogCapture log;
  EXPECT_FALSE(w.core.Do_Wake_up_select());
  EXPECT_TRUE(log.has_line_containing(
      "DaemonCore::Do_Wake_up_select called from main thread. this should never happen."));
  EXPECT_FALSE(w.core.Wake_up_select());
  std::thread([&] { EXPECT_FALSE(w.core.Wake_up_select()); }).join();
  EXPECT_TRUE(log.has_line_containing("DaemonCore::Wake_up_select called from an unknown thread"));
}

int terms = 0;
int64_t handled_at = 0;
TEST(WakeUp, AHostSignalWakesTheLoopFromItsHandler) {
  LoopWorld w;
  w.core.Register_Signal(
      15, "SIGTERM",
      [](int) {
        handled_at = quarlo::daemon_core_monotonic_ms();
        return ++terms;
      },
      "count");
  ASSERT_TRUE(w.core.bridgeHostSignals());
  std::thread raiser([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::raise(SIGTERM);
  });
  const int64_t before = quarlo::daemon_core_monotonic_ms();
  // The wake ends the first wait; the next cycle raises and delivers.
  w.core.runOnce(60000);
  w.core.runOnce(0);
  raiser.join();
  EXPECT_EQ(1, terms);
  EXPECT_LT(handled_at - before, 30000);
}

}  // namespace
