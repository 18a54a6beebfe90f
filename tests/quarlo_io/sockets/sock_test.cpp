// The socket base on real sockets: binding within port ranges, states,
// IPv6-only sockets, inheritance by an exec'ed child, keep-alive and
// time-outs; and the identity, policy limits and keys a connection keeps.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_io/crypto/crypt_key.h"
#include "quarlo_io/stream/stream.h"
#include "tests/quarlo_io/sockets/sock_test_support.h"
#include "tests/support/address_world.h"
#include "tests/support/death_text.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_pair.h"

// Handed to posix_spawn in the inheritance test, so the shell it starts runs with this process's
// own environment.
extern char** environ;

namespace sock_test {
namespace {

using quarlo::Sock;
using quarlo::Stream;
using quarlo_test::AddressWorld;
using quarlo_test::LogCapture;
using quarlo_test::TestSock;

constexpr int kIPv4 = quarlo::ADDRESS_PROTOCOL_IPV4;
constexpr int kIPv6 = quarlo::ADDRESS_PROTOCOL_IPV6;

// A listening TCP socket on every interface at port, as another program
// holding the port would have it; -1 when the port is taken.
int hold_port(int port) {
  // SOCK_CLOEXEC keeps the held port out of programs started meanwhile; otherwise closing fd here
  // would not free the port. A failed socket() needs no check of its own: bind on -1 fails too and
  // leads to the same -1.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 1) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The first port the host hands out on its own (bind to port 0, connect):
// ports below it are taken only by an explicit bind.
int first_ephemeral_port() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  // A range that cannot be read, or one starting at 12000 or lower, gives 32768. The result is
  // therefore above 12000, which leaves hold_ports at least 2000 ports above 10000 to search in.
  return range >> low && low > 12000 ? low : 32768;
}

// count consecutive ports from an unprivileged start, all held; the first.
// The ports lie below the host's ephemeral range: a port freed and bound
// again is not handed meanwhile to some other test's connection.
int hold_ports(int count, std::vector<int>& held) {
  // Each test runs in its own process, in parallel with its neighbours: start the search at a
  // place of this process's own, so two tests do not free and hold the same range at once.
  const int end = first_ephemeral_port();
  // The space is cut into places of 40 ports. With end at 32768 there are 22768 / 40 = 569 places;
  // process 1000 takes place 1000 % 569 = 431 and starts at 10000 + 431 * 40 = 27240. As end is
  // above 12000 there are at least 50 places, so the modulo never divides by zero.
  const int places = (end - 10000) / 40;
  const int start = 10000 + (static_cast<int>(getpid()) % places) * 40;
  // tried counts ports, not rounds: with 569 places and count 20 the search gives up after 22760 /
  // 20 = 1138 windows, about once around the whole space.
  for (int tried = 0, low = start; tried < places * 40; tried += count, low += count) {
    // A window that would reach past end moves to the bottom, so the held ports stay below the
    // ephemeral range.
    if (low + count > end) low = 10000;
    held.clear();
    for (int port = low; port < low + count; ++port) {
      const int fd = hold_port(port);
      // One taken port spoils the window, since the caller needs consecutive ports. held then
      // stays shorter than count, and the ports taken so far are closed before the next window is
      // tried.
      if (fd < 0) break;
      held.push_back(fd);
    }
    if (static_cast<int>(held.size()) == count) return low;
    for (int fd : held) close(fd);
  }
  // The last failed window left closed descriptors in held; a caller must not close those numbers
  // a second time.
  held.clear();
  return -1;
}

// Reads an integer socket option. If getsockopt fails, the expectation marks the test as failed
// but the caller goes on with -1, which none of the callers here expects as a value.
int int_option(int fd, int level, int option) {
  int value = -1;
  socklen_t length = sizeof(value);
  EXPECT_EQ(0, getsockopt(fd, level, option, &value, &length));
  return value;
}

// Fixture that points the configuration at the loopback interface. The time-out factor belongs to
// the Stream class and not to one socket, so the destructor sets it back to 0; otherwise it would
// reach into later tests of the same process.
class SockTest : public testing::Test {
 protected:
  SockTest() { world_.set("NETWORK_INTERFACE", "127.0.0.1"); }
  ~SockTest() override { Stream::set_timeout_factor(0); }
  AddressWorld world_;
};

// ---- binding ------------------------------------------------------------------

TEST_F(SockTest, OutboundBindLandsInTheOutgoingRange) {
  // The ports are held first only to find twenty neighbours that are free. Another program could
  // still take one between the close and the bind, but bind needs just one of the twenty.
  std::vector<int> held;
  const int low = hold_ports(20, held);
  ASSERT_GT(low, 0);
  for (int fd : held) close(fd);  // free again: the range is ours to bind in
  world_.set("OUT_LOWPORT", std::to_string(low).c_str());
  // Both ends belong to the range, so twenty ports run from low to low + 19.
  world_.set("OUT_HIGHPORT", std::to_string(low + 19).c_str());
  TestSock sock;
  // Port 0 leaves the choice to bind; with the second argument true the socket is outbound and the
  // choice is confined to OUT_LOWPORT through OUT_HIGHPORT.
  ASSERT_EQ(1, sock.bind(kIPv4, true, 0, false));
  EXPECT_EQ(Sock::sock_bound, sock.state());
  EXPECT_GE(sock.local_port(), low);
  EXPECT_LE(sock.local_port(), low + 19);
  // TCP sockets are bound without lingering and without delay.
  linger lingering = {1, 1};
  socklen_t length = sizeof(lingering);
  // lingering starts as {1, 1}, so the zero checked next can only come from the kernel's answer.
  ASSERT_EQ(0, getsockopt(sock.get_file_desc(), SOL_SOCKET, SO_LINGER, &lingering, &length));
  EXPECT_EQ(0, lingering.l_onoff);
  EXPECT_EQ(1, int_option(sock.get_file_desc(), IPPROTO_TCP, TCP_NODELAY));

  // An inbound socket ignores the outgoing range.
  TestSock inbound;
  ASSERT_EQ(1, inbound.bind(kIPv4, false, 0, true));
  EXPECT_EQ(std::string("127.0.0.1"), inbound.my_ip_str());
}

// Counts log lines to show how the range is walked: one line for each port that could not be bound
// and a single summary for the whole range. With three held ports that makes three lines and one
// summary. LogCapture is created anew in each round, so the counts do not add up across cases.
TEST_F(SockTest, ARangeWhosePortsAreAllHeldFailsAfterTryingEachOnce) {
  struct Case {
    int ports;
  };
  for (const Case c : {Case{1}, Case{3}}) {
    SCOPED_TRACE(c.ports);
    std::vector<int> held;
    const int low = hold_ports(c.ports, held);
    ASSERT_GT(low, 0);
    const int high = low + c.ports - 1;
    world_.set("OUT_LOWPORT", std::to_string(low).c_str());
    world_.set("OUT_HIGHPORT", std::to_string(high).c_str());
    LogCapture log;
    TestSock sock;
    EXPECT_EQ(0, sock.bind(kIPv4, true, 0, false));
    EXPECT_EQ(c.ports, log.count_containing("Sock::bindWithin - failed to bind to port"));
    EXPECT_EQ(1, log.count_containing("Sock::bindWithin - failed to bind any port within (" +
                                      std::to_string(low) + " ~ " + std::to_string(high) + ")"));
    // These sockets listened but never accepted a connection, so nothing lingers on the ports and
    // they can be bound again immediately.
    for (int fd : held) close(fd);

    // The same range free again: the one port is taken at once.
    if (c.ports == 1) {
      TestSock again;
      // Drops the messages of the failed bind, so that the zero count below speaks for the second
      // socket alone.
      log.clear();
      ASSERT_EQ(1, again.bind(kIPv4, true, 0, false));
      // With a range of one port there is no choice left: a successful bind must give low.
      EXPECT_EQ(low, again.local_port());
      EXPECT_EQ(0, log.count_containing("failed to bind to port"));
    }
  }
}

// bind refuses a socket that is already in use. The adopted handle is moved on to the connected
// state by hand, and the refusal must leave its own message in the log.
TEST_F(SockTest, BindNeedsAFreshSocket) {
  LogCapture log;
  quarlo_test::LoopbackPair pair;
  TestSock sock;
  ASSERT_EQ(1, sock.assign_handle(pair.ours));
  pair.ours = -1;  // the socket owns it now
  sock.mark_connected();
  EXPECT_EQ(0, sock.bind(kIPv4, true, 0, false));
  EXPECT_EQ(1, log.count_containing("Sock::bind - _state is not correct"));
  // The socket is still connected here, yet the bad port is reported as such: an invalid port gets
  // its own message whatever the state.
  EXPECT_EQ(0, sock.bind(kIPv4, true, -1, false));
  EXPECT_EQ(1, log.count_containing("Sock::bind - invalid port -1"));
  // The adopted handle knows its peer.
  EXPECT_EQ(std::string("127.0.0.1"), sock.peer_ip_text());
  EXPECT_EQ(std::string("<127.0.0.1:"), std::string(sock.default_peer_text()).substr(0, 11));
}

TEST_F(SockTest, IPv6SocketsAreIPv6Only) {
  // The same port for IPv4 is a separate socket. Another program may hold
  // that port for IPv4 already (a busy host's connections take ephemeral
  // ports of both families): then another IPv6 port is tried.
  bool bound_both = false;
  for (int attempt = 0; attempt < 20 && !bound_both; ++attempt) {
    TestSock six;
    ASSERT_EQ(1, six.assign_new_socket(kIPv6));
    // Without this option an IPv6 wildcard socket on Linux would also claim the port for IPv4, and
    // the IPv4 bind below would fail on each attempt.
    EXPECT_EQ(1, int_option(six.get_file_desc(), IPPROTO_IPV6, IPV6_V6ONLY));
    ASSERT_EQ(1, six.bind(kIPv6, false, 0, false));
    TestSock four;
    // six stays open during this bind, so both families hold the same number at once. On failure,
    // continue destroys both sockets and the next round starts with a new IPv6 port.
    if (four.bind(kIPv4, false, six.local_port(), false) != 1) continue;
    EXPECT_EQ(six.local_port(), four.local_port());
    bound_both = true;
  }
  EXPECT_TRUE(bound_both);
}

TEST_F(SockTest, SocketsAreClosedOnExecUntilMadeInheritable) {
  quarlo_test::LoopbackPair pair;
  TestSock sock;
  ASSERT_EQ(1, sock.assign_new_socket(kIPv4));
  EXPECT_EQ(FD_CLOEXEC, fcntl(sock.get_file_desc(), F_GETFD) & FD_CLOEXEC);
  // 2 is neither false nor true, and is refused with 0.
  EXPECT_EQ(0, sock.set_inheritable(2));

  // Adopt our end of a connection, and let a child write into it.
  TestSock connected;
  ASSERT_EQ(1, connected.assign_handle(pair.ours));
  // The plain number is kept because pair.ours is about to be given up, while the child's script
  // has to name the descriptor.
  const int fd = pair.ours;
  pair.ours = -1;
  ASSERT_EQ(1, connected.set_inheritable(false));
  // Runs a shell that writes text to descriptor fd, for fd 7 "printf inherited >&7", and tells
  // whether it succeeded. If the child does not have the descriptor, the redirection fails and the
  // shell ends with a non-zero status.
  const auto child_writes = [fd](const char* text) {
    const std::string script = std::string("printf ") + text + " >&" + std::to_string(fd);
    char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                    const_cast<char*>(script.c_str()), nullptr};
    pid_t pid;
    // Without file actions the child gets exactly those descriptors that are not marked
    // close-on-exec, which is the property under test.
    EXPECT_EQ(0, posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ));
    int status = 0;
    EXPECT_EQ(pid, waitpid(pid, &status, 0));
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  };
  EXPECT_FALSE(child_writes("closed"));
  ASSERT_EQ(1, connected.set_inheritable(true));
  EXPECT_EQ(0, fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_TRUE(child_writes("inherited"));
  char got[9];
  // Nine bytes are awaited, the length of "inherited". Had the first child got through after all,
  // "closed" would stand in front and the text would read "closedinh".
  EXPECT_EQ(9, recv(pair.peer, got, 9, MSG_WAITALL));
  EXPECT_EQ("inherited", std::string(got, 9));
}

TEST_F(SockTest, KeepAliveValuesReachTheSocket) {
  world_.set("TCP_KEEPALIVE_INTERVAL", "77");
  TestSock sock;
  ASSERT_EQ(1, sock.bind(kIPv4, true, 0, true));
  const int fd = sock.get_file_desc();
  EXPECT_EQ(1, int_option(fd, SOL_SOCKET, SO_KEEPALIVE));
  // The configured 77 seconds are the idle time before the first probe; the 5 checked next is the
  // pause between probes, which the setting does not change.
  EXPECT_EQ(77, int_option(fd, IPPROTO_TCP, TCP_KEEPIDLE));
  EXPECT_EQ(5, int_option(fd, IPPROTO_TCP, TCP_KEEPINTVL));

  // With -1 keep-alive stays switched off on the socket.
  world_.set("TCP_KEEPALIVE_INTERVAL", "-1");
  TestSock off;
  ASSERT_EQ(1, off.bind(kIPv4, true, 0, true));
  EXPECT_EQ(0, int_option(off.get_file_desc(), SOL_SOCKET, SO_KEEPALIVE));
  TestSock udp(Stream::safe_sock);
  // Keep-alive is a TCP matter. For a datagram socket the call has nothing to set and reports
  // success, here even before a descriptor exists.
  EXPECT_TRUE(udp.set_keepalive());
}

TEST_F(SockTest, OsBuffersGrowToTheWantedSize) {
  TestSock sock;
  ASSERT_EQ(1, sock.assign_new_socket(kIPv4));
  const int size = sock.grow_os_buffer(64 * 1024, true);
  // The kernel may grant more than was asked for, as Linux doubles the requested size for its own
  // bookkeeping. The result is therefore compared as a lower bound, and then with what the kernel
  // itself reports.
  EXPECT_GE(size, 64 * 1024);
  EXPECT_EQ(size, int_option(sock.get_file_desc(), SOL_SOCKET, SO_SNDBUF));
}

// ---- time-outs --------------------------------------------------------------------

TEST_F(SockTest, TimeOutsFollowTheMultiplierAndTheBlockingMode) {
  // set_io_timeout returns the previous time-out, so each step checks the one before. On this TCP
  // socket a non-zero time-out puts the descriptor in non-blocking mode and zero makes it blocking
  // again.
  TestSock sock;
  EXPECT_EQ(0, sock.set_io_timeout(7));  // virgin: kept for the handle to come
  ASSERT_EQ(1, sock.assign_new_socket(kIPv4));
  const int fd = sock.get_file_desc();
  EXPECT_NE(0, fcntl(fd, F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(7, sock.set_io_timeout(0));
  EXPECT_EQ(0, fcntl(fd, F_GETFL) & O_NONBLOCK);

  Stream::set_timeout_factor(2);
  EXPECT_EQ(0, sock.set_io_timeout(10));
  // The factor is applied when the value is set: 10 * 2 = 20 is in force. The next call returns 20
  // / 2 = 10, the number the caller had given.
  EXPECT_EQ(20, sock.current_timeout());
  EXPECT_NE(0, fcntl(fd, F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(10, sock.set_io_timeout(3));

  // A 1 stored without a factor and then read back with factor 2 would be halved to 0, which means
  // no time-out. The caller must get 1 instead.
  Stream::set_timeout_factor(0);
  sock.set_io_timeout(1);
  Stream::set_timeout_factor(2);
  EXPECT_EQ(1, sock.set_io_timeout(4));

  sock.set_ignore_timeout_multiplier(true);
  // The 4 set before is stored as 4 * 2 = 8. With the multiplier ignored the stored value comes
  // back undivided, and the new 5 is stored as it is.
  EXPECT_EQ(8, sock.set_io_timeout(5));
  EXPECT_EQ(5, sock.current_timeout());

  // A UDP socket keeps blocking with a time-out.
  TestSock udp(Stream::safe_sock);
  ASSERT_EQ(1, udp.assign_new_socket(kIPv4));
  udp.set_io_timeout(5);
  EXPECT_EQ(0, fcntl(udp.get_file_desc(), F_GETFL) & O_NONBLOCK);
}

// ---- identity ------------------------------------------------------------------------

TEST_F(SockTest, IdentityTexts) {
  TestSock sock;
  EXPECT_STREQ("unauthenticated@unmapped", sock.full_user());
  EXPECT_STREQ("unauthenticated", sock.user_part());
  EXPECT_STREQ("unmapped", sock.domain_part());
  EXPECT_FALSE(sock.is_user_authenticated());

  // Assigning the default name by hand must not count as a login: the text itself decides whether
  // the user is authenticated and mapped.
  sock.assign_full_user("unauthenticated@unmapped");
  EXPECT_FALSE(sock.is_user_authenticated());
  EXPECT_FALSE(sock.identity_is_mapped());

  // Supplies the domain for names that come without an '@'.
  world_.set("UID_DOMAIN", "example.org");
  const std::string long_user(250, 'a');
  const std::string long_domain(49, 'b');
  const std::string no_at(300, 'c');
  struct Case {
    std::string text;
    std::string user;
    std::string domain;
  };
  // The name is split at the first '@', so "u@d@e" gives the domain "d@e". User, '@' and domain
  // together are cut at 255 characters: 250 for the user and 1 for the '@' leave 4 of the 49
  // domain characters. A name of 300 characters without '@' keeps 255 as the user. full_user still
  // returns the whole text.
  const Case cases[] = {
      {"u@d", "u", "d"},
      {"u@d@e", "u", "d@e"},
      {"u", "u", "example.org"},
      {"@d", "", "d"},
      {long_user + "@" + long_domain, long_user, long_domain.substr(0, 4)},
      {no_at, no_at.substr(0, 255), "example.org"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    sock.assign_full_user(c.text.c_str());
    EXPECT_EQ(c.text, sock.full_user());
    EXPECT_EQ(c.user, sock.user_part());
    EXPECT_EQ(c.domain, sock.domain_part());
    EXPECT_TRUE(sock.is_user_authenticated());
    EXPECT_TRUE(sock.identity_is_mapped());
  }
  // Passing the stored text itself changes nothing.
  sock.assign_full_user(sock.full_user());
  EXPECT_EQ(no_at, sock.full_user());

  world_.set("UID_DOMAIN", "");
  LogCapture log;
  // With no domain to fill in, the user part stands alone and the log says so once.
  sock.assign_full_user("solo");
  EXPECT_STREQ("solo", sock.user_part());
  EXPECT_STREQ("", sock.domain_part());
  EXPECT_EQ(1, log.count_containing("AUTHENTICATION: UID_DOMAIN not defined."));

  sock.assign_full_user("");
  EXPECT_STREQ("unauthenticated@unmapped", sock.full_user());
  sock.store_authenticated_name("CN=me");
  EXPECT_STREQ("CN=me", sock.authenticated_name());
}

// One socket goes through the steps in order, so each answer also shows that a limit from an
// earlier record is replaced and not added to. DAEMON is refused under "READ, WRITE" and allowed
// again once a record without the attribute is merged.
TEST_F(SockTest, LimitAuthorizationFollowsTheCurrentRecord) {
  TestSock sock;
  jovalin::Jovalin limited;
  limited.InsertString("LimitAuthorization", "READ, WRITE");
  jovalin::Jovalin open;
  jovalin::Jovalin daemon_only;
  daemon_only.InsertString("LimitAuthorization", "DAEMON");

  struct Step {
    const jovalin::Jovalin* record;  // merged before the questions; null: closed
    std::vector<std::pair<const char*, bool>> answers;
  };
  // No limit means that nothing is refused. ALLOW passes under "READ, WRITE" although the list
  // does not name it.
  const Step steps[] = {
      {nullptr, {{"READ", true}, {"DAEMON", true}}},
      {&limited, {{"READ", true}, {"ALLOW", true}, {"WRITE", true}, {"DAEMON", false}}},
      {&open, {{"DAEMON", true}, {"ADMINISTRATOR", true}}},
      {&daemon_only, {{"READ", false}, {"DAEMON", true}}},
      {&limited, {{"DAEMON", false}}},
  };
  // The socket needs a descriptor for the close at the end to return 1; closing a virgin socket
  // returns 0 and does nothing.
  ASSERT_EQ(1, sock.assign_new_socket(kIPv4));
  for (const Step& step : steps) {
    if (step.record) sock.merge_policy_ad(*step.record);
    for (const auto& [permission, allowed] : step.answers) {
      SCOPED_TRACE(permission);
      EXPECT_EQ(allowed, sock.permission_allowed_by_limit(permission));
    }
  }
  // The last step merged the "READ, WRITE" record, so that is the limit the copy must carry.
  jovalin::Jovalin copy;
  sock.copy_policy_into(copy);
  std::string limit;
  EXPECT_TRUE(copy.ComputeAttrString("LimitAuthorization", limit));
  EXPECT_EQ("READ, WRITE", limit);

  // Closing forgets the connection's policy, session and trust domain.
  sock.set_session_id("s1");
  sock.set_trust_domain("pool");
  ASSERT_EQ(1, sock.close_socket());
  EXPECT_EQ(nullptr, sock.policy());
  EXPECT_TRUE(sock.get_session_id().empty());
  EXPECT_TRUE(sock.get_trust_domain().empty());
  // The last limit refused DAEMON. With the policy gone the same question is answered with yes.
  EXPECT_TRUE(sock.permission_allowed_by_limit("DAEMON"));
}

// ---- keys ------------------------------------------------------------------------------

quarlo::CryptKey key_of(int protocol) {
  // The same bytes serve each protocol, so differences between the keys below come from the
  // protocol number alone.
  const unsigned char bytes[32] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                   17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  return quarlo::CryptKey(bytes, 32, protocol, 0);
}

TEST_F(SockTest, AnAesKeyForcesEncryptionAndDropsTheMac) {
  TestSock sock;
  const quarlo::CryptKey mac = key_of(quarlo::CRYPT_PROTOCOL_BLOWFISH);
  // A MAC is set up first, so that the AES key has something to drop. TestSock records what
  // reaches the protocol layer.
  EXPECT_TRUE(sock.configure_mac(true, &mac, "mac-id"));
  EXPECT_EQ(1, sock.mac_mode_in_use());
  EXPECT_EQ(1, sock.applied_mac_mode);
  EXPECT_EQ("mac-id", sock.applied_mac_key_id);

  const quarlo::CryptKey aes = key_of(quarlo::CRYPT_PROTOCOL_AESGCM);
  // enable is false here, yet encryption goes on and becomes mandatory. AES-GCM authenticates what
  // it encrypts, so a separate MAC has no work left to do.
  EXPECT_EQ(1, sock.configure_crypto(false, &aes, "key-id"));
  EXPECT_TRUE(sock.is_encrypting());
  EXPECT_TRUE(sock.must_encrypt());
  EXPECT_STREQ("AES", sock.crypto_method_used());
  EXPECT_EQ("key-id", sock.applied_crypto_key_id);
  EXPECT_EQ(0, sock.mac_mode_in_use());
  // The protocol layer has to hear of the change as well: mode 0 and a null key replace the mode 1
  // and the key recorded above.
  EXPECT_EQ(0, sock.applied_mac_mode);
  EXPECT_EQ(nullptr, sock.applied_mac_key);
  // A MAC asked for later is refused while AES-GCM is in place.
  sock.configure_mac(true, &mac, "mac-id");
  EXPECT_EQ(0, sock.mac_mode_in_use());

  // Blowfish with enable off leaves encryption off but the key installed.
  const quarlo::CryptKey blowfish = key_of(quarlo::CRYPT_PROTOCOL_BLOWFISH);
  EXPECT_EQ(1, sock.configure_crypto(false, &blowfish, nullptr));
  EXPECT_FALSE(sock.is_encrypting());
  EXPECT_TRUE(sock.has_crypto_key());
  EXPECT_FALSE(sock.must_encrypt());
  EXPECT_STREQ("BLOWFISH", sock.crypto_method_used());
  unsigned char* out = nullptr;
  int out_length = 0;
  const unsigned char plain[3] = {'a', 'b', 'c'};
  // An installed key is not enough: while encryption is off, encrypt_bytes refuses. Once it is
  // switched on, the same call succeeds.
  EXPECT_FALSE(sock.encrypt_bytes(plain, 3, out, out_length));
  ASSERT_TRUE(sock.set_encrypting(true));
  ASSERT_TRUE(sock.encrypt_bytes(plain, 3, out, out_length));
  // Three bytes in, three bytes out: the cipher adds no padding.
  EXPECT_EQ(3, out_length);
  unsigned char* back = nullptr;
  int back_length = 0;
  // One object plays both sides here. The reset puts the cipher back to its start, so decryption
  // begins where encryption began.
  sock.reset_stream_crypto();
  ASSERT_TRUE(sock.decrypt_bytes(out, out_length, back, back_length));
  EXPECT_EQ(0, memcmp(back, plain, 3));
  // encrypt_bytes and decrypt_bytes allocate their results; the caller owns them and releases them
  // with free.
  free(out);
  free(back);

  // 9 stands for no known cipher. The call fails, and it also removes the Blowfish key instead of
  // leaving the old one in force.
  const quarlo::CryptKey unknown = key_of(9);
  EXPECT_EQ(0, sock.configure_crypto(true, &unknown, nullptr));
  EXPECT_FALSE(sock.has_crypto_key());
}

TEST_F(SockTest, ClosingAVirginSocketDoesNothing) {
  TestSock sock;
  // Closing returns 0 and leaves the state alone, which is why the destructor of TestSock can call
  // close_socket without looking first.
  EXPECT_EQ(0, sock.close_socket());
  EXPECT_EQ(Sock::sock_virgin, sock.state());

  // Now the socket gets a descriptor, a key and a user. Closing must clear all three, or the next
  // connection on this object would start with the last one's identity and key.
  ASSERT_EQ(1, sock.assign_new_socket(kIPv4));
  const quarlo::CryptKey key = key_of(quarlo::CRYPT_PROTOCOL_3DES);
  sock.configure_crypto(true, &key, nullptr);
  sock.assign_full_user("u@d");
  EXPECT_EQ(1, sock.close_socket());
  EXPECT_EQ(Sock::sock_virgin, sock.state());
  EXPECT_EQ(quarlo::INVALID_SOCKET, sock.get_file_desc());
  EXPECT_FALSE(sock.has_crypto_key());
  EXPECT_FALSE(sock.is_encrypting());
  EXPECT_FALSE(sock.is_user_authenticated());
  // The object is ready for another connection.
  EXPECT_EQ(1, sock.assign_new_socket(kIPv4));
}

TEST_F(SockTest, HandedOverSocketsAreAdoptedByType) {
  quarlo_test::LoopbackPair pair;
  TestSock sock;
  quarlo::SocketProtocolInfo info;
  info.descriptor = pair.ours;
  // Type 1 is a stream socket, the kind TestSock is by default. A type that does not match is a
  // fatal error, as the death test below shows.
  info.iSocketType = 1;
  ASSERT_EQ(1, sock.assign_from_protocol_info(&info));
  pair.ours = -1;
  EXPECT_EQ(Sock::sock_assigned, sock.state());
  EXPECT_EQ(std::string("127.0.0.1"), sock.peer_ip_text());
  EXPECT_TRUE(sock.peer_is_local());
  EXPECT_EQ(0, sock.assign_from_protocol_info(&info));  // not virgin any more

  // The own address text carries the configured alias.
  world_.set("HOST_ALIAS", "alias.example");
  const std::string own = sock.local_sinful_text();
  // find must return 0: the text begins with the address and port, while the alias may stand
  // anywhere behind them.
  EXPECT_EQ(0u, own.find("<127.0.0.1:" + std::to_string(sock.local_port()))) << own;
  EXPECT_NE(std::string::npos, own.find("alias=alias.example")) << own;
}

// EXPECT_EXIT runs its statement in a child process, so stream_sock stays virgin in this one and
// the checks do not influence each other. Each error must end the child with exit code 4 and its
// own message.
TEST(SockDeathTest, ProgrammingErrorsAreFatal) {
  TestSock stream_sock;
  quarlo::SocketProtocolInfo datagram;
  datagram.iSocketType = 2;
  EXPECT_EXIT(stream_sock.assign_from_protocol_info(&datagram), testing::ExitedWithCode(4),
              quarlo_test::regex_quoted("Assertion ERROR on (pProtoInfo->iSocketType == 1)"));
  EXPECT_EXIT(stream_sock.bind(7, false, 0, false), testing::ExitedWithCode(4),
              quarlo_test::regex_quoted("Unknown protocol (7) in Sock::bind(); aborting."));
  EXPECT_EXIT(stream_sock.assign_handle(quarlo::INVALID_SOCKET), testing::ExitedWithCode(4),
              quarlo_test::regex_quoted("Assertion ERROR on (sockd != INVALID_SOCKET)"));
  // No key has been installed, and asking for it anyway is fatal. Callers can find out beforehand
  // with has_crypto_key.
  EXPECT_EXIT(stream_sock.get_crypto_key(), testing::ExitedWithCode(4),
              quarlo_test::regex_quoted("Assertion ERROR on (0)"));
  // A null key is accepted only together with enable off, since there would be nothing to encrypt
  // with.
  EXPECT_EXIT(stream_sock.configure_crypto(true, nullptr, nullptr), testing::ExitedWithCode(4),
              quarlo_test::regex_quoted("Assertion ERROR on (enable == false)"));
  // The socket is still virgin, so there is no descriptor whose buffer could grow.
  EXPECT_EXIT(stream_sock.grow_os_buffer(1, true), testing::ExitedWithCode(4),
              quarlo_test::regex_quoted("Assertion ERROR on (_state != sock_virgin)"));
}

}  // namespace
}  // namespace sock_test
