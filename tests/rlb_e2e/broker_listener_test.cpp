// A target daemon behind brokers (the test daemon with RLB_ADDRESS): its
// registrations, the broker contacts of its address, its heartbeat
// settings, its answer to forwarded requests and its reconnects.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "rlb/listener/rlb_listener_set.h"
#include "tests/e2e/loop_probes.h"
#include "tests/e2e/test_daemon_clients.h"
#include "tests/rlb_e2e/broker_targets.h"
#include "tests/support/refused_port.h"
#include "tests/support/temp_dir.h"

namespace broker_listener_test {
namespace {

using quarlo::RLBForwardedRequest;
using quarlo_test::broker_options;
using quarlo_test::contact_of;
using quarlo_test::HandshakeClient;
using quarlo_test::rlb_contacts;
using quarlo_test::ScriptedClient;
using quarlo_test::target_options;
using quarlo_test::TestDaemon;
using quarlo_test::TestDaemonOptions;

TEST(BrokerListener, RegistersAndPublishesItsContactThenAnswersForwardedRequests) {
  HandshakeClient peers;
  TestDaemon broker(broker_options());
  ASSERT_TRUE(broker.ok());
  TestDaemon target(target_options(broker.loopback_address()));
  ASSERT_TRUE(target.ok());
  // The broker is fresh and this target is its first registrant, so the contact must carry id 1.
  // The requests below name the target by that same number.
  EXPECT_THAT(rlb_contacts(peers, target), contact_of(broker, 1));
  EXPECT_TRUE(target.log_has("RLBListener: registered with RLB server " +
                             broker.loopback_address() + " as rlbid "));

  // A forwarded request: the target connects back with the hello and
  // reports its success.
  ScriptedClient client(peers, broker);
  // This only sends the request. The client's listening socket was bound in its constructor, so
  // the target can connect back before acceptHello is called.
  ASSERT_TRUE(client.request("1", "CLIENT"));
  RLBForwardedRequest hello;
  // The hello arrives on the client's own listening socket, while the reply read below comes over
  // its connection to the broker. The matching connect id ties the reversed connection to this
  // request.
  ASSERT_TRUE(client.acceptHello(hello));
  EXPECT_EQ(hello.connect_id, client.connect_id);
  bool success = false;
  std::string error;
  ASSERT_TRUE(client.readReply(success, error));
  EXPECT_TRUE(success) << error;
  EXPECT_TRUE(target.log_has(
      "with reverse connect address " + client.my_address + ", request id 1.", 10000));
  EXPECT_TRUE(target.log_has("RLBListener: created reversed connection for request id", 10000));

  // A requester that is not there: the failure goes back to the client.
  quarlo_test::RefusedPort nobody;
  ScriptedClient stranded(peers, broker);
  // The address travels inside the request, so it has to be replaced before request() is called.
  // The target then connects to a port that refuses it instead of to the client's listener.
  stranded.my_address = nobody.address();
  ASSERT_TRUE(stranded.request("1"));
  ASSERT_TRUE(stranded.readReply(success, error));
  // success still holds true from the first request, so a false here was written by this reply.
  EXPECT_FALSE(success);
  EXPECT_TRUE(
      target.log_has("RLBListener: failed to create reversed connection for request id", 10000));
  quarlo_test::expect_clean_exit(target);
}

TEST(BrokerListener, TwoBrokersGiveTwoContactsAndRepeatsAndItselfAreSkipped) {
  HandshakeClient peers;
  TestDaemon first(broker_options());
  TestDaemon second(broker_options());
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  // Three entries, separated by a blank and by a comma, with the first broker named twice: A B,A
  // has to end as two listeners, A and B.
  const std::string both =
      first.loopback_address() + " " + second.loopback_address() + "," + first.loopback_address();
  // An interval of 10 lies under the 30 second minimum, so each listener logs that it uses the
  // minimum. That gives one line per listener to count below.
  TestDaemon target(target_options(both, {"RLB_HEARTBEAT_INTERVAL=10"}));
  ASSERT_TRUE(target.ok());
  const std::string contacts = rlb_contacts(peers, target);
  // The contacts are joined by a blank in the order of the configured addresses. Both end in id 1
  // because each broker numbers its targets on its own.
  const size_t blank = contacts.find(' ');
  ASSERT_NE(blank, std::string::npos) << contacts;
  EXPECT_THAT(contacts.substr(0, blank), contact_of(first, 1));
  EXPECT_THAT(contacts.substr(blank + 1), contact_of(second, 1));
  // One heartbeat line per listener: the repeated address made none.
  const std::string log = target.log();
  const std::string minimum = "RLBListener: using minimum heartbeat interval of 30s";
  // Three searches prove exactly two matches: each starts one past the previous hit, and the third
  // must find nothing. The asserts in between matter, since npos + 1 wraps to 0 and would search
  // from the start again.
  const size_t at = log.find(minimum);
  ASSERT_NE(at, std::string::npos);
  const size_t again = log.find(minimum, at + 1);
  ASSERT_NE(again, std::string::npos);
  EXPECT_EQ(log.find(minimum, again + 1), std::string::npos);

  quarlo_test::expect_clean_exit(target);
}

TEST(BrokerListener, ABrokerAddressOfItsOwnIsSkipped) {
  HandshakeClient peers;
  TestDaemon broker(broker_options());
  ASSERT_TRUE(broker.ok());
  // The daemon's own address must stand in its settings before it runs, so a port is picked and
  // held here first and later passed to it with -p.
  quarlo_test::RefusedPort own;
  const std::string own_address = own.address();
  TestDaemonOptions options =
      target_options(own_address + " " + broker.loopback_address(), {"RLB_HEARTBEAT_INTERVAL=0"});
  options.arguments = {"-p", std::to_string(own.port())};
  // The port is given up only now, right before the daemon that has to bind it starts. The address
  // was copied into a string beforehand.
  own.release();
  TestDaemon itself(options);
  ASSERT_TRUE(itself.ok());
  EXPECT_TRUE(itself.log_has("RLBListener: skipping RLB Server " + own_address +
                             " because it points to myself."));
  EXPECT_THAT(rlb_contacts(peers, itself), contact_of(broker, 1));
  EXPECT_TRUE(
      itself.log_has("RLBListener: heartbeat disabled because interval is configured to be 0"));
  quarlo_test::expect_clean_exit(itself);
}

TEST(BrokerListener, AnUnreachableBrokerIsRetriedAndTheOtherServes) {
  HandshakeClient peers;
  quarlo_test::RefusedPort dead;
  TestDaemon broker(broker_options());
  ASSERT_TRUE(broker.ok());
  // The unreachable address comes first, so the contact expected below also shows that a failure
  // on one entry does not stop the entries after it.
  TestDaemon target(target_options(dead.address() + " " + broker.loopback_address()));
  ASSERT_TRUE(target.ok());
  EXPECT_THAT(rlb_contacts(peers, target), contact_of(broker, 1));
  EXPECT_TRUE(target.log_has("RLBListener: connection to RLB server " + dead.address() +
                                 " failed; will try to reconnect in 1 seconds.",
                             10000));
  quarlo_test::expect_clean_exit(target);
}

// The blocking registration's answer, asked in this process with a daemon
// core of its own for the listeners' sockets and timers.
TEST(BrokerListener, RegisteringBlockingIsFalseWhileOneBrokerIsUnreachable) {
  HandshakeClient peers;
  quarlo_test::RefusedPort dead;
  TestDaemon broker(broker_options());
  ASSERT_TRUE(broker.ok());
  quarlo::DaemonCore core;
  // The listeners reach their daemon core through this global pointer, so it is set before the
  // first set is configured.
  quarlo::daemonCore = &core;
  {
    // Both sets live in an inner scope so that they are destroyed while daemonCore still points at
    // a live core.
    quarlo::RLBListenerSet both;
    both.Configure((dead.address() + " " + broker.loopback_address()).c_str());
    ASSERT_EQ(2u, both.listeners().size());
    // One failed listener makes the whole answer false, although the other one does register. The
    // checks below tell them apart by configured order: 0 is the dead address, 1 the broker.
    EXPECT_FALSE(both.RegisterAll(true));
    EXPECT_NE(-1, both.listeners()[0]->reconnectTimer());
    EXPECT_FALSE(both.listeners()[0]->isRegistered());
    EXPECT_TRUE(both.listeners()[1]->isRegistered());

    // The same broker alone gives true, so the false above came from the dead address.
    quarlo::RLBListenerSet reachable;
    reachable.Configure(broker.loopback_address().c_str());
    EXPECT_TRUE(reachable.RegisterAll(true));
  }
  // core ends with this test, and the global must not keep pointing at it for later tests in the
  // process.
  quarlo::daemonCore = nullptr;
}

TEST(BrokerListener, ARestartedBrokerGetsTheOldIdBackAndTheAddressStays) {
  HandshakeClient peers;
  quarlo_test::TempDir spool;
  // The spool lies outside the broker's own directory, and both brokers start from the same
  // options, so the second one finds the registration that the first recorded.
  TestDaemonOptions options = broker_options({"SPOOL=" + spool.path()});
  auto broker = std::make_unique<TestDaemon>(options);
  ASSERT_TRUE(broker->ok());
  // The target keeps retrying the address it was configured with, so the new broker has to come up
  // on the same port.
  const int port = broker->port();
  TestDaemon target(target_options(broker->loopback_address()));
  ASSERT_TRUE(target.ok());
  const std::string contact = rlb_contacts(peers, target);
  EXPECT_THAT(contact, contact_of(*broker, 1));

  broker->kill();
  ASSERT_TRUE(target.log_has("RLBListener: connection to RLB server " + broker->loopback_address() +
                                 " failed; will try to reconnect in 1 seconds.",
                             20000));
  // This process may still hold security sessions made with the killed broker. The new process at
  // the same address does not know them, so later commands must negotiate afresh.
  quarlo::SecMan::forgetAllSessions();
  options.arguments = {"-p", std::to_string(port)};
  TestDaemon restarted(options);
  ASSERT_TRUE(restarted.ok());
  ASSERT_TRUE(restarted.log_has("RLB: reconnected target daemon", 20000));
  EXPECT_TRUE(target.log_has("RLBListener: registered with RLB server", 10000));
  EXPECT_EQ(rlb_contacts(peers, target), contact);

  ScriptedClient client(peers, restarted);
  ASSERT_TRUE(client.request("1"));
  RLBForwardedRequest hello;
  ASSERT_TRUE(client.acceptHello(hello));
  EXPECT_EQ(hello.connect_id, client.connect_id);
  quarlo_test::expect_clean_exit(target);
}

// A broker whose records make no sense: the target keeps running. A reply
// without a contact counts as a lost connection; requests lacking what the
// target needs are dropped and the connection stays.
TEST(BrokerListener, ALyingBrokerNeverEndsTheTarget) {
  HandshakeClient peers;
  // broker_options appends these after its own TESTD_RLB_SERVER=true, and the test counts on the
  // later false winning, so that the script answers in place of the real server.
  TestDaemonOptions no_id = broker_options({"TESTD_RLB_SERVER=false", "TESTD_RLB_SCRIPT=no_rlbid"});
  TestDaemon silent_broker(no_id);
  ASSERT_TRUE(silent_broker.ok());
  TestDaemon target(target_options(silent_broker.loopback_address()));
  ASSERT_TRUE(target.ok());
  EXPECT_TRUE(target.log_has("RLBListener: no rlbid in registration reply: ", 10000));
  // Registered again after RLB_RECONNECT_TIME.
  EXPECT_TRUE(silent_broker.log_has("test daemon: scripted broker 2", 20000));
  EXPECT_EQ(rlb_contacts(peers, target), "");
  EXPECT_TRUE(target.running());

  TestDaemonOptions bad =
      broker_options({"TESTD_RLB_SERVER=false", "TESTD_RLB_SCRIPT=bad_request"});
  TestDaemon lying_broker(bad);
  ASSERT_TRUE(lying_broker.ok());
  TestDaemon second(target_options(lying_broker.loopback_address()));
  ASSERT_TRUE(second.ok());
  // The counts below come from one copy of the log, so the heartbeat is awaited first; the test
  // relies on both bad requests having been handled by then.
  EXPECT_TRUE(second.log_has("RLBListener: received heartbeat from server.", 10000));
  const std::string log = second.log();
  EXPECT_EQ(2u, quarlo_test::count_lines_containing(log, "RLBListener: invalid RLB request from "));
  EXPECT_EQ(0u, quarlo_test::count_lines_containing(log, "will try to reconnect"));
  quarlo_test::expect_clean_exit(second);
  quarlo_test::expect_clean_exit(target);
}

// A broker that stops inside a record: the target's loop waits for the rest
// while it answers commands, drops the connection at the deadline and
// registers again.
TEST(BrokerListener, ABrokerThatStopsInsideARecordHoldsNoLoop) {
  // One constant sets both the target's session deadline and the bounds checked below: with 4, the
  // wait must last between 2 and 7 seconds.
  constexpr int kDeadlineSeconds = 4;
  HandshakeClient peers;
  TestDaemon broker(broker_options({"TESTD_RLB_SERVER=false", "TESTD_RLB_SCRIPT=half_record"}));
  ASSERT_TRUE(broker.ok());
  TestDaemon target(target_options(
      broker.loopback_address(), {"SEC_TCP_SESSION_DEADLINE=" + std::to_string(kDeadlineSeconds)}));
  ASSERT_TRUE(target.ok());
  ASSERT_TRUE(broker.log_has("test daemon: half a record sent", 20000)) << broker.log();
  const char* const dropped = "RLBListener: failed to receive message from RLB server";
  // Commands are sent to the target while it waits for the rest of the record, until the line
  // about the dropped connection appears in its log.
  const quarlo_test::LoopProbes seen = quarlo_test::probe_loop_until(
      target.pid(), target.port(), [&] { return target.log_has(dropped); });
  ASSERT_TRUE(target.log_has(dropped)) << target.log();
  // The lower bound leaves two seconds of slack because the deadline may already be running before
  // the probing starts.
  EXPECT_GE(seen.waited, std::chrono::seconds(kDeadlineSeconds - 2));
  EXPECT_LE(seen.waited, std::chrono::seconds(kDeadlineSeconds + 3));
  // A loop blocked in the read would answer nothing until the deadline, so one answer during the
  // wait is enough.
  EXPECT_GE(seen.answered_while_waiting, 1);
  EXPECT_TRUE(broker.log_has("test daemon: scripted broker 2", 20000));
  quarlo_test::expect_clean_exit(target);
}

}  // namespace
}  // namespace broker_listener_test
