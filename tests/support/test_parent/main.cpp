// The test parent: does for a daemon what a parent daemon does for a child
// it starts, then replaces itself with that daemon. It makes real sockets
// and security sessions, serializes them into the two inheritance
// variables, makes the handed-down descriptors inheritable and execs the
// program after "--" (the fixture puts the test daemon's command line
// there, with its configuration in QUARLO_CONFIG).
//
// The parent whose pid the public text names is a keeper process forked
// first: it holds nothing, lives until it is killed or the daemon ends
// (parent-death signal), and lets a test watch the daemon notice its
// parent's death while the daemon itself keeps running.
//
//   test_parent [option]... -- program [argument]...
//   --general KINDS   general sockets, a letter each: T a listening TCP
//                     socket, U a UDP socket, X a type word "3"; and, each
//                     in the text of a listening TCP socket, a descriptor
//                     that is no such socket: C closed, F a regular file,
//                     P a pipe, L a listening Unix-domain socket, 6 a
//                     listening IPv6 TCP socket on [::1]
//   --pairs PAIRS     command socket pairs separated by ",": "TU" a TCP and
//                     a UDP socket on one port, "T" TCP alone; C, F, P, L
//                     or 6 in place of T names such a descriptor instead
//   --shared-port ID  an endpoint with that id, its pipe open
//   --sessions N      N sessions made for the child, a SessionKey item each
//   --family          the family session, a FamilySessionKey item
//   --bare-claims     the claim ids leave out their session information
//   --pid-word WORD   the public text's first word instead of the keeper's pid
//   --address TEXT    the parent's command address (default <127.0.0.1:1>)
//   --valid-commands LIST  the ValidCommands of the sessions made
//
// Standard output, one line each, before the exec: "parent <pid>",
// "general <port>", "pair <tcp port> <udp port or 0>", "descriptor
// <number>" for each of C, F, P, L and 6, "session <claim id>",
// "family <claim id>", "endpoint <pipe path>", then "ready". Failures end
// it with status 3 and a line on standard error.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quarlo_daemon_core.V6/inheritance/inherited_sessions.h"
#include "quarlo_io/crypto/crypt_key_utils.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_io/sessions/claim_id_parser.h"
#include "quarlo_io/shared_port/shared_port_endpoint.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_io/udp/safe_sock.h"
#include "quarlo_utils/addresses/quarlo_sockaddr.h"
#include "quarlo_utils/config/load/config_load.h"
#include "quarlo_utils/settings/subsystem_info.h"
#include "quarlo_utils/strings/MyString.h"

namespace {

struct Options {
  std::string general;
  std::string pairs;
  std::string shared_port;
  int sessions = 0;
  bool family = false;
  bool bare_claims = false;
  std::string pid_word;
  std::string address = "<127.0.0.1:1>";
  std::string valid_commands = "60026,90006";
  std::vector<char*> program;
};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "test_parent: %s\n", what.c_str());
  std::exit(3);
}

Options read_options(int argc, char** argv) {
  Options options;
  int i = 1;
  auto value = [&](const char* name) -> std::string {
    if (i + 1 >= argc) fail(std::string(name) + " needs a value");
    return argv[++i];
  };
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") break;
    if (arg == "--general")
      options.general = value("--general");
    else if (arg == "--pairs")
      options.pairs = value("--pairs");
    else if (arg == "--shared-port")
      options.shared_port = value("--shared-port");
    else if (arg == "--sessions")
      options.sessions = std::atoi(value("--sessions").c_str());
    else if (arg == "--family")
      options.family = true;
    else if (arg == "--bare-claims")
      options.bare_claims = true;
    else if (arg == "--pid-word")
      options.pid_word = value("--pid-word");
    else if (arg == "--address")
      options.address = value("--address");
    else if (arg == "--valid-commands")
      options.valid_commands = value("--valid-commands");
    else
      fail("unknown option " + arg);
  }
  for (++i; i < argc; ++i) options.program.push_back(argv[i]);
  if (options.program.empty()) fail("no program after --");
  options.program.push_back(nullptr);
  return options;
}

