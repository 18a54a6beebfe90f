#include "tests/support/test_daemon/child_daemon_spawner.h"

#include <unistd.h>

#include <climits>
#include <string>

#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_daemon_core.V6/children/pid_entry.h"
#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_daemon_core.V6/processes/child_exits.h"
#include "quarlo_io/command_handshake/sec_man_start_command.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/errors/error_stack.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/process/pid_env_id.h"
#include "quarlo_utils/process/quarlo_arglist.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "tests/support/test_daemon/test_daemon_commands.h"

namespace quarlo_test {
namespace {

int spawned_child_exited(int pid, int status) {
  quarlo::dprintf(quarlo::D_ALWAYS,
                  "test daemon: spawned child %d exited with status %d, killed as hung: %d\n", pid,
                  status, quarlo::DaemonCore::current()->killedAsHung(pid));
  return 0;
}

int child_reaper = 0;

// The child's ancestor entries as InfoEnvironmentID finds them, joined by
// ","; "-" when it finds none.
std::string ancestor_entries(int pid) {
  quarlo::PidEnvID record;
  if (!quarlo::InfoEnvironmentID(&record, pid)) return "-";
  std::string out;
  for (const quarlo::PidEnvIDEntry& entry : record.ancestors) {
    if (!entry.active) continue;
    if (!out.empty()) out += ',';
    out += entry.envid;
  }
  return out.empty() ? "-" : out;
}

std::string own_executable() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  return length > 0 ? std::string(path, static_cast<size_t>(length)) : "";
}

// DC_NOP_DAEMON with the text to the child at its address, on the session
// the parent made for it; the child's answer or "<...>" saying what failed.
// The child's listener was made here before it was started, so the
// connection waits in its backlog until the child's loop takes it.
std::string nop_daemon_to_child(quarlo::DaemonCore& core, const quarlo::PidEntry& child,
                                const std::string& text) {
  quarlo::ReliSock sock;
  sock.set_timeout_raw(30);
  if (sock.connect(child.sinful_string.c_str(), 0, false, nullptr) != 1) return "<no connection>";
  quarlo::ErrorStack errors;
  quarlo::StartCommandRequest request;
  request.m_cmd = quarlo::DC_NOP_DAEMON;
  request.m_sock = &sock;
  request.m_errstack = &errors;
  request.m_sec_session_id = child.child_session_id;
  if (core.getSecMan()->startCommand(request) != quarlo::StartCommandSucceeded) {
    return "<refused: " + errors.fullText() + ">";
  }
  std::string payload = text;
  sock.encode();
  if (!sock.code(payload) || !sock.end_of_message()) return "<send failed>";
  std::string answer;
  sock.decode();
  if (!sock.get(answer) || !sock.end_of_message()) return "<no answer>";
  return answer;
}

int spawn_child(int, quarlo::Stream* stream) {
  std::string text;
  stream->decode();
  if (!stream->get(text) || !stream->end_of_message()) return 0;
  quarlo::DaemonCore& core = *quarlo::DaemonCore::current();

  std::string reply;
  quarlo::ArgList args;
  for (const char* arg : {"test_daemon", "-f", "-local-name", "SPAWNED"}) args.AddArg(arg);
  const std::string executable = own_executable();
  // The child's command sockets on a free port (request 1): a fixed port
  // would collide between tests that spawn children at the same time.
  const int pid = core.Create_Process(executable.c_str(), args, quarlo::PRIV_UNKNOWN, child_reaper,
                                      1, 1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0,
                                      nullptr, 0, nullptr, nullptr, nullptr);
  const quarlo::PidEntry* child = pid > 0 ? core.findPidEntry(pid) : nullptr;
  if (!child) {
    reply = "failed: Create_Process gave " + std::to_string(pid);
  } else if (!child->child_session_id) {
    reply = "failed: no child session";
  } else {
    reply = std::to_string(pid) + " " + child->child_session_id + " " + ancestor_entries(pid) +
            " " + nop_daemon_to_child(core, *child, text);
  }
  stream->encode();
  return stream->code(reply) && stream->end_of_message() ? 1 : 0;
}

}  // namespace

void start_child_daemon_spawner_role(quarlo::DaemonCore& core) {
  if (!quarlo::config_bool("TESTD_SPAWN_CHILDREN", false)) return;
  child_reaper = core.Register_FunctionReaperHandler("spawned child", spawned_child_exited,
                                                     "spawned_child_exited");
  core.Register_CommandHandler(TESTD_SPAWN_CHILD, "TESTD_SPAWN_CHILD", spawn_child, "spawn_child",
                               quarlo::ALLOW, 0, false, kBodyWaitSeconds);
}

}  // namespace quarlo_test
