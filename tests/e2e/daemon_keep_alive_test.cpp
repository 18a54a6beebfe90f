// The keep-alive between parent and child daemons, end to end: a test
// daemon's child daemon reports to it every second, and a daemon whose
// parent cannot be reached ends at its first keep-alive.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "tests/e2e/command_handshake_support.h"
#include "tests/e2e/test_daemon_clients.h"
#include "tests/support/address_world.h"
#include "tests/support/refused_port.h"
#include "tests/support/test_daemon_fixture.h"

namespace daemon_keep_alive_test {
namespace {

using quarlo_test::TestDaemon;
using quarlo_test::TestDaemonOptions;

// "<count> <not responding>" of the parent's record of the child.
int alive_count(const TestDaemon& parent, int child) {
  const std::string reply = quarlo_test::plain_tcp_command(
      parent.port(), quarlo_test::TESTD_SIGNAL_CONTROL, "alive " + std::to_string(child), 30);
  std::istringstream words(reply);
  int count = -1;
  int not_responding = -1;
  words >> count >> not_responding;
  EXPECT_EQ(not_responding, 0) << reply;
  return count;
}

TEST(KeepAlive, TheParentCountsItsChildsKeepAlives) {
  quarlo_test::AddressWorld addresses;
  addresses.set("NETWORK_INTERFACE", "127.0.0.1");
  addresses.set("IPV4_ADDRESS", "127.0.0.1");
  TestDaemonOptions options;
  // A hang time of 60 seconds gives the child a period of one second.
  options.settings = {
      "TESTD_SPAWN_CHILDREN=true",           "TESTD_SIGNAL_CONTROL=true",
      "SPAWNED.TESTD_LOG=$(LOG)/SpawnedLog", "SPAWNED.TESTD_ADDRESS_FILE=$(LOG)/spawned-address",
      "SPAWNED_NOT_RESPONDING_TIMEOUT=60",   "TESTD_DEBUG=D_COMMAND D_DAEMONCORE"};
  TestDaemon parent(options);
  ASSERT_TRUE(parent.ok());
  const std::string reply =
      quarlo_test::plain_tcp_command(parent.port(), quarlo_test::TESTD_SPAWN_CHILD, "hello", 60);
  const int child = std::atoi(reply.c_str());
  ASSERT_GT(child, 0) << reply;

  ASSERT_TRUE(parent.log_has("received childalive, pid=" + std::to_string(child), 30000));
  const int first = alive_count(parent, child);
  EXPECT_GE(first, 1);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  int later = first;
  while (later < first + 2 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    later = alive_count(parent, child);
  }
  EXPECT_GE(later, first + 2);
  // The announced hang time lies within 60 +- 3 seconds.
  const std::string log = parent.log();
  const size_t at = log.find("received childalive, pid=" + std::to_string(child) + ", secs=");
  ASSERT_NE(at, std::string::npos);
  const int secs = std::atoi(log.c_str() + log.find("secs=", at) + 5);
  EXPECT_GE(secs, 57);
  EXPECT_LE(secs, 63);
}

// The parent named by the inheritance refuses connections: the first
// keep-alive, which must get through, ends the daemon.
TEST(KeepAlive, AChildWhoseParentCannotBeReachedEnds) {
  quarlo_test::RefusedPort closed;
  const std::string address = "<127.0.0.1:" + std::to_string(closed.port()) + ">";
  TestDaemonOptions options;
  options.settings = quarlo_test::claim_server_settings();
  options.launcher = {quarlo_test::binary_dir() + "/tests/test_parent", "--address", address, "--"};
  options.wait_for_address = false;
  TestDaemon child(options);
  EXPECT_EQ(child.wait_for_exit(60000), 4);
  EXPECT_TRUE(child.log_has("FAILED TO SEND INITIAL KEEP ALIVE TO OUR PARENT " + address));
}

}  // namespace
}  // namespace daemon_keep_alive_test
