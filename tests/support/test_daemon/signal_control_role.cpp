/*
 * Lets a test drive the daemon core's signal, process and thread functions through one text
 * command. signal_control reads a request string, run_verb takes its first word as the verb and
 * the rest as arguments, and the result goes back as a string on the same connection.
 * start_signal_control_role registers the two reapers and stores their ids in file-level
 * variables, which the verbs that start children and threads use later. How a child or thread
 * ended is seen only in the log lines of those reapers, not in the reply.
 */
#include "tests/support/test_daemon/signal_control_role.h"

#include <poll.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "quarlo_daemon_core.V6/children/pid_entry.h"
#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_daemon_core.V6/signals/dc_signal_msg.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/process/quarlo_arglist.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "tests/support/test_daemon/test_daemon_commands.h"

namespace quarlo_test {
namespace {

// Reaper ids, 0 until start_signal_control_role has stored the registered ones. It does so before
// it registers the command, so a request finds them set.
int plain_child_reaper = 0;
int signal_thread_reaper = 0;

int plain_child_exited(int pid, int status) {
  quarlo::dprintf(quarlo::D_ALWAYS, "test daemon: plain child %d exited with status %d\n", pid,
                  status);
  return 0;
}

int signal_thread_exited(int tid, int status) {
  quarlo::dprintf(quarlo::D_ALWAYS, "test daemon: signal thread %d exited with status %d\n", tid,
                  status);
  return 0;
}

int usr1_handled(int) {
  quarlo::dprintf(quarlo::D_ALWAYS, "test daemon: SIGUSR1 handled\n");
  return 0;
}

// The thread argument: one int in malloc'd memory (Create_Thread frees it).
int* thread_argument(int value) {
  int* arg = static_cast<int*>(std::malloc(sizeof(int)));
  *arg = value;
  return arg;
}

// Thread body that signals the daemon's own pid with the number in its argument. The counted
// pointer keeps the message alive after Send_Signal, because the outcome is read from the message
// and not from the call.
int send_to_self(void* arg, quarlo::Stream*) {
  quarlo::DaemonCore* core = quarlo::DaemonCore::current();
  quarlo::classy_counted_ptr<quarlo::DCSignalMsg> msg(
      new quarlo::DCSignalMsg(core->getpid(), *static_cast<int*>(arg)));
  core->Send_Signal(msg, false);
  if (msg->deliveryStatus() == quarlo::DCMsg::MSG_SUCCEEDED) return 1;
  quarlo::dprintf(quarlo::D_ALWAYS, "test daemon: signal thread's send failed: %s\n",
                  msg->errorText().c_str());
  return 0;
}

int sleep_for(void* arg, quarlo::Stream*) {
  std::this_thread::sleep_for(std::chrono::milliseconds(*static_cast<int*>(arg)));
  return 0;
}

// Splits the remaining words at whitespace, so an argument cannot contain a space. For "plain
// /bin/sleep 5" the program is /bin/sleep and the argument list holds /bin/sleep and 5: the first
// word serves as both the executable and argument zero.
std::string start_plain_child(std::istringstream& words) {
  std::vector<std::string> argv;
  for (std::string word; words >> word;) argv.push_back(word);
  if (argv.empty()) return "failed: no program";
  quarlo::ArgList args;
  for (const std::string& arg : argv) args.AddArg(arg.c_str());
  const int pid = quarlo::DaemonCore::current()->Create_Process(
      argv[0].c_str(), args, quarlo::PRIV_UNKNOWN, plain_child_reaper, 0, 0, nullptr, nullptr,
      nullptr, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr);
  return std::to_string(pid);
}

// Kills a child and waits (10 s at most) until its process handle says the
// whole process has ended, then signals it; its record stays until the loop
// reaps it, after this handler. A zombie leader with an empty descriptor
// list is not enough: the other threads may still be exiting, holding the
// descriptor table and with it the child's listener, which then takes the
// connection.
int signal_ended_child(int pid, int signal_number) {
  quarlo::DaemonCore& core = *quarlo::DaemonCore::current();
  const quarlo::PidEntry* child = core.findPidEntry(pid);
  // Without a process handle the end could not be waited for, so this returns before the kill.
  if (!child || child->h_process < 0) return -1;
  ::kill(pid, SIGKILL);
  pollfd ended{child->h_process, POLLIN, 0};
  // poll gives 1 once the handle is readable, 0 on a time-out and -1 on an error. The last two
  // return -1 without signalling, as the process may still be running. The wait blocks the loop,
  // which is also what keeps the child from being reaped meanwhile.
  if (::poll(&ended, 1, 10000) != 1) return -1;
  return core.Send_Signal(pid, signal_number) ? 1 : 0;
}

std::string run_verb(const std::string& request) {
  quarlo::DaemonCore& core = *quarlo::DaemonCore::current();
  std::istringstream words(request);
  std::string verb;
  words >> verb;
  if (verb == "plain") return start_plain_child(words);
  if (verb == "child_sock") {
    int pid = 0;
    std::string name;
    words >> pid >> name;
    const bool set = core.setChildSharedPortId(pid, name.c_str());
    // Looked up after the id was set, so the reply shows the address as it stands after the
    // change. For a pid without an entry the text after the digit and space is empty.
    const quarlo::PidEntry* child = core.findPidEntry(pid);
    return std::string(set ? "1 " : "0 ") + (child ? child->sinful_string : "");
  }
  if (verb == "refresh_shared_port") {
    core.refreshSharedPortAddress();
    const char* address = core.publicCommandAddress();
    return address ? address : "";
  }
  // The verbs below share these two numbers: "send 1234 10" gives 1234 and 10. A missing or
  // non-numeric word leaves 0, which is then passed on as the argument.
  int first = 0;
  int second = 0;
  words >> first >> second;
  if (verb == "send") return std::to_string(core.Send_Signal(first, second) ? 1 : 0);
  if (verb == "async") {
    quarlo::classy_counted_ptr<quarlo::DCSignalMsg> msg(new quarlo::DCSignalMsg(first, second));
    core.Send_Signal_Async(msg);
    // The status is taken right after the call, so a delivery that completes later is not
    // reflected in the reply.
    return std::to_string(static_cast<int>(msg->deliveryStatus()));
  }
  if (verb == "gone") return std::to_string(signal_ended_child(first, second));
  if (verb == "fast") return std::to_string(core.Shutdown_Fast(first) ? 1 : 0);
  if (verb == "graceful") return std::to_string(core.Shutdown_Graceful(first) ? 1 : 0);
  if (verb == "suspend") return std::to_string(core.Suspend_Process(first));
  if (verb == "continue") return std::to_string(core.Continue_Process(first));
  if (verb == "suspend_thread") return std::to_string(core.Suspend_Thread(first));
  if (verb == "continue_thread") return std::to_string(core.Continue_Thread(first));
  if (verb == "kill_thread") return std::to_string(core.Kill_Thread(first));
  if (verb == "alive") {
    bool not_responding = false;
    const int count = core.Child_Alive_Status(first, &not_responding);
    return std::to_string(count) + " " + (not_responding ? "1" : "0");
  }
  // Here first is a signal number, not a pid: "thread 10" starts a thread that sends 10 to the
  // daemon, where usr1_handled is registered for it. For sleeper it is a time in milliseconds, so
  // "sleeper 500" sleeps half a second.
  if (verb == "thread") {
    return std::to_string(
        core.Create_Thread(send_to_self, thread_argument(first), nullptr, signal_thread_reaper));
  }
  if (verb == "sleeper") {
    return std::to_string(
        core.Create_Thread(sleep_for, thread_argument(first), nullptr, signal_thread_reaper));
  }
  return "failed: unknown verb " + verb;
}

// An incomplete request returns 0 without an answer, while an unknown verb still gets a reply,
// with text starting "failed:".
int signal_control(int, quarlo::Stream* stream) {
  std::string request;
  stream->decode();
  if (!stream->get(request) || !stream->end_of_message()) return 0;
  std::string reply = run_verb(request);
  stream->encode();
  return stream->code(reply) && stream->end_of_message() ? 1 : 0;
}

}  // namespace

void start_signal_control_role(quarlo::DaemonCore& core) {
  if (!quarlo::config_bool("TESTD_SIGNAL_CONTROL", false)) return;
  // The reapers come before the command, since its handler passes their ids to Create_Process and
  // Create_Thread.
  plain_child_reaper =
      core.Register_FunctionReaperHandler("plain child", plain_child_exited, "plain_child_exited");
  signal_thread_reaper = core.Register_FunctionReaperHandler("signal thread", signal_thread_exited,
                                                             "signal_thread_exited");
  core.Register_Signal(10, "SIGUSR1", usr1_handled, "usr1_handled");
  core.Register_CommandHandler(TESTD_SIGNAL_CONTROL, "TESTD_SIGNAL_CONTROL", signal_control,
                               "signal_control", quarlo::ALLOW, 0, false, kBodyWaitSeconds);
}

}  // namespace quarlo_test
