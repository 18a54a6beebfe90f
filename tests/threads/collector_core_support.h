// A collector's daemon core after its first reconfiguration, which starts a
// worker pool of two: for tests of daemon code that runs on the pool.
#pragma once

#include <gtest/gtest.h>

#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "tests/support/address_world.h"
#include "tests/threads/worker_pool_support.h"

namespace quarlo_test {

struct CollectorCore {
  CollectorCore() {
    addresses.set("NETWORK_INTERFACE", "127.0.0.1");
    addresses.set("IPV4_ADDRESS", "127.0.0.1");
    configure_collector_pool("2");
    quarlo::daemonCore = &core;
    EXPECT_TRUE(core.connectAsyncPipe());
    core.reloadConfig();
  }
  ~CollectorCore() { quarlo::daemonCore = nullptr; }
  AddressWorld addresses;
  quarlo::DaemonCore core;
};

}  // namespace quarlo_test
