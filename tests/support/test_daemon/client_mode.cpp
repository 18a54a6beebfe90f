#include "tests/support/test_daemon/client_mode.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_daemon_client/handle/daemon.h"
#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_daemon_core.V6/main/daemon_main.h"
#include "quarlo_io/sockets/sock.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_utils/addresses/quarlo_sinful.h"
#include "quarlo_utils/errors/error_stack.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/strings/shown_text.h"

namespace quarlo_test {

namespace {

struct ClientCommand {
  std::string name;
  int number = 0;
  quarlo::ErrorStack errors;
};

struct ClientRun : quarlo::Service {
  std::string target;
  std::string result_file;
  std::vector<std::unique_ptr<ClientCommand>> commands;
  quarlo::classy_counted_ptr<quarlo::Daemon> handle;
  quarlo::DaemonCore* core = nullptr;
  std::string gate_file;
  int deadline_seconds = 0;
  bool exit_when_done = false;
  size_t callbacks = 0;
  bool all_succeeded = true;

  void scheduleStart(unsigned seconds) {
    core->Schedule_ServiceTimer(
        seconds, static_cast<quarlo::DaemonCore::ServiceTimerHandler>(&ClientRun::startAll),
        "ClientRun::startAll", this);
  }

  void appendLine(const std::string& line) const {
    if (FILE* file = std::fopen(result_file.c_str(), "a")) {
      std::fprintf(file, "%s\n", line.c_str());
      std::fclose(file);
    }
  }

  static void finished(bool success, quarlo::Sock* sock, quarlo::ErrorStack* errstack,
                       const std::string&, bool, void* data);

  void startAll() {
    if (!gate_file.empty() && !std::ifstream(gate_file)) {
      scheduleStart(1);
      return;
    }
    handle = new quarlo::Daemon(quarlo::DT_ANY, target.c_str());
    for (const auto& command : commands) {
      appendLine("returned " + command->name + " " + std::to_string(start(*command)));
    }
  }

