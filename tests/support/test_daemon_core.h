// A stand-in daemon core for tests of the layers below it: installed as the
// process's daemon core while it lives, answering only what a test gives it.
#pragma once

#include <string>

#include "quarlo_utils/daemon_core/daemon_core_interface.h"

namespace quarlo_test {

class TestDaemonCore : public quarlo::DaemonCoreInterface {
 public:
  explicit TestDaemonCore(std::string own_address) : own_address_(std::move(own_address)) {
    previous_ = quarlo::daemonCore;
    quarlo::daemonCore = this;
  }
  ~TestDaemonCore() override { quarlo::daemonCore = previous_; }
  TestDaemonCore(const TestDaemonCore&) = delete;
  TestDaemonCore& operator=(const TestDaemonCore&) = delete;

  const char* InfoCommandAddress(int pid) override {
    return pid == -1 ? own_address_.c_str() : nullptr;
  }

 private:
  std::string own_address_;
  quarlo::DaemonCoreInterface* previous_;
};

}  // namespace quarlo_test
