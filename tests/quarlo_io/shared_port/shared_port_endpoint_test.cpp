// The shared-port endpoint in one process: its ids and settings, the
// hand-over through its real pipe (sockets handed by SharedPortClient or by
// a raw client that lies), the server's record file, the selector misuse
// texts, and the endpoint handed to a child process.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "quarlo_io/shared_port/shared_port_client.h"
#include "quarlo_io/shared_port/shared_port_endpoint.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/events/selector.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/settings/subsystem_info.h"
#include "quarlo_utils/strings/MyString.h"
#include "tests/quarlo_io/shared_port/shared_port_test_support.h"
#include "tests/quarlo_io/sockets/connect_test_support.h"
#include "tests/quarlo_io/tcp/reli_sock_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/death_text.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_pair.h"

namespace shared_port_endpoint_test {
namespace {

using quarlo::ReliSock;
using quarlo::SharedPortClient;
using quarlo::SharedPortEndpoint;
using quarlo_test::AddressWorld;
using quarlo_test::LogCapture;
using quarlo_test::LoopbackPair;
using quarlo_test::PrivateStateRoot;
using quarlo_test::PumpKeepingCore;
using quarlo_test::RawPipeClient;

// Gives each test a loopback host, the SCHEDD subsystem, a state directory of its own and a
// captured log. SCHEDD matters to the tests that check names: default ids start with "schedd_" and
// the client calls itself "SCHEDD".
class SharedPortEndpointTest : public testing::Test {
 protected:
  SharedPortEndpointTest() {
    quarlo_test::loopback_host(world_);
    quarlo::replace_mySubSystem("SCHEDD", quarlo::SUBSYSTEM_TYPE_SCHEDD);
  }

  // A server record file with these lines; SHARED_PORT_DAEMON_AD_FILE names it.
  std::string write_record(const std::string& lines) {
    // The record lives in the test's own directory and ends with the delimiter line, so callers
    // pass only the attribute lines. Without this call the tests decide themselves what the knob
    // names.
    const std::string path = root_.dir() / "shared_port_ad";
    quarlo_test::write_file(path, lines + "[jovalin-delimiter]\n");
    world_.set("SHARED_PORT_DAEMON_AD_FILE", path.c_str());
    return path;
  }

  // Whether bytes the peer writes arrive on the received socket.
  static bool connected_to(ReliSock& sock, int peer) {
    // Sends four bytes through the raw end and reads them from the received socket, which shows
    // that it is the same connection and not just some open socket.
    if (write(peer, "ping", 4) != 4) return false;
    char got[4] = {};
    return sock.read_raw(got, 4) == 4 && memcmp(got, "ping", 4) == 0;
  }

