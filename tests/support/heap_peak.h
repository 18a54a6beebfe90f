// The most the heap held above its level at the start, sampled every few
// milliseconds while the object lives: what a call kept at its worst.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <thread>

#include "tests/support/heap_in_use.h"

namespace quarlo_test {

class HeapPeak {
 public:
  HeapPeak() : base_(heap_in_use()) {
    thread_ = std::thread([this] {
      while (!stop_) {
        const size_t now = heap_in_use();
        size_t seen = peak_.load();
        while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  ~HeapPeak() { stop(); }
  HeapPeak(const HeapPeak&) = delete;
  HeapPeak& operator=(const HeapPeak&) = delete;
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  size_t above_start_mb() const { return (std::max(peak_.load(), base_) - base_) / (1024 * 1024); }

 private:
  size_t base_;
  std::atomic<size_t> peak_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quarlo_test