  // Without a deadline through the handle's own connection; with one on a
  // socket that carries it from its connect on.
  quarlo::StartCommandResult start(ClientCommand& command) {
    if (deadline_seconds <= 0) {
      return handle->startCommandAsync(command.number, quarlo::Stream::reli_sock, 10,
                                       &command.errors, finished, &command);
    }
    const time_t deadline =
        static_cast<time_t>(quarlo_platform::wall_clock_seconds() + deadline_seconds);
    quarlo::Sock* sock =
        handle->makeConnectedSocket(quarlo::Stream::reli_sock, 10, deadline, &command.errors, true);
    if (!sock) {
      finished(false, nullptr, &command.errors, std::string(), false, &command);
      return quarlo::StartCommandSucceeded;
    }
    return handle->startCommandAsync(command.number, sock, 10, &command.errors, finished, &command);
  }
};

ClientRun* client_run = nullptr;

// A name of the command table (in any case) or a decimal number; -1 for
// anything else.
int command_number(const char* text) {
  const int named = quarlo::command_number_for_name(text);
  if (named >= 0) return named;
  char* end = nullptr;
  errno = 0;
  const long number = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || number < 0 || number > INT32_MAX) return -1;
  return static_cast<int>(number);
}

// The error stack's code for a message that could not be sent.
constexpr int kSendFailed = 2007;

// Whether the peer of a connected socket has closed its end: what is left
// to read is the end of the stream, or a reset. Waits at most a moment.
bool peer_has_closed(quarlo::Sock& sock) {
  const int fd = sock.get_file_desc();
  if (fd < 0) return false;
  pollfd item{fd, POLLIN, 0};
  if (::poll(&item, 1, 200) <= 0) return false;
  char byte;
  const ssize_t got = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return got == 0 || (got < 0 && errno == ECONNRESET);
}

// What someone at a terminal learns beyond the error stack: why the
// connection failed, or that the daemon hung up on the command, which it
// does with a command it has no handler for. "" when neither is known.
// Whether the error stack says no more than that a message could not be
// sent (SECMAN 2007): the daemon gave no answer, not even a refusal.
bool no_answer_came(const quarlo::ErrorStack* errors) {
  for (int depth = 0; errors && errors->codeAt(depth) != 0; ++depth) {
    if (errors->codeAt(depth) != kSendFailed) return false;
  }
  return true;
}

std::string failure_cause(quarlo::Sock& sock, const ClientCommand& command,
                          const quarlo::ErrorStack* errors) {
  const std::string& target = client_run->target;
  if (sock.state() != quarlo::Sock::sock_connected) {
    std::string reason;
    if (sock.connect_failure_errno() != 0) {
      reason = std::strerror(sock.connect_failure_errno());
    } else if (sock.connect_failure_reason() && *sock.connect_failure_reason()) {
      reason = sock.connect_failure_reason();
    } else {
      return "";
    }
    return "could not connect to " + target + ": " + reason +
           "; is the daemon running at that address?";
  }
  if (!no_answer_came(errors) || !peer_has_closed(sock)) return "";
  return "the daemon at " + target + " closed the connection after command " + command.name +
         "; the command may not be registered there (its log would say UNREGISTERED COMMAND)";
}

// Why the target is no daemon's address, for a command that failed before
// it had a connection and without a reason of its own: what someone at a
// terminal passed by mistake (an empty variable, an address cut short, the
// address file's path instead of its first line, a name that resolves to
// nothing). "" when the target looks like an address.
std::string target_problem() {
  const std::string& target = client_run->target;
  const std::string give = "; give a daemon's address, the first line of its address file";
  const std::string shown = "\"" + quarlo::shown_text(target, 200) + "\"";
  if (target.empty()) return "the target is empty" + give;
  if (target[0] == '<') {
    if (quarlo::Sinful(target.c_str()).valid()) return "";
    return "the target " + shown + " is not an address of the form <IP:PORT>" + give;
  }
  if (target.find('/') != std::string::npos) {
    if (::access(target.c_str(), F_OK) != 0) {
      return "the target " + shown + " is no address, and no file of that name can be read (" +
             std::strerror(errno) + ")" + give;
    }
    return "the target " + shown + " is a file, not an address" + give + " (head -n 1 " +
           quarlo::shown_text(target, 200) + ")";
  }
  const char* why = client_run->handle ? client_run->handle->error() : nullptr;
  return "no daemon could be found at the target " + shown + " (" +
         (why && *why ? quarlo::shown_text(why, 200)
                      : std::string("a host name must carry its :PORT, and resolve")) +
         ")" + give;
}

void ClientRun::finished(bool success, quarlo::Sock* sock, quarlo::ErrorStack* errstack,
                         const std::string&, bool, void* data) {
  const ClientCommand* command = static_cast<const ClientCommand*>(data);
  std::string cause;
  if (sock) {
    sock->encode();
    if (!sock->end_of_message()) success = false;
    if (!success && client_run->exit_when_done) cause = failure_cause(*sock, *command, errstack);
    delete sock;
  }
  if (!success && client_run->exit_when_done && cause.empty()) cause = target_problem();
  const std::string errors = errstack ? errstack->fullText() : std::string();
  client_run->appendLine("callback " + command->name + " success=" + (success ? "1" : "0") +
                         " socket=" + (sock ? "1" : "0") + " errors=" + errors);
  // The result file holds the whole account; someone at a terminal (a
  // client that ends when its commands are answered) learns of a failure
  // there too, in one line. A client kept as a role of a test leaves its
  // standard error to the sanitizers' reports.
  if (!success && client_run->exit_when_done) {
    std::string summary =
        errors.empty() ? (cause.empty() ? std::string("no reason given") : cause) : errors;
    if (summary == cause) cause.clear();
    for (char& c : summary) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    std::fprintf(stderr, "test daemon: client: %s failed: %s\n", command->name.c_str(),
                 summary.c_str());
    if (!cause.empty()) std::fprintf(stderr, "test daemon: client: %s\n", cause.c_str());
    std::fflush(stderr);
  }
  // Run from a shell, the client ends once every command has its answer:
  // 0 when all succeeded, 1 otherwise.
  client_run->all_succeeded = client_run->all_succeeded && success;
  if (client_run->exit_when_done && ++client_run->callbacks == client_run->commands.size()) {
    quarlo::daemon_exit(client_run->all_succeeded ? 0 : 1);
  }
}

}  // namespace

bool start_client_mode(quarlo::DaemonCore& core, int argc, char** argv) {
  if (argc < 4 || std::string(argv[1]) != "client") return false;
  // Lives as long as the daemon: callbacks may come until it exits.
  client_run = new ClientRun;
  client_run->core = &core;
  client_run->target = argv[2];
  client_run->result_file = argv[3];
  for (int i = 4; i < argc; ++i) {
    auto command = std::make_unique<ClientCommand>();
    command->name = argv[i];
    command->number = command_number(argv[i]);
    if (command->number < 0) {
      // Sent as some number it would reach the daemon as another command,
      // or as none: refused here, before anything connects.
      std::fprintf(stderr,
                   "test daemon: client: unknown command %s: give a name of the command table "
                   "(quarlo_daemon_client/commands/command_table.cpp) or a command number\n",
                   argv[i]);
      std::fflush(stderr);
      quarlo::daemon_exit(1);
    }
    client_run->commands.push_back(std::move(command));
  }
  // TESTD_CLIENT_GATE: a file the starts wait for (looked for every
  // second), for a target that must first reach this daemon.
  quarlo::config_string_into("TESTD_CLIENT_GATE", client_run->gate_file);
  // TESTD_CLIENT_DEADLINE: seconds from the start to each socket's deadline
  // (none when 0).
  client_run->deadline_seconds = quarlo::config_int("TESTD_CLIENT_DEADLINE", 0, 0, 600);
  client_run->exit_when_done = quarlo::config_bool("TESTD_CLIENT_EXIT_WHEN_DONE", false);
  client_run->scheduleStart(0);
  quarlo::dprintf(quarlo::D_ALWAYS, "test daemon: client mode for %s\n", argv[2]);
  return true;
}

}  // namespace quarlo_test
