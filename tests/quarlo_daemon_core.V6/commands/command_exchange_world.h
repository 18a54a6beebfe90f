// A daemon core with real command sockets on 127.0.0.1 in the test process,
// the commands a test registers, and its clients: raw sockets that write
// the stream encoding (or any bytes) themselves, and the security layer's
// own client run in a forked process (a session cache of its own, as a
// real peer has).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_io/command_handshake/sec_man_start_command.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_io/udp/safe_sock.h"
#include "quarlo_platform/sockets/socket_calls.h"
#include "tests/quarlo_io/auth/authentication_test_support.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"

namespace quarlo_test {

// Test commands: 1000 echoes a string ("echo:" and the string), the others
// are registered by each test with the same handler at their own level.
constexpr int kEcho = 1000;

struct CommandCounter : quarlo::Service {
  int calls = 0;
  std::vector<int> commands;
  std::vector<std::string> users;
  std::vector<std::string> payloads;
  std::function<void(int command, quarlo::Stream* stream)> inside;
  int result = 1;

  // Reads one string, answers "echo:" and it.
  int Echo(int command, quarlo::Stream* stream) {
    ++calls;
    commands.push_back(command);
    auto* sock = dynamic_cast<quarlo::Sock*>(stream);
    users.push_back(sock ? sock->full_user() : "");
    if (inside) inside(command, stream);
    std::string payload;
    stream->decode();
    if (!stream->get(payload) || !stream->end_of_message()) {
      payloads.push_back("(none)");
      return result;
    }
    payloads.push_back(payload);
    if (stream->type() == quarlo::Stream::reli_sock) {
      std::string answer = "echo:" + payload;
      stream->encode();
      stream->code(answer);
      stream->end_of_message();
    }
    return result;
  }
  // Takes nothing from the stream.
  int Count(int command, quarlo::Stream* stream) {
    ++calls;
    commands.push_back(command);
    auto* sock = dynamic_cast<quarlo::Sock*>(stream);
    users.push_back(sock ? sock->full_user() : "");
    if (inside) inside(command, stream);
    return result;
  }
};

inline quarlo::CommandHandlercpp echo_handler() {
  return static_cast<quarlo::CommandHandlercpp>(&CommandCounter::Echo);
}
inline quarlo::CommandHandlercpp count_handler() {
  return static_cast<quarlo::CommandHandlercpp>(&CommandCounter::Count);
}

class ExchangeWorld {
 public:
  // settings: "NAME=value" lines, set before the daemon core is made.
  explicit ExchangeWorld(const std::vector<std::string>& settings = {}) {
    auth.security.addresses.add_interface("lo", "127.0.0.1", true);
    for (const char* line :
         {"NETWORK_INTERFACE=127.0.0.1", "IPV4_ADDRESS=127.0.0.1", "ENABLE_IPV6=false",
          "BIND_ALL_INTERFACES=false", "USE_SHARED_PORT=false", "ALLOW_READ=*", "ALLOW_WRITE=*",
          "ALLOW_CLIENT=*", "SEC_DEFAULT_AUTHENTICATION_METHODS=CLAIMTOBE",
          "SEC_CLIENT_AUTHENTICATION_METHODS=CLAIMTOBE"}) {
      set(line);
    }
    // Reconfiguration makes the pool's signing key: here, never under the
    // installation.
    set("SEC_TOKEN_POOL_SIGNING_KEY_FILE=" + state / "POOL");
    for (const std::string& line : settings) set(line);
    log = std::make_unique<LogCapture>();
    core = std::make_unique<quarlo::DaemonCore>();
    quarlo::daemonCore = core.get();
    core->reloadConfig();
    core->SetupCommandSockets(-1);
    port = core->commandSockets().front().tcpSocket()->local_port();
    address = "<127.0.0.1:" + std::to_string(port) + ">";
    base_sockets = core->registeredSocketCount();
  }
  ~ExchangeWorld() {
    core.reset();
    quarlo::daemonCore = nullptr;
  }
  ExchangeWorld(const ExchangeWorld&) = delete;
  ExchangeWorld& operator=(const ExchangeWorld&) = delete;

  void set(const std::string& line) {
    const size_t eq = line.find('=');
    auth.set(line.substr(0, eq).c_str(), line.substr(eq + 1).c_str());
  }

  void registerCommand(int command, quarlo::PermissionLevel level,
                       quarlo::CommandHandlercpp handler = echo_handler(),
                       bool force_authentication = false, int wait_for_payload = 0,
                       const std::vector<quarlo::PermissionLevel>* alternates = nullptr) {
    ASSERT_EQ(command, core->Register_ServiceCommandHandler(
                           command, ("test command " + std::to_string(command)).c_str(), handler,
                           "CommandCounter::handler", &counter, level, 0, force_authentication,
                           wait_for_payload, alternates));
  }

