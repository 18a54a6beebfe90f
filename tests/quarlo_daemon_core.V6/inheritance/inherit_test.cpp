// DaemonCore::Inherit in the test's own process: the parent-pid words, the
// parent's record, command socket pairs made from real sockets, the
// sessions of the private text, the family session, dropChildSessions and
// the fatal texts. Each case runs in a process of its own (the inheritance
// runs once per process).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_core.V6/inheritance/inherit_texts.h"
#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_io/crypto/crypt_key.h"
#include "quarlo_io/security/ip_verify.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_io/security/security_attrs.h"
#include "quarlo_io/sessions/claim_id_parser.h"
#include "quarlo_io/sessions/key_cache.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_io/udp/safe_sock.h"
#include "quarlo_utils/addresses/quarlo_sockaddr.h"
#include "quarlo_utils/strings/MyString.h"
#include "quarlo_utils/version/version_stamp.h"
#include "tests/quarlo_daemon_core.V6/command_sockets/command_socket_world.h"
#include "tests/support/death_text.h"

namespace inherit_test {
namespace {

using quarlo::DaemonCore;
using quarlo_test::CommandSocketWorld;

// A socket of the test's, handed down as a parent would: its serialized
// text names an inheritable duplicate of its descriptor, which the core
// then owns.
struct ParentSocket {
  explicit ParentSocket(bool tcp, int port = 0) {
    if (tcp) {
      auto* reli = new quarlo::ReliSock();
      EXPECT_TRUE(reli->bind(quarlo::ADDRESS_PROTOCOL_IPV4, false, port, true) && reli->listen());
      sock.reset(reli);
    } else {
      sock.reset(new quarlo::SafeSock());
      EXPECT_TRUE(sock->bind(quarlo::ADDRESS_PROTOCOL_IPV4, false, port, true));
    }
    copy = ::dup(sock->get_file_desc());
    char* serialized = sock->serialize();
    const std::string whole = serialized;
    std::free(serialized);
    text = std::to_string(copy) + whole.substr(whole.find('*'));
  }
  std::unique_ptr<quarlo::Sock> sock;
  int copy = -1;
  std::string text;
};

bool closed(int fd) { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF; }
bool close_on_exec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

quarlo::KeyCacheEntry* cached(const char* id) {
  quarlo::KeyCacheEntry* entry = nullptr;
  return quarlo::SecMan::sessionCache()->findById(id, entry) ? entry : nullptr;
}

// Whether the identity is let in at the level by a hole (not by a list).
bool hole_open(quarlo::PermissionLevel level, const char* identity) {
  quarlo::quarlo_sockaddr peer;
  EXPECT_TRUE(peer.from_sinful("<127.0.0.9:1>"));
  quarlo::MyString reason;
  return quarlo::SecMan::ipVerifyInstance()->Verify(level, peer, identity, &reason, nullptr) == 1 &&
         std::string(reason.c_str()).find("made automatic for " + std::string(identity)) !=
             std::string::npos;
}

std::string remote_version(const char* id) {
  std::string version = "<none>";
  if (quarlo::KeyCacheEntry* entry = cached(id)) {
    entry->policyAd()->ComputeAttrString(quarlo::ATTR_SEC_REMOTE_VERSION, version);
  }
  return version;
}

TEST(Inheritance, OnlyAPositiveDecimalNumberNamesTheParent) {
  struct Case {
    const char* word;
    int pid;
  };
  const Case cases[] = {{"1234", 1234}, {"0", 0},  {"abc", 0},         {"-1", 0},
                        {"12x", 0},     {"+5", 0}, {"99999999999", 0}, {"", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(c.pid, quarlo::parse_parent_pid(c.word));
  }
  // Through the daemon core: "-1" leaves the daemon without a parent.
  CommandSocketWorld world(false);
  setenv("QUARLO_INHERIT", "-1 <127.0.0.1:4711> 0 0", 1);
  DaemonCore core;
  core.Inherit();
  EXPECT_EQ(0, core.parentProcessId());
  EXPECT_EQ(nullptr, core.InfoCommandAddress(-2));
  EXPECT_EQ(nullptr, core.findPidEntry(-1));
  EXPECT_FALSE(world.log.has_line_containing("Parent PID"));
}

TEST(Inheritance, WithoutTheVariableThereIsNoParentAndAFreshFamilySession) {
  CommandSocketWorld world(false);
  unsetenv("QUARLO_INHERIT");
  DaemonCore core;
  core.Inherit();
  EXPECT_TRUE(world.log.has_line("QUARLO_INHERIT: is NULL"));
  EXPECT_EQ(0, core.parentProcessId());
  EXPECT_EQ(nullptr, core.InfoCommandAddress(-2));
  const std::string id = core.familySessionId;
  EXPECT_TRUE(std::regex_match(id, std::regex("family:[0-9a-f]{48}"))) << id;
  EXPECT_TRUE(std::regex_match(core.familySessionKeyText(), std::regex("[0-9a-f]{48}")));
  EXPECT_EQ(quarlo::own_version_string(), remote_version(id.c_str()));
  for (quarlo::PermissionLevel level :
       {quarlo::ADMINISTRATOR, quarlo::DAEMON, quarlo::ADVERTISE_MASTER, quarlo::ADVERTISE_SCHEDD,
        quarlo::ADVERTISE_STARTD, quarlo::NEGOTIATOR, quarlo::CLIENT}) {
    EXPECT_TRUE(hole_open(level, "quarlo@family")) << quarlo::permission_level_name(level);
  }
  // Running again does nothing: the inheritance happens once per process.
  core.Inherit();
  EXPECT_EQ(id, core.familySessionId);
}

TEST(Inheritance, FamilySessionsOffMakeNone) {
  CommandSocketWorld world(false);
  world.set("SEC_USE_FAMILY_SESSION", "false");
  setenv("QUARLO_PRIVATE_INHERIT", "FamilySessionKey:f#[CryptoMethods=\"AES\";]k", 1);
  DaemonCore core;
  core.Inherit();
  EXPECT_EQ("", core.familySessionId);
  EXPECT_EQ(nullptr, cached("f"));
  EXPECT_TRUE(world.log.has_line("Ignoring inherited family security session"));
  EXPECT_TRUE(world.log.has_line("Not creating family security session"));
  EXPECT_EQ(nullptr, std::getenv("QUARLO_PRIVATE_INHERIT"));
}

TEST(Inheritance, APidAndAnAddressGiveTheParentsRecordAndNothingElse) {
  CommandSocketWorld world(false);
  const int parent = static_cast<int>(::getppid());
  const std::string text = std::to_string(parent) + " <127.0.0.1:4711> 0 0";
  setenv("QUARLO_INHERIT", text.c_str(), 1);
  DaemonCore core;
  core.Inherit();
  EXPECT_TRUE(world.log.has_line("QUARLO_INHERIT: \"" + text + "\""));
  EXPECT_TRUE(world.log.has_line("Parent PID = " + std::to_string(parent)));
  EXPECT_TRUE(world.log.has_line("Parent Command Sock = <127.0.0.1:4711>"));
  EXPECT_EQ(parent, core.parentProcessId());
  ASSERT_NE(nullptr, core.InfoCommandAddress(-2));
  EXPECT_EQ("<127.0.0.1:4711>", std::string(core.InfoCommandAddress(-2)));
  const quarlo::PidEntry* record = core.findPidEntry(parent);
  ASSERT_NE(nullptr, record);
  EXPECT_EQ(1, record->is_local);
  EXPECT_EQ(1, record->parent_is_local);
  EXPECT_EQ(0, record->reaper_id);
  EXPECT_GE(record->h_process, 0);
  EXPECT_TRUE(close_on_exec(record->h_process));
  EXPECT_EQ(nullptr, core.inheritedSocket(0));
  EXPECT_TRUE(core.commandSockets().empty());
  EXPECT_EQ(nullptr, std::getenv("QUARLO_INHERIT"));
}

// "1 T 2 U 1 T2 0" after one general socket: two pairs, the first with
// both sockets; a daemon that wants no UDP closes the UDP descriptor
// instead. Every restored descriptor is close-on-exec again.
void check_command_pairs(bool want_udp) {
  CommandSocketWorld world(false);
  if (!want_udp) world.set("WANT_UDP_COMMAND_SOCKET", "false");
  ParentSocket general(true);
  ParentSocket tcp(true);
  ParentSocket udp(false, tcp.sock->local_port());
  ParentSocket tcp2(true);
  const std::string text = std::to_string(::getppid()) + " <127.0.0.1:4711> 1 " + general.text +
                           " 0 1 " + tcp.text + " 2 " + udp.text + " 1 " + tcp2.text + " 0";
  setenv("QUARLO_INHERIT", text.c_str(), 1);
  DaemonCore core;
  core.Inherit();
  ASSERT_NE(nullptr, core.inheritedSocket(0));
  EXPECT_EQ(general.copy, core.inheritedSocket(0)->get_file_desc());
  EXPECT_EQ(nullptr, core.inheritedSocket(1));
  EXPECT_TRUE(world.log.has_line("Inherited a ReliSock"));
  EXPECT_TRUE(world.log.has_line("Inheriting Command Sockets"));
  const auto& pairs = core.commandSockets();
  ASSERT_EQ(2u, pairs.size());
  EXPECT_EQ(tcp.copy, pairs[0].tcpSocket()->get_file_desc());
  EXPECT_EQ(tcp2.copy, pairs[1].tcpSocket()->get_file_desc());
  EXPECT_EQ(nullptr, pairs[1].udpSocket());
  for (int fd : {general.copy, tcp.copy, tcp2.copy}) EXPECT_TRUE(close_on_exec(fd)) << fd;
  if (want_udp) {
    ASSERT_NE(nullptr, pairs[0].udpSocket());
    EXPECT_EQ(udp.copy, pairs[0].udpSocket()->get_file_desc());
    EXPECT_TRUE(close_on_exec(udp.copy));
  } else {
    EXPECT_EQ(nullptr, pairs[0].udpSocket());
    EXPECT_TRUE(closed(udp.copy));
    EXPECT_TRUE(world.log.has_line("Removing inherited UDP command socket."));
  }
}

TEST(Inheritance, CommandSocketsFormPairsInOrder) { check_command_pairs(true); }

TEST(Inheritance, AnUnwantedUdpCommandSocketIsClosed) { check_command_pairs(false); }

// Claim ids of sessions a parent made for this child, as process creation
// makes them.
std::string parent_session_claim(const char* id, const char* key) {
  EXPECT_TRUE(quarlo::SecMan::EstablishNonNegotiatedSession(quarlo::DAEMON, id, key,
                                                            "[ValidCommands=\"60026\"]", "FAMILY",
                                                            "quarlo@child", nullptr, 0, nullptr));
  quarlo::MyString info;
  EXPECT_TRUE(quarlo::SecMan::ExportSecSessionInfo(id, info));
  quarlo::SecMan::forgetAllSessions();  // the child starts with an empty cache
  return quarlo::ClaimIdParser(id, info.c_str(), key).claimId();
}

TEST(Inheritance, EverySessionKeyItemIsMadeAgainAndTheFamilySessionTakenOver) {
  CommandSocketWorld world(false);
  DaemonCore core;
  const std::string first = parent_session_claim("first", "00112233");
  const std::string second = parent_session_claim("second", "44556677");
  const std::string family = parent_session_claim("family:inherited", "8899aabb");
  const std::string text = "SessionKey:" + first + " Ignored:word  SessionKey:nobrackets#key " +
                           "SessionKey:#[CryptoMethods=\"AES\";]emptyid SessionKey:" + second +
                           " FamilySessionKey:" + family;
  setenv("QUARLO_PRIVATE_INHERIT", text.c_str(), 1);
  const std::string parent = std::to_string(::getppid()) + " <127.0.0.1:4711> 0 0";
  setenv("QUARLO_INHERIT", parent.c_str(), 1);
  core.Inherit();

  EXPECT_TRUE(world.log.has_line("Processing QUARLO_PRIVATE_INHERIT from parent"));
  EXPECT_EQ(4, world.log.count_containing("Removing session key."));
  EXPECT_EQ(2, world.log.count_containing("Ignoring inherited session key: its claim id"));
  for (const char* id : {"first", "second", "family:inherited"}) {
    SCOPED_TRACE(id);
    ASSERT_NE(nullptr, cached(id));
    EXPECT_EQ(quarlo::own_version_string(), remote_version(id));
  }
  // Only the sessions named: none without an id, none from the bare text.
  EXPECT_EQ(3, quarlo::SecMan::sessionCache()->sessionCount());
  EXPECT_EQ(nullptr, cached(""));
  std::string user;
  cached("first")->policyAd()->ComputeAttrString(quarlo::ATTR_SEC_USER, user);
  EXPECT_EQ("quarlo@parent", user);
  ASSERT_NE(nullptr, cached("first")->peerAddress());
  EXPECT_EQ("<127.0.0.1:4711>", std::string(cached("first")->peerAddress()->sinful_text().c_str()));
  for (quarlo::PermissionLevel level : {quarlo::ADMINISTRATOR, quarlo::DAEMON, quarlo::CLIENT}) {
    EXPECT_TRUE(hole_open(level, "quarlo@parent")) << quarlo::permission_level_name(level);
  }
  EXPECT_EQ("family:inherited", core.familySessionId);
  EXPECT_EQ("8899aabb", core.familySessionKeyText());
  EXPECT_TRUE(world.log.has_line("Inheriting family security session."));
  EXPECT_FALSE(world.log.has_line("Creating family security session."));
  // The keys never reach the log.
  for (const char* key : {"00112233", "44556677", "8899aabb"}) {
    EXPECT_EQ(0, world.log.count_containing(key)) << key;
  }
}

// A session of this daemon's own making with a child, and one of the
// child's address: both go with the child, another stays.
TEST(Inheritance, DropChildSessionsForgetsTheChildsSessions) {
  CommandSocketWorld world(false);
  DaemonCore core;
  auto add = [](const char* id, const char* address, int pid) {
    jovalin::Jovalin policy;
    if (pid != 0) {
      policy.InsertString(quarlo::ATTR_SEC_PARENT_UNIQUE_ID, quarlo::SecMan::processUniqueId());
      policy.InsertInt(quarlo::ATTR_SEC_SERVER_PID, pid);
    }
    quarlo::quarlo_sockaddr peer;
    if (address) {
      EXPECT_TRUE(peer.from_sinful(address));
    }
    const quarlo::KeyCacheEntry entry(id, address ? &peer : nullptr,
                                      static_cast<const quarlo::CryptKey*>(nullptr), &policy, 0, 0);
    EXPECT_TRUE(quarlo::SecMan::sessionCache()->addSession(entry));
  };
  add("of-the-process", nullptr, 4242);
  add("of-the-address", "<127.0.0.1:5000>", 0);
  add("of-another-process", nullptr, 4343);
  add("of-another-address", "<127.0.0.1:5001>", 0);
  auto* child = new quarlo::PidEntry();
  child->pid = 4242;
  child->sinful_string = "<127.0.0.1:5000>";
  core.insertPidEntry(child);

  core.dropChildSessions(4242);
  EXPECT_EQ(nullptr, cached("of-the-process"));
  EXPECT_EQ(nullptr, cached("of-the-address"));
  EXPECT_NE(nullptr, cached("of-another-process"));
  EXPECT_NE(nullptr, cached("of-another-address"));
  // A pid the child table does not know loses only its own sessions.
  core.dropChildSessions(4343);
  EXPECT_EQ(nullptr, cached("of-another-process"));
  EXPECT_NE(nullptr, cached("of-another-address"));
}

// The fatal texts, each in a daemon core of its own.
TEST(InheritanceDeathTest, MalformedListsAndTooManySocketsAreFatal) {
  struct Case {
    const char* name;
    int general;               // general TCP sockets handed down
    const char* general_tail;  // after them, before the list's end
    const char* command;       // the command-socket list
    std::string message;
  };
  const Case cases[] = {
      {"a fourth general socket", 4, "", "0", "MAX_SOCKS_INHERITED reached."},
      {"a bad general type word", 1, " 3 x", "0",
       "Daemoncore: Can only inherit SafeSock or ReliSocks, not 3 (51)"},
      {"a bad command type word", 0, "", "x y 0",
       "Daemoncore: Can only inherit SafeSock or ReliSock command sockets, not x (120)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          // Nothing captures the log: the fatal text goes to standard error.
          quarlo_test::AddressWorld world;
          world.set("NETWORK_INTERFACE", "127.0.0.1");
          world.set("ENABLE_IPV6", "false");
          std::vector<std::unique_ptr<ParentSocket>> socks;
          std::string text = std::to_string(::getppid()) + " <127.0.0.1:4711>";
          for (int i = 0; i < c.general; ++i) {
            socks.push_back(std::make_unique<ParentSocket>(true));
            text += " 1 " + socks.back()->text;
          }
          text += std::string(c.general_tail) + " 0 " + c.command;
          setenv("QUARLO_INHERIT", text.c_str(), 1);
          DaemonCore core;
          core.Inherit();
        },
        testing::ExitedWithCode(4), quarlo_test::regex_quoted(c.message));
  }
}

// A text naming the descriptor in the text of a socket of the kind given.
std::string text_naming(int fd, bool tcp) {
  const ParentSocket model(tcp);
  ::close(model.copy);
  return std::to_string(fd) + model.text.substr(model.text.find('*'));
}

bool non_blocking(int fd) { return (::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0; }

// A number the parent closed may by now be one of the daemon's own
// descriptors: it is neither taken, closed nor changed, and the log says
// so. The next entry still gets the first slot.
TEST(Inheritance, ADescriptorOfTheDaemonsOwnIsLeftAsItIs) {
  CommandSocketWorld world(false);
  const int own = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_GE(own, 0);
  ParentSocket udp(false);
  const std::string text = std::to_string(::getppid()) + " <127.0.0.1:4711> 2 " +
                           text_naming(own, false) + " 2 " + udp.text + " 0 0";
  setenv("QUARLO_INHERIT", text.c_str(), 1);
  DaemonCore core;
  core.Inherit();
  EXPECT_TRUE(world.log.has_line("Inherited descriptor " + std::to_string(own) +
                                 " is not adopted: expected an IPv4 UDP socket, found one of this "
                                 "daemon's own descriptors (close-on-exec), not an inherited "
                                 "one."));
  EXPECT_FALSE(closed(own));
  EXPECT_TRUE(non_blocking(own));
  ASSERT_NE(nullptr, core.inheritedSocket(0));
  EXPECT_EQ(udp.copy, core.inheritedSocket(0)->get_file_desc());
  EXPECT_EQ(nullptr, core.inheritedSocket(1));
  ::close(own);
}

// Command-socket entries that are not what they say, and a list too long
// even though one entry of it is no socket: each ends the process with its
// line, never an assertion text. The unwanted UDP socket is refused rather
// than closed: its number is one of the daemon's own.
TEST(InheritanceDeathTest, MismatchedCommandSocketsAreFatalWithOneClearLine) {
  using Socks = std::vector<std::unique_ptr<ParentSocket>>;
  struct Case {
    const char* name;
    bool want_udp;
    const char* message;  // "#": the descriptor's number
    // The public text after the parent's pid and address.
    std::string (*entries)(Socks& socks);
  };
  const Case cases[] = {
      {"a UDP socket as the TCP command socket", true,
       "Cannot use inherited descriptor # as a command socket: expected a listening IPv4 TCP "
       "socket, found an IPv4 UDP socket",
       [](Socks& socks) {
         socks.push_back(std::make_unique<ParentSocket>(false));
         return " 0 1 " + text_naming(socks.back()->copy, true) + " 0";
       }},
      {"the daemon's own descriptor as an unwanted UDP command socket", false,
       "Cannot use inherited descriptor # as a command socket: expected an IPv4 or IPv6 UDP "
       "socket, found one of this daemon's own descriptors (close-on-exec), not an inherited one",
       [](Socks& socks) {
         socks.push_back(std::make_unique<ParentSocket>(true));
         const int own = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
         return " 0 1 " + socks.back()->text + " 2 " + text_naming(own, false) + " 0";
       }},
      {"a fourth general entry that is no socket", true, "MAX_SOCKS_INHERITED reached.",
       [](Socks& socks) {
         std::string text;
         for (int n = 0; n < 3; ++n) {
           socks.push_back(std::make_unique<ParentSocket>(true));
           text += " 1 " + socks.back()->text;
         }
         int ends[2];
         if (::pipe(ends) != 0) std::abort();
         return text + " 1 " + text_naming(ends[0], true) + " 0 0";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string pattern = quarlo_test::regex_quoted(c.message);
    if (const size_t at = pattern.find('#'); at != std::string::npos) {
      pattern.replace(at, 1, "[0-9]+");
    }
    EXPECT_EXIT(
        {
          quarlo_test::AddressWorld world;
          world.set("NETWORK_INTERFACE", "127.0.0.1");
          world.set("ENABLE_IPV6", "false");
          if (!c.want_udp) world.set("WANT_UDP_COMMAND_SOCKET", "false");
          Socks socks;
          const std::string text =
              std::to_string(::getppid()) + " <127.0.0.1:4711>" + c.entries(socks);
          setenv("QUARLO_INHERIT", text.c_str(), 1);
          DaemonCore core;
          core.Inherit();
          std::exit(0);  // reached only when nothing was fatal
        },
        testing::ExitedWithCode(4), pattern);
  }
}

TEST(Inheritance, ThreeGeneralSocketsAreAccepted) {
  CommandSocketWorld world(false);
  std::vector<std::unique_ptr<ParentSocket>> socks;
  std::string text = std::to_string(::getppid()) + " <127.0.0.1:4711>";
  for (const bool tcp : {true, false, true}) {
    socks.push_back(std::make_unique<ParentSocket>(tcp));
    text += std::string(tcp ? " 1 " : " 2 ") + socks.back()->text;
  }
  setenv("QUARLO_INHERIT", (text + " 0 0").c_str(), 1);
  DaemonCore core;
  core.Inherit();
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_NE(nullptr, core.inheritedSocket(i));
    EXPECT_EQ(socks[i]->copy, core.inheritedSocket(i)->get_file_desc());
    EXPECT_EQ(socks[i]->sock->local_port(), core.inheritedSocket(i)->local_port());
  }
  EXPECT_EQ(nullptr, core.inheritedSocket(3));
  EXPECT_EQ(1, world.log.count_containing("Inherited a SafeSock"));
}

}  // namespace
}  // namespace inherit_test
