// Shortens the time limit of the daemon exchanges while it lives, so that a
// test can watch a stalled daemon be given up on without waiting minutes.
#pragma once

#include <chrono>

#include "quarlo_procd/local_client.h"

namespace quarlo_test {

class ScopedExchangeTimeLimit {
 public:
  explicit ScopedExchangeTimeLimit(std::chrono::milliseconds limit)
      : previous_(quarlo::LocalClient::set_exchange_time_limit(limit)) {}
  ~ScopedExchangeTimeLimit() { quarlo::LocalClient::set_exchange_time_limit(previous_); }
  ScopedExchangeTimeLimit(const ScopedExchangeTimeLimit&) = delete;
  ScopedExchangeTimeLimit& operator=(const ScopedExchangeTimeLimit&) = delete;

 private:
  std::chrono::milliseconds previous_;
};

}  // namespace quarlo_test