  // A blocking TCP socket connected to the daemon (the kernel completes
  // the connection before the daemon accepts it).
  std::unique_ptr<quarlo::ReliSock> connect() const {
    auto sock = std::make_unique<quarlo::ReliSock>();
    sock->set_timeout_raw(5);
    EXPECT_EQ(1, sock->connect(address.c_str(), 0, false, nullptr));
    return sock;
  }
  // A plain command with a string body, in one message.
  std::unique_ptr<quarlo::ReliSock> sendPlain(int command, std::string body) const {
    auto sock = connect();
    sock->encode();
    EXPECT_TRUE(sock->code(command) && sock->code(body) && sock->end_of_message());
    return sock;
  }
  static std::string readAnswer(quarlo::ReliSock& sock) {
    std::string answer;
    sock.decode();
    if (!sock.get(answer) || !sock.end_of_message()) return "<no answer>";
    return answer;
  }
  // A datagram with a plain command and a string body.
  void sendDatagram(int command, std::string body) const {
    quarlo::SafeSock sock;
    ASSERT_EQ(1, sock.connect(address.c_str(), 0, false, nullptr));
    sock.encode();
    ASSERT_TRUE(sock.code(command) && sock.code(body) && sock.end_of_message());
  }

  bool runUntil(const std::function<bool()>& done, int timeout_ms = 10000) {
    return core->runUntil(done, timeout_ms);
  }
  // The loop turns until the registered sockets are back to the command
  // sockets alone (every exchange has ended).
  bool settle(int timeout_ms = 10000) {
    // Connections the kernel has completed are accepted in this turn.
    core->runOnce(200);
    return runUntil([this] { return core->registeredSocketCount() == base_sockets; }, timeout_ms);
  }

  AuthWorld auth;
  TempDir state;
  std::unique_ptr<LogCapture> log;
  std::unique_ptr<quarlo::DaemonCore> core;
  CommandCounter counter;
  int port = 0;
  std::string address;
  int base_sockets = 0;
};

// A client in a forked process: body runs there with no daemon core of its
// own and writes what it saw into out; the parent turns the daemon's loop
// until the child has exited, calling each_cycle (when given) between
// turns. The limit only stops a client that hangs: the wait ends when the
// client does, and a loaded machine may take many times the usual second.
struct ClientRun {
  int status = -1;
  std::string out;
};

inline ClientRun run_client(ExchangeWorld& world, const std::function<int(std::string& out)>& body,
                            const std::function<void()>& each_cycle = nullptr,
                            int timeout_ms = 120000) {
  int pipe_fds[2];
  EXPECT_EQ(0, ::pipe(pipe_fds));
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    // The daemon's log is the test's: the client writes none.
    quarlo::dprintf_install_outputs(nullptr, 0);
    quarlo::daemonCore = nullptr;
    std::string out;
    const int code = body(out);
    size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::write(pipe_fds[1], out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::_exit(code);
  }
  ::close(pipe_fds[1]);
  ClientRun run;
  int wait_status = 0;
  const bool ended = world.runUntil(
      [&] {
        if (each_cycle) each_cycle();
        return ::waitpid(pid, &wait_status, WNOHANG) == pid;
      },
      timeout_ms);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &wait_status, 0);
    ADD_FAILURE() << "the client did not end";
  }
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(pipe_fds[0], buffer, sizeof(buffer))) > 0) run.out.append(buffer, n);
  ::close(pipe_fds[0]);
  run.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
  // Whatever the exchange left to do on the daemon's side ends now.
  world.settle(5000);
  return run;
}

// The security layer's client, blocking: one command with a string body
// (sent after pause_ms), its answer appended to out. 0 when the answer came.
// Its socket waits a minute: the daemon answers from a loop the test turns
// between its own checks, which a loaded machine can starve for seconds.
inline int start_command(quarlo::SecMan& sec_man, const std::string& address, int command,
                         const std::string& body, std::string& out,
                         quarlo::ErrorStack* errors = nullptr, int pause_ms = 0) {
  quarlo::ReliSock sock;
  sock.set_timeout_raw(60);
  if (sock.connect(address.c_str(), 0, false, nullptr) != 1) return 2;
  quarlo::ErrorStack local;
  quarlo::StartCommandRequest request;
  request.m_cmd = command;
  request.m_sock = &sock;
  request.m_errstack = errors ? errors : &local;
  if (sec_man.startCommand(request) != quarlo::StartCommandSucceeded) {
    out += "start failed: " + request.m_errstack->fullText() + "\n";
    return 3;
  }
  if (pause_ms > 0) ::usleep(static_cast<useconds_t>(pause_ms) * 1000);
  std::string text = body;
  sock.encode();
  if (!sock.code(text) || !sock.end_of_message()) return 4;
  std::string answer;
  sock.decode();
  if (!sock.get(answer) || !sock.end_of_message()) return 5;
  out += answer + "\n";
  return 0;
}

}  // namespace quarlo_test