  // Members are destroyed in reverse order, so the log capture goes first, then the state
  // directory, and the settings last.
  AddressWorld world_;
  PrivateStateRoot root_;
  LogCapture log_;
};

// ---- ids, settings and the id check ----------------------------------------------

TEST_F(SharedPortEndpointTest, IdsCountFromTheSecondAndTakeTheLocalName) {
  // The cases depend on their order, since each unnamed endpoint moves a process-wide count: the
  // first id has no suffix, the second ends in _1, the third in _2.
  const std::string pid = std::to_string(getpid());
  struct Case {
    const char* local_name;
    std::string pattern;
  };
  const Case cases[] = {
      {nullptr, "schedd_" + pid + "_[0-9a-f]{4}"},
      {nullptr, "schedd_" + pid + "_[0-9a-f]{4}_1"},
      {"East", "east_" + pid + "_[0-9a-f]{4}_2"},
  };
  // The random part is the four hex digits after the second underscore, 00af in
  // "schedd_123_00af_1". The first case stores it and the later ones must repeat it.
  std::string random_part;
  for (const Case& c : cases) {
    // The local name takes the place of the subsystem name and is put in lower case: "East" gives
    // "east_".
    if (c.local_name) quarlo::get_mySubSystem()->assignLocalName(c.local_name);
    const std::string id = SharedPortEndpoint().name();
    SCOPED_TRACE(id);
    EXPECT_TRUE(std::regex_match(id, std::regex(c.pattern)));
    // One random number for the whole process.
    const std::string random = id.substr(id.find('_', id.find('_') + 1) + 1, 4);
    if (random_part.empty()) random_part = random;
    EXPECT_EQ(random_part, random);
  }
  // A name that is given is used unchanged, with no pid, random part or count.
  EXPECT_STREQ("given", SharedPortEndpoint("given").name());
}

// The order of decision is: the shared port daemon itself never wants it, then
// SCHEDD_USE_SHARED_PORT decides if set, then USE_SHARED_PORT; with neither set the answer is yes.
// The reason text names USE_SHARED_PORT=false even when the subsystem's knob said no.
TEST_F(SharedPortEndpointTest, SharedPortWantedFollowsTheSubsystemKnobFirst) {
  struct Case {
    const char* subsystem;
    int type;
    const char* use_shared_port;
    const char* subsystem_knob;
    bool wanted;
    const char* why_not;
  };
  const Case cases[] = {
      {"SHARED_PORT", quarlo::SUBSYSTEM_TYPE_SHARED_PORT, "true", nullptr, false,
       "this daemon requires its own port"},
      {"SCHEDD", quarlo::SUBSYSTEM_TYPE_SCHEDD, nullptr, nullptr, true, ""},
      {"SCHEDD", quarlo::SUBSYSTEM_TYPE_SCHEDD, "false", nullptr, false, "USE_SHARED_PORT=false"},
      {"SCHEDD", quarlo::SUBSYSTEM_TYPE_SCHEDD, "false", "true", true, ""},
      {"SCHEDD", quarlo::SUBSYSTEM_TYPE_SCHEDD, "true", "false", false, "USE_SHARED_PORT=false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.subsystem) + " " + (c.use_shared_port ? c.use_shared_port : "-") +
                 " " + (c.subsystem_knob ? c.subsystem_knob : "-"));
    // Knobs of the previous case must not leak into this one. Clearing them also removes the
    // fixture's loopback settings, so those are put back before the case sets its own.
    quarlo::clear_config_knobs();
    quarlo_test::loopback_host(world_);
    quarlo::replace_mySubSystem(c.subsystem, c.type);
    if (c.use_shared_port) world_.set("USE_SHARED_PORT", c.use_shared_port);
    if (c.subsystem_knob) world_.set("SCHEDD_USE_SHARED_PORT", c.subsystem_knob);
    quarlo::MyString why_not;
    EXPECT_EQ(c.wanted, quarlo::shared_port_wanted(&why_not));
    EXPECT_STREQ(c.why_not, why_not.c_str());
    // The reason is optional: a null pointer gives the same answer.
    EXPECT_EQ(c.wanted, quarlo::shared_port_wanted(nullptr));
  }
}

// The id becomes part of a pipe's file name, so separators and the like are refused. An empty id
// passes but a null one does not, and letters outside ASCII fail, as the two UTF-8 bytes in the
// table show.
TEST(SharedPortClientIds, OnlyLettersDigitsDashDotAndUnderscore) {
  const struct {
    const char* id;
    bool valid;
  } cases[] = {{"", true},          {"schedd_123_00af", true},
               {"a-b.c_D9", true},  {"../x", false},
               {"a b", false},      {"a/b", false},
               {"a\\b", false},     {"tab\t", false},
               {"\xc3\xa9", false}, {"semi;colon", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.valid, SharedPortClient::isValidSharedPortId(c.id)) << c.id;
  }
  EXPECT_FALSE(SharedPortClient::isValidSharedPortId(nullptr));
}

// ---- SHARED_PORT_CONNECT ----------------------------------------------------------

TEST_F(SharedPortEndpointTest, RequestCarriesTheIdNameAndPatience) {
  quarlo::replace_mySubSystem("TESTD", quarlo::SUBSYSTEM_TYPE_DAEMON);
  // The core supplies the address that the request puts after the subsystem name.
  PumpKeepingCore core("<127.0.0.1:9618?sock=me>");
  struct Case {
    const char* label;
    int due_in;   // seconds from now; 0 none; -1 passed
    int timeout;  // the socket's time-out
    int low, high;
  };
  // The deadline goes out as seconds left, not as a time of day. A due time comes first, a bare
  // time-out is sent as it is, and -1 stands for no limit. The first case allows 29 because a
  // second may tick over between setting and sending.
  const Case cases[] = {{"deadline ahead", 30, 0, 29, 30},
                        {"deadline passed", -1, 0, 0, 0},
                        {"time-out only", 0, 20, 20, 20},
                        {"neither", 0, 0, -1, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    quarlo_test::ReliPair pair;
    pair.a.set_timeout_raw(c.timeout);
    if (c.due_in > 0) pair.a.set_due_in(c.due_in);
    // Five seconds ago must arrive as 0, not as -5, and so can't be mixed up with the -1 for no
    // limit.
    if (c.due_in < 0) pair.a.set_due_time(time(nullptr) - 5);
    ASSERT_TRUE(SharedPortClient().RequestConnection("target_1", &pair.a));
    // 99 is a value no case expects, so a field that was not filled in can't pass for a real 0 or
    // -1.
    int command = 0, deadline = 99, more = 99;
    std::string id, name;
    pair.b.decode();
    // The reads follow the order of the fields in the message: command, id, client name, deadline,
    // then a count of further arguments, which is 0. Another order would misread the stream.
    ASSERT_TRUE(pair.b.code(command) && pair.b.get(id) && pair.b.get(name) &&
                pair.b.code(deadline) && pair.b.code(more) && pair.b.end_of_message());
    EXPECT_EQ(75, command);
    EXPECT_EQ("target_1", id);
    EXPECT_EQ("TESTD <127.0.0.1:9618?sock=me>", name);
    EXPECT_GE(deadline, c.low);
    EXPECT_LE(deadline, c.high);
    EXPECT_EQ(0, more);
  }
}

TEST_F(SharedPortEndpointTest, OnlySelfKeepsTheHandshakeDigests) {
  for (const char* id : {"self", "other"}) {
    SCOPED_TRACE(id);
    // The log lines are counted per request, so those of the previous pass have to go first.
    log_.clear();
    quarlo_test::ReliPair pair;
    ASSERT_TRUE(SharedPortClient().RequestConnection(id, &pair.a));
    // For any id but "self" the header digests are reset once after the request; for "self" they
    // must stay, so the line may not appear at all.
    EXPECT_EQ(std::string(id) == "self" ? 0 : 1, log_.count_containing("Reset Header MD."));
    EXPECT_TRUE(
        log_.has_line_containing(std::string("SharedPortClient: sent connection request to ") +
                                 pair.a.peer_text() + " for shared port id " + id));
  }
}

TEST_F(SharedPortEndpointTest, ANameWithoutDaemonCoreIsTheSubsystemAlone) {
  EXPECT_STREQ("SCHEDD", SharedPortClient::myName().c_str());
}

// ---- hand-over through the pipe ----------------------------------------------------

TEST_F(SharedPortEndpointTest, IllegalIdsAreRefusedBeforeAnyConnect) {
  for (const char* id : {"../x", "a b", "a/b"}) {
    SCOPED_TRACE(id);
    log_.clear();
    LoopbackPair loop;
    ReliSock sock;
    // The ReliSock takes the descriptor over; ours is then set to -1 so that the pair no longer
    // refers to it and it has a single owner. The tests below do the same.
    quarlo_test::adopt(sock, loop.ours);
    loop.ours = -1;
    EXPECT_FALSE(SharedPortClient().HandOverSocket(&sock, id, " by the test"));
    // The last argument of HandOverSocket is put into the message as it stands, which is why it
    // starts with a space.
    EXPECT_TRUE(log_.has_line(std::string("ERROR: SharedPortClient: refusing to connect to shared "
                                          "port by the test, because specified id is illegal! (") +
                              id + ")"));
    EXPECT_EQ(0, log_.count_containing("named pipe"));
  }
  // Not even the pipes directory was looked for.
  EXPECT_NE(0, access((root_.dir() / "pipes").c_str(), F_OK));
}

TEST_F(SharedPortEndpointTest, AMissingEndpointFailsWithFileNotFound) {
  LoopbackPair loop;
  ReliSock sock;
  quarlo_test::adopt(sock, loop.ours);
  loop.ours = -1;
  EXPECT_FALSE(SharedPortClient().HandOverSocket(&sock, "nobody_here", nullptr));
  EXPECT_TRUE(log_.has_line_containing(
      "ERROR: SharedPortClient: Failed to open named pipe id 'nobody_here'  as requested by "));
  // 2 is the error number for a file that does not exist: no socket file was made for this id.
  EXPECT_TRUE(log_.has_line_containing("for sending socket: 2 "));
}

TEST_F(SharedPortEndpointTest, TwoHandOversQueuedBeforeTheLoopAreBothServed) {
  PumpKeepingCore core;
  SharedPortEndpoint endpoint("two");
  // From here on the listener accepts hand-overs in the background and queues them; they reach the
  // core only when the pump work runs.
  ASSERT_TRUE(endpoint.StartListener());
  LoopbackPair first, second;
  // Each ReliSock ends with its pass and closes the sender's copy. The connection lives on through
  // the copy that went over the pipe, which connected_to checks later.
  for (LoopbackPair* loop : {&first, &second}) {
    ReliSock sock;
    quarlo_test::adopt(sock, loop->ours);
    loop->ours = -1;
    ASSERT_TRUE(SharedPortClient().HandOverSocket(&sock, "two", nullptr));
  }
  // Waits until both sockets are queued before the loop runs at all; otherwise the test could pass
  // with them served one by one.
  ASSERT_TRUE(quarlo_test::eventually([&] { return endpoint.queuedCount() == 2; }));
  // The loop runs the pump work as it comes. With D_PERF_TRACE on, trace
  // items come too, so two items may be the first socket's and its trace:
  // the loop is run until both sockets were handed on.
  ASSERT_TRUE(quarlo_test::eventually([&] {
    core.run_pump_work();
    return core.handed.size() >= 2;
  }));
  ASSERT_EQ(2u, core.handed.size());
  EXPECT_EQ(0u, endpoint.queuedCount());
  // The sockets must be handed on in the order they were sent, so the first one has to talk to the
  // first pair's peer.
  int peers[] = {first.peer, second.peer};
  for (int i = 0; i < 2; ++i) {
    auto* sock = dynamic_cast<ReliSock*>(core.handed[i]);
    ASSERT_NE(nullptr, sock);
    EXPECT_EQ(quarlo::Sock::sock_connected, sock->state());
    // The receiver is the accepting side of the connection, whichever process opened the pipe.
    EXPECT_EQ(0, sock->is_client());
    EXPECT_TRUE(connected_to(*sock, peers[i]));
  }
  EXPECT_TRUE(log_.has_line("SharedPortEndpoint: Entered DoListenerAccept Win32 path."));
  // A pump item with nothing queued only logs.
  endpoint.DoListenerAccept(nullptr);
  EXPECT_TRUE(log_.has_line("SharedPortEndpoint: DoListenerAccept: No connections, error."));
}

// Each descriptor with what it refers to, for a failure message.
std::string describe_descriptors(const std::set<int>& descriptors) {
  std::string text;
  for (int fd : descriptors) {
    char target[256] = {};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    // readlink writes no terminating zero. The buffer starts zeroed and one byte is held back, so
    // the text always ends; a link that can't be read shows as "?".
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    text += std::to_string(fd) + " (" + (n > 0 ? target : "?") + ") ";
  }
  return text;
}

// A hand-over counts only as command 76 with exactly one descriptor that is a TCP socket. Each
// case breaks one part of that, and the endpoint must then queue nothing and close whatever came
// with the message.
TEST_F(SharedPortEndpointTest, MessagesWithoutExactlyOneTcpSocketAreDroppedAndClosed) {
  PumpKeepingCore core;
  SharedPortEndpoint endpoint("strict");
  ASSERT_TRUE(endpoint.StartListener());
  // Taken after the listener has started, so that its own descriptors count as already open, and
  // before the pairs and the UDP socket are made.
  const std::set<int> before = quarlo_test::open_descriptors();
  LoopbackPair a, b;
  const int udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  struct Case {
    const char* label;
    uint32_t command;
    std::vector<int> descriptors;
  };
  const Case cases[] = {{"76 without a descriptor", 76, {}},
                        {"76 with two descriptors", 76, {a.ours, b.ours}},
                        {"another command", 75, {a.ours}},
                        {"a UDP socket", 76, {udp}},
                        {"not a socket", 76, {STDIN_FILENO}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    log_.clear();
    RawPipeClient client(endpoint.pipePath());
    // The endpoint speaks first and sends its process id, which is our own here since both ends
    // are in one process. It is read before the message goes out.
    ASSERT_EQ(static_cast<uint32_t>(getpid()), client.read_pid());
    // Passing a descriptor over a Unix socket gives the receiver a duplicate, so a.ours stays open
    // here and can be used by more than one case.
    ASSERT_TRUE(client.send(quarlo_test::hand_over_message(c.command), c.descriptors));
    EXPECT_TRUE(quarlo_test::eventually([&] {
      return log_.has_line_containing("SharedPortEndpoint: dropped a hand-over message");
    }));
  }
  EXPECT_EQ(0u, endpoint.queuedCount());
  // A dropped message must not even wake the loop.
  EXPECT_EQ(0u, core.queued_work());
  // Every descriptor the messages brought was closed again: nothing is open
  // that was not open before. The listener closes its last client a moment
  // after it logs the drop, so the check waits for it.
  close(udp);
  // The pairs were opened after the first snapshot and are still in use, so they are left out of
  // the comparison.
  const std::set<int> pairs = {a.ours, a.peer, b.ours, b.peer};
  std::set<int> left_open;
  EXPECT_TRUE(quarlo_test::eventually([&] {
    // Each attempt starts from an empty set, so the check rests on the latest look and the failure
    // text lists only what is open then.
    left_open.clear();
    for (int fd : quarlo_test::open_descriptors()) {
      if (before.count(fd) == 0 && pairs.count(fd) == 0) left_open.insert(fd);
    }
    return left_open.empty();
  })) << "descriptors left open: "
      << describe_descriptors(left_open);
}

// ---- the server's record ----------------------------------------------------------

TEST_F(SharedPortEndpointTest, TheServerRecordGivesTheAddressWithTheId) {
  PumpKeepingCore core;
  write_record(
      "MyAddress = \"<10.0.0.1:9618?addrs=10.0.0.1-9618&PrivAddr=%3c192.168.1.1:9618"
      "%3faddrs%3d192.168.1.1-9618%3e>\"\n"
      "SharedPortCommandSinfuls = \"<10.0.0.1:9618?addrs=10.0.0.1-9618>, "
      "<[::1]:9618?addrs=[::1]-9618>\"\n");
  SharedPortEndpoint endpoint("ep");
  EXPECT_EQ(nullptr, endpoint.RemoteAddress());  // no pipe yet
  ASSERT_TRUE(endpoint.StartListener());
  const char* remote = endpoint.RemoteAddress();
  ASSERT_NE(nullptr, remote);
  const quarlo::Sinful address(remote);
  // The server's record knows nothing of this endpoint. The endpoint adds its own id to the public
  // address, to the private one inside it and to each command address, so a client can reach it by
  // any of them.
  EXPECT_STREQ("ep", address.getSharedPortID());
  EXPECT_STREQ("10.0.0.1", address.hostText());
  ASSERT_NE(nullptr, address.privateAddrParam());
  EXPECT_STREQ("ep", quarlo::Sinful(address.privateAddrParam()).getSharedPortID());
  ASSERT_EQ(2u, endpoint.CommandAddresses().size());
  for (const quarlo::Sinful& command : endpoint.CommandAddresses()) {
    EXPECT_STREQ("ep", command.getSharedPortID());
  }
  // Read again every 300 to 360 seconds; the change was announced once.
  ASSERT_EQ(1u, core.timers().size());
  const auto& timer = core.timers().begin()->second;
  EXPECT_GE(timer.first_delay, 300u);
  EXPECT_LE(timer.first_delay, 360u);
  // The timer runs once and is set again by each look at the record, which lets the delay vary
  // between runs.
  EXPECT_EQ(0u, timer.period);
  EXPECT_EQ("SharedPortEndpoint::RetryInitRemoteAddress", timer.description);
  EXPECT_EQ(1, core.contact_info_changes);
  // Firing the timer reads the record again. The address has not changed, so the contact
  // information is not announced a second time.
  ASSERT_TRUE(core.fire_timer(endpoint.retryTimerId()));
  EXPECT_EQ(1, core.contact_info_changes);  // the same address
}

// A record is taken whole or not at all. In the last case MyAddress and the first command address
// are good, yet the broken second one leaves the endpoint without any address.
TEST_F(SharedPortEndpointTest, AnUnusableRecordLeavesNoAddressAndRetriesInAMinute) {
  struct Case {
    const char* label;
    const char* lines;  // null: no file
    const char* logged;
  };
  const Case cases[] = {
      {"no file", nullptr, "SharedPortEndpoint: failed to open "},
      {"no MyAddress", "Other = 1\n", "SharedPortEndpoint: failed to find MyAddress in ad from "},
      {"no addrs", "MyAddress = \"<10.0.0.1:9618>\"\n",
       "SharedPortEndpoint: MyAddress \"<10.0.0.1:9618>\" from the shared port server is "
       "unusable."},
      {"PrivAddr without addrs",
       "MyAddress = \"<10.0.0.1:9618?addrs=10.0.0.1-9618&PrivAddr=%3c192.168.1.1:9618%3e>\"\n",
       "SharedPortEndpoint: PrivAddr \"<192.168.1.1:9618>\" from the shared port server is "
       "unusable."},
      {"a command address that does not parse",
       "MyAddress = \"<10.0.0.1:9618?addrs=10.0.0.1-9618>\"\n"
       "SharedPortCommandSinfuls = \"<10.0.0.1:9618?addrs=10.0.0.1-9618> <nonsense\"\n",
       "SharedPortEndpoint: SharedPortCommandSinfuls \"<nonsense\" from the shared port server is "
       "unusable."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    log_.clear();
    // A new core for each case, so that the timers and the count of announcements start from
    // nothing.
    PumpKeepingCore core;
    if (c.lines) {
      write_record(c.lines);
    } else {
      // Names a path in the test's directory where no file was written.
      world_.set("SHARED_PORT_DAEMON_AD_FILE", (root_.dir() / "absent").c_str());
    }
    SharedPortEndpoint endpoint("ep");
    // Listening does not depend on the record: the pipe opens, and only the address is missing
    // until a retry finds it.
    ASSERT_TRUE(endpoint.StartListener());
    EXPECT_EQ(nullptr, endpoint.RemoteAddress());
    EXPECT_TRUE(endpoint.CommandAddresses().empty());
    EXPECT_TRUE(log_.has_line_containing(c.logged));
    EXPECT_TRUE(
        log_.has_line("SharedPortEndpoint: did not successfully find SharedPortServer "
                      "address. Will retry in 60s."));
    ASSERT_EQ(1u, core.timers().size());
    EXPECT_EQ(60u, core.timers().begin()->second.first_delay);
    // Nothing was found, so there is no new address to announce.
    EXPECT_EQ(0, core.contact_info_changes);
    // A pending retry is not doubled by another look.
    EXPECT_EQ(nullptr, endpoint.RemoteAddress());
    EXPECT_EQ(1u, core.timers().size());
  }
}

TEST_F(SharedPortEndpointTest, TheLocalAddressIsThisHostWithPortZeroAndTheId) {
  world_.set("HOST_ALIAS", "alias.example");
  SharedPortEndpoint endpoint("loc");
  // Without a pipe there is nothing to reach, so there is no address yet.
  EXPECT_EQ(nullptr, endpoint.LocalAddress());
  ASSERT_TRUE(endpoint.OpenListenerPipe());
  const quarlo::Sinful local(endpoint.LocalAddress());
  EXPECT_STREQ("127.0.0.1", local.hostText());
  EXPECT_STREQ("0", local.portText());
  EXPECT_STREQ("loc", local.getSharedPortID());
  EXPECT_STREQ("alias.example", local.aliasParam());
}

// ---- settings and the pipe ---------------------------------------------------------

TEST_F(SharedPortEndpointTest, AcceptsPerCycleFollowTheirKnobs) {
  // With neither knob set the limit is 8. MAX_ACCEPTS_PER_CYCLE replaces that, and the knob for
  // shared endpoints goes before both. A changed knob has effect only after ReadSettings runs
  // again.
  SharedPortEndpoint endpoint("knobs");
  endpoint.ReadSettings();
  EXPECT_EQ(8, endpoint.maxAcceptsPerCycle());
  world_.set("MAX_ACCEPTS_PER_CYCLE", "3");
  endpoint.ReadSettings();
  EXPECT_EQ(3, endpoint.maxAcceptsPerCycle());
  world_.set("SHARED_ENDPOINT_MAX_ACCEPTS_PER_CYCLE", "-1");
  endpoint.ReadSettings();
  // A negative value is kept as it is and not raised to some minimum.
  EXPECT_EQ(-1, endpoint.maxAcceptsPerCycle());
}

TEST_F(SharedPortEndpointTest, ThePipeIsAFlatNameInThePrivatePipesDirectory) {
  SharedPortEndpoint endpoint("flat");
  ASSERT_TRUE(endpoint.OpenListenerPipe());
  // Unescaped, the name is \\.\pipe\quarlo\flat. On disk the backslash between quarlo and flat
  // becomes an underscore, so the id adds no directory level.
  EXPECT_STREQ("\\\\.\\pipe\\quarlo\\flat", endpoint.pipePath());
  EXPECT_EQ(0, access((root_.dir() / "pipes/quarlo_flat").c_str(), F_OK));
  // Opening twice is harmless: the second call answers true, keeps the pipe and only logs.
  EXPECT_TRUE(endpoint.OpenListenerPipe());
  EXPECT_TRUE(log_.has_line("SharedPortEndpoint: listener already created."));
  // A stale socket file of an earlier run is replaced.
  endpoint.StopListener();
  SharedPortEndpoint again("flat");
  EXPECT_TRUE(again.OpenListenerPipe());
}

// A daemon that listened on its pipe leaves no socket file behind when it
// stops; the pipe a parent opens for a child stays for the child to serve.
TEST_F(SharedPortEndpointTest, TheListeningEndpointRemovesItsSocketFile) {
  PumpKeepingCore core;
  const std::string listened = root_.dir() / "pipes/quarlo_listened";
  const std::string for_child = root_.dir() / "pipes/quarlo_for_child";
  {
    SharedPortEndpoint endpoint("listened");
    ASSERT_TRUE(endpoint.StartListener());
    EXPECT_EQ(0, access(listened.c_str(), F_OK));
    endpoint.StopListener();
    EXPECT_NE(0, access(listened.c_str(), F_OK));
    // A stopped endpoint can be started again and makes its socket file anew. This time no one
    // calls StopListener, so the end of the block tests the destructor.
    ASSERT_TRUE(endpoint.StartListener());
    EXPECT_EQ(0, access(listened.c_str(), F_OK));
  }
  EXPECT_NE(0, access(listened.c_str(), F_OK)) << "the destructor stops the listener too";
  {
    SharedPortEndpoint endpoint("for_child");
    // This endpoint only opens the pipe and never listens on it, which is what makes its
    // destructor leave the file in place.
    ASSERT_TRUE(endpoint.OpenListenerPipe());
  }
  EXPECT_EQ(0, access(for_child.c_str(), F_OK));
}

// Each call to serialize makes a duplicate of the pipe's descriptor for a child. The endpoint
// keeps track of one at a time, so a second call has to close the first, and stopping the listener
// closes the last.
TEST_F(SharedPortEndpointTest, SerializingTwiceClosesTheFirstDuplicate) {
  SharedPortEndpoint endpoint("inherit");
  ASSERT_TRUE(endpoint.OpenListenerPipe());
  quarlo::MyString first, second;
  ASSERT_TRUE(endpoint.serialize(first));
  // Escaped once for C++ and once for the regex, this matches text like \\.\pipe\quarlo\inherit*7*
  // and captures the 7, the descriptor's number.
  const std::regex form("\\\\\\\\\\.\\\\pipe\\\\quarlo\\\\inherit\\*([0-9]+)\\*");
  std::cmatch match;
  ASSERT_TRUE(std::regex_match(first.c_str(), match, form)) << first.c_str();
  // The number is taken out now because match is used again for the second text.
  const int first_fd = std::stoi(match[1]);
  // With close-on-exec cleared the descriptor survives exec, without which a child could not use
  // the number in the text.
  EXPECT_EQ(0, fcntl(first_fd, F_GETFD) & FD_CLOEXEC);  // inheritable
  ASSERT_TRUE(endpoint.serialize(second));
  EXPECT_TRUE(log_.has_line(
      "SharedPortEndpoint::serialize called when inheritable_to_child already has a value"));
  ASSERT_TRUE(std::regex_match(second.c_str(), match, form));
  const int second_fd = std::stoi(match[1]);
  EXPECT_EQ(0, fcntl(second_fd, F_GETFD) & FD_CLOEXEC);
  // The same number again means the first was closed before the duplicate.
  if (first_fd != second_fd) {
    EXPECT_EQ(-1, fcntl(first_fd, F_GETFD));
  }
  endpoint.StopListener();
  // fcntl fails with -1 on a closed descriptor, so stopping also closed the duplicate meant for a
  // child.
  EXPECT_EQ(-1, fcntl(second_fd, F_GETFD));
}

// Fatal texts reach standard error only while no log is set up.
class SharedPortFatalTest : public testing::Test {
 protected:
  SharedPortFatalTest() { quarlo_test::loopback_host(world_); }
  AddressWorld world_;
  PrivateStateRoot root_;
};

TEST_F(SharedPortFatalTest, ATextThatDoesNotParseIsFatal) {
  // This style runs the test program afresh for each death test instead of going on from a plain
  // fork, which is more reliable where threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* text;
    // The offset tells where parsing stopped. "no-star-at-all" has 14 characters, so the search
    // for a star ran to the end. In the others 5 is the place after "path*", where a number of
    // digits alone was due: "12x", nothing and "-3" all fail.
    int offset;
  } cases[] = {{"no-star-at-all", 14}, {"path*12x*", 5}, {"path**", 5}, {"path*-3*", 5}};
  for (const auto& c : cases) {
    // The message holds stars and the case's own text, which would act as regex signs, so it is
    // quoted first.
    EXPECT_EXIT(
        SharedPortEndpoint().deserialize(c.text), testing::ExitedWithCode(4),
        quarlo_test::regex_quoted("Failed to parse serialized shared-port information at offset " +
                                  std::to_string(c.offset) + ": '" + c.text + "'"))
        << c.text;
  }
}

// Removing or checking before anything was added, and adding twice, are errors in the caller and
// end the process with code 4 and do not return a failure.
TEST_F(SharedPortFatalTest, SelectorMisuseIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  quarlo::Selector selector;
  EXPECT_EXIT(SharedPortEndpoint("m").RemoveListenerFromSelector(selector),
              testing::ExitedWithCode(4),
              "SharedPortEndpoint: RemoveListenerFromSelector: Nothing registered\\.");
  EXPECT_EXIT(SharedPortEndpoint("m").CheckListenerReady(selector), testing::ExitedWithCode(4),
              "SharedPortEndpoint: CheckListenerReady: Nothing registered\\.");
  // The whole block runs in the child process of the death test. The first AddListenerToSelector
  // must succeed; only the second may end the process. The pipe is opened first so that there is
  // something to register.
  EXPECT_EXIT(
      {
        SharedPortEndpoint endpoint("m");
        endpoint.OpenListenerPipe();
        endpoint.AddListenerToSelector(selector);
        endpoint.AddListenerToSelector(selector);
      },
      testing::ExitedWithCode(4),
      "SharedPortEndpoint: AddListenerToSelector: Already registered\\.");
}

// ---- an endpoint handed to a child -------------------------------------------------

// The child's half: run only by the parent test below, with the text in its
// environment. It takes the endpoint over, waits for one hand-over, and
// answers the 4 bytes it reads with their reverse.
TEST(SharedPortEndpointChild, TakesOverTheSerializedPipe) {
  // In an ordinary run of all tests the variable is not set and this half skips itself.
  const char* text = getenv("SHARED_PORT_TEST_SERIALIZED");
  if (!text) {
    GTEST_SKIP() << "the child half of SharedPortEndpointTest.SerializedPipeReachesAnExecedChild, "
                    "which runs it with SHARED_PORT_TEST_SERIALIZED set";
  }
  PumpKeepingCore core;
  SharedPortEndpoint endpoint;
  // deserialize returns what follows its own part of the text; an empty rest means that all of it
  // was used.
  EXPECT_STREQ("", endpoint.deserialize(text));
  // The endpoint was made without a name, so "child" can only come from the pipe path in the text.
  EXPECT_STREQ("child", endpoint.name());
  // Waits up to 20 seconds for one hand-over, so a parent that fails does not leave this process
  // hanging.
  ASSERT_TRUE(core.wait_for_work(1, 20000));
  core.run_pump_work();
  ASSERT_EQ(1u, core.handed.size());
  auto* sock = dynamic_cast<ReliSock*>(core.handed[0]);
  // One byte more than is read, and zeroed, so the four bytes form a terminated string.
  char got[5] = {};
  ASSERT_EQ(4, sock->read_raw(got, 4));
  const std::string read(got);
  const std::string reply(read.rbegin(), read.rend());
  ASSERT_EQ(4, sock->write_raw(reply.data(), 4));
}

TEST_F(SharedPortEndpointTest, SerializedPipeReachesAnExecedChild) {
  SharedPortEndpoint endpoint("child");
  ASSERT_TRUE(endpoint.OpenListenerPipe());  // no thread here: the child serves
  quarlo::MyString text;
  // Must come before the child starts, since this makes the descriptor that the child inherits and
  // whose number the text carries.
  ASSERT_TRUE(endpoint.serialize(text));
  quarlo_test::BackgroundProcess child;
  // The child gets its environment when it starts, so the variable is set just before and removed
  // right after. Left in place, it would make the child half run in this process too.
  setenv("SHARED_PORT_TEST_SERIALIZED", text.c_str(), 1);
  const std::string child_errors = root_.dir() / "child_errors";
  // Starts this same test program again, with a filter that picks the child half alone.
  ASSERT_TRUE(child.start(
      {"/proc/self/exe", "--gtest_filter=SharedPortEndpointChild.TakesOverTheSerializedPipe"},
      child_errors));
  unsetenv("SHARED_PORT_TEST_SERIALIZED");
  LoopbackPair loop;
  ReliSock sock;
  quarlo_test::adopt(sock, loop.ours);
  loop.ours = -1;
  // The pipe has been there since OpenListenerPipe, so the client finds it even if the child has
  // not yet taken it over.
  ASSERT_TRUE(SharedPortClient().HandOverSocket(&sock, "child", nullptr));
  ASSERT_EQ(4, write(loop.peer, "abcd", 4));
  char reply[4] = {};
  // A child that died or hangs would block a plain read for good; with poll the test fails after
  // 20 seconds and can show the child's output.
  pollfd ready{loop.peer, POLLIN, 0};
  if (poll(&ready, 1, 20000) != 1) {
    std::string out;
    // Collects the child's lines until an empty one comes back, which also happens when nothing
    // arrives in time. Its standard error went to the file and is added after them.
    for (std::string line; !(line = child.read_line(1000)).empty();) out += line + "\n";
    FAIL() << "no reply from the child; its output:\n"
           << out << quarlo_test::read_file(child_errors);
  }
  ASSERT_EQ(4, read(loop.peer, reply, 4));
  // "abcd" comes back as "dcba", which only the child's code produces; an echo or the bytes left
  // unread would not match.
  EXPECT_EQ(0, memcmp(reply, "dcba", 4));
}

}  // namespace
}  // namespace shared_port_endpoint_test
