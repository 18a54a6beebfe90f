// A child daemon that stops sending its keep-alive is ended by its parent's
// scan for hung children, which runs every 60 seconds; a plain child that
// never sent one is left alone.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "tests/e2e/test_daemon_clients.h"
#include "tests/support/address_world.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_daemon_fixture.h"

namespace keep_alive_hung_child_test {
namespace {

using quarlo_test::TestDaemon;
using quarlo_test::TestDaemonOptions;

std::string control(const TestDaemon& daemon, const std::string& request) {
  return quarlo_test::plain_tcp_command(daemon.port(), quarlo_test::TESTD_SIGNAL_CONTROL, request,
                                        60);
}

// The state letter follows the parenthesised command name, which may itself hold spaces or
// parentheses, so the search is for the last ')': in "12 (a) b) S 1" it finds the one after b, and
// two further on is 'S'. A process that is gone has no stat file and gives '?'.
char process_state(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  const size_t close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '?';
}

TEST(KeepAliveHungChild, TheScanEndsAStoppedChildDaemonAndSparesAQuietOne) {
  quarlo_test::AddressWorld addresses;
  addresses.set("NETWORK_INTERFACE", "127.0.0.1");
  addresses.set("IPV4_ADDRESS", "127.0.0.1");
  TestDaemonOptions options;
  options.settings = {
      "TESTD_SPAWN_CHILDREN=true",           "TESTD_SIGNAL_CONTROL=true",
      "SPAWNED.TESTD_LOG=$(LOG)/SpawnedLog", "SPAWNED.TESTD_ADDRESS_FILE=$(LOG)/spawned-address",
      "SPAWNED_NOT_RESPONDING_TIMEOUT=1",    "TESTD_DEBUG=D_COMMAND D_DAEMONCORE D_PROCFAMILY"};
  TestDaemon parent(options);
  ASSERT_TRUE(parent.ok());
  const int quiet = std::atoi(control(parent, "plain /bin/sleep 300").c_str());
  // atoi turns a reply that is no number into 0, which stops the test here.
  ASSERT_GT(quiet, 0);
  const std::string reply =
      quarlo_test::plain_tcp_command(parent.port(), quarlo_test::TESTD_SPAWN_CHILD, "hello", 60);
  const int child = std::atoi(reply.c_str());
  // Must be positive before the kill below: kill() takes 0 as the caller's own process group and
  // -1 as every process it may signal.
  ASSERT_GT(child, 0) << reply;
  const std::string child_text = std::to_string(child);
  // Stopped before its first keep-alive, the child would look like the quiet one, which the scan
  // spares.
  ASSERT_TRUE(parent.log_has("received childalive, pid=" + child_text + ", secs=1", 30000));

  // SIGSTOP freezes the child without ending it, so the parent sees silence and no exit.
  ASSERT_EQ(::kill(child, SIGSTOP), 0);
  // The first scan runs 60 seconds after the parent started.
  EXPECT_TRUE(
      parent.log_has("ERROR: Child pid " + child_text + " appears hung! Killing it hard.", 90000));
  // 137 is 128 + 9, the number of SIGKILL, which ends even a stopped process.
  EXPECT_TRUE(parent.log_has(
      "test daemon: spawned child " + child_text + " exited with status 137, killed as hung: 1",
      30000));
  // Checked once the child is dead, so a scan has already passed over the quiet process.
  EXPECT_EQ(parent.log().find("ERROR: Child pid " + std::to_string(quiet)), std::string::npos);
  // 'S' is a sleeping process; one killed but not yet reaped would show 'Z'.
  EXPECT_EQ(process_state(quiet), 'S');
  EXPECT_EQ(control(parent, "alive " + std::to_string(quiet)), "0 0");
  EXPECT_EQ(control(parent, "send " + std::to_string(quiet) + " 9"), "1");
}

}  // namespace
}  // namespace keep_alive_hung_child_test