// The parent the text names: a process that only waits to be killed, or
// to end with the daemon it would have started.
pid_t fork_keeper() {
  const pid_t self = getpid();
  const pid_t keeper = fork();
  if (keeper < 0) fail("fork failed");
  if (keeper > 0) return keeper;
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != self) _exit(0);
  const int null = open("/dev/null", O_RDWR);
  dup2(null, 0);
  dup2(null, 1);
  close_range(3, ~0U, 0);
  for (;;) pause();
}

std::string serialized(quarlo::Sock& sock) {
  char* text = sock.serialize();
  if (!text) fail("serialize failed");
  std::string out = text;
  std::free(text);
  return out;
}

// Made inheritable and serialized; the socket object is left to the exec.
std::string handed_down(quarlo::Sock& sock) {
  if (!sock.set_inheritable(true)) fail("set_inheritable failed");
  return serialized(sock);
}

quarlo::ReliSock* listening_tcp(int port) {
  auto* sock = new quarlo::ReliSock();
  if (!sock->bind(quarlo::ADDRESS_PROTOCOL_IPV4, false, port, true) || !sock->listen()) {
    fail("cannot listen on a TCP socket");
  }
  return sock;
}

quarlo::SafeSock* bound_udp(int port) {
  auto* sock = new quarlo::SafeSock();
  if (!sock->bind(quarlo::ADDRESS_PROTOCOL_IPV4, false, port, true)) fail("cannot bind UDP");
  return sock;
}

// A descriptor of the kind the letter names, inheritable (C: a number no
// descriptor has); -1 for another letter.
int odd_descriptor(char kind) {
  int fd = -1;
  switch (kind) {
    case 'C': {
      // High enough that the daemon's own descriptors never reach it.
      fd = fcntl(0, F_DUPFD, 900);
      if (fd < 0) fail("cannot duplicate a descriptor");
      close(fd);
      break;
    }
    case 'F': {
      char path[] = "/tmp/test_parent_file_XXXXXX";
      fd = mkstemp(path);
      if (fd >= 0) unlink(path);
      break;
    }
    case 'P': {
      int ends[2];
      if (pipe(ends) == 0) fd = ends[0];
      break;
    }
    case 'L': {
      fd = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;  // an abstract name: no file to remove
      std::snprintf(address.sun_path + 1, sizeof(address.sun_path) - 1, "test_parent_%d", getpid());
      if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
          listen(fd, 5) != 0) {
        fail("cannot listen on a Unix-domain socket");
      }
      break;
    }
    case '6': {
      fd = socket(AF_INET6, SOCK_STREAM, 0);
      sockaddr_in6 address{};
      address.sin6_family = AF_INET6;
      address.sin6_addr = in6addr_loopback;
      if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
          listen(fd, 5) != 0) {
        fail("cannot listen on [::1]");
      }
      break;
    }
    default: return -1;
  }
  if (fd < 0) fail(std::string("cannot make descriptor kind ") + kind);
  std::printf("descriptor %d\n", fd);
  return fd;
}

// The text of a listening TCP socket with its descriptor number replaced.
std::string text_naming(int fd) {
  quarlo::ReliSock model;  // close-on-exec: only its text goes on
  if (!model.bind(quarlo::ADDRESS_PROTOCOL_IPV4, false, 0, true) || !model.listen()) {
    fail("cannot listen on a TCP socket");
  }
  const std::string text = serialized(model);
  return std::to_string(fd) + text.substr(text.find('*'));
}

std::string claim_of(const std::string& id, const std::string& key, bool bare) {
  quarlo::MyString info;
  if (!bare && !quarlo::SecMan::ExportSecSessionInfo(id.c_str(), info)) fail("export failed");
  return quarlo::ClaimIdParser(id.c_str(), info.c_str(), key.c_str()).claimId();
}

// A session made for the child as process creation makes it.
std::string child_session(const Options& options) {
  char* id = quarlo::crypt_random_hex_key(24);
  char* key = quarlo::crypt_random_hex_key(24);
  const std::string policy = "[ValidCommands=\"" + options.valid_commands + "\"]";
  if (!quarlo::SecMan::EstablishNonNegotiatedSession(
          quarlo::DAEMON, id, key, policy.c_str(), "FAMILY", "quarlo@child", nullptr, 0, nullptr)) {
    fail("cannot make the child's session");
  }
  const std::string claim = claim_of(id, key, options.bare_claims);
  std::free(id);
  std::free(key);
  return claim;
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = read_options(argc, argv);
  const pid_t keeper = fork_keeper();
  quarlo::replace_mySubSystem("TESTD", quarlo::SUBSYSTEM_TYPE_DAEMON);
  quarlo::load_config(0);
  // The process's authorization tables, where the family session's holes go.
  quarlo::SecMan sec_man;

  std::string pid_word = options.pid_word.empty() ? std::to_string(keeper) : options.pid_word;
  std::string inherit = pid_word + " " + options.address;
  std::printf("parent %d\n", static_cast<int>(keeper));
  for (char kind : options.general) {
    if (kind == 'X') {
      inherit += " 3 x";
      continue;
    }
    if (const int fd = odd_descriptor(kind); fd >= 0) {
      inherit += " 1 " + text_naming(fd);
      continue;
    }
    quarlo::Sock* sock = kind == 'U' ? static_cast<quarlo::Sock*>(bound_udp(0)) : listening_tcp(0);
    inherit += std::string(kind == 'U' ? " 2 " : " 1 ") + handed_down(*sock);
    std::printf("general %d\n", sock->local_port());
  }
  inherit += " 0";

  if (!options.shared_port.empty()) {
    auto* endpoint = new quarlo::SharedPortEndpoint(options.shared_port.c_str());
    endpoint->ReadSettings();
    quarlo::MyString serialized;
    if (!endpoint->OpenListenerPipe() || !endpoint->serialize(serialized)) {
      fail("cannot open the endpoint's pipe");
    }
    inherit += std::string(" SharedPort:") + serialized.c_str();
    std::printf("endpoint %s\n", endpoint->pipePath());
  }

  size_t start = 0;
  while (start < options.pairs.size()) {
    size_t end = options.pairs.find(',', start);
    if (end == std::string::npos) end = options.pairs.size();
    const std::string pair = options.pairs.substr(start, end - start);
    start = end + 1;
    if (const int fd = odd_descriptor(pair[0]); fd >= 0) {
      inherit += " 1 " + text_naming(fd);
      continue;
    }
    quarlo::ReliSock* tcp = listening_tcp(0);
    inherit += " 1 " + handed_down(*tcp);
    int udp_port = 0;
    if (pair.find('U') != std::string::npos) {
      quarlo::SafeSock* udp = bound_udp(tcp->local_port());
      inherit += " 2 " + handed_down(*udp);
      udp_port = udp->local_port();
    }
    std::printf("pair %d %d\n", tcp->local_port(), udp_port);
  }
  inherit += " 0";

  std::string keys;
  for (int i = 0; i < options.sessions; ++i) {
    const std::string claim = child_session(options);
    keys += " SessionKey:" + claim;
    std::printf("session %s\n", claim.c_str());
  }
  if (options.family) {
    quarlo::FamilySessionClaim family;
    if (!quarlo::establish_family_session(family, true)) fail("cannot make the family session");
    const std::string claim = claim_of(family.id, family.key, options.bare_claims);
    keys += " FamilySessionKey:" + claim;
    std::printf("family %s\n", claim.c_str());
  }

  setenv("QUARLO_INHERIT", inherit.c_str(), 1);
  if (!keys.empty()) setenv("QUARLO_PRIVATE_INHERIT", keys.c_str(), 1);
  std::printf("ready\n");
  std::fflush(stdout);
  execv(options.program[0], options.program.data());
  fail(std::string("cannot exec ") + options.program[0] + ": " + std::strerror(errno));
}
