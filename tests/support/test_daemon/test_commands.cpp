/*
 * Answers the test daemon's commands on the daemon core's loop. registerAll ties command numbers
 * to handlers of one object; most handlers read a body, tell the reporter what it held and reply
 * on the same stream. They share a run counter, a cycle counter and a queue of kept streams, and
 * the state command gathers the counters with the daemon core's own figures into one record. A
 * handler's return value settles the stream's fate: STREAM_KEPT leaves it open after the call, for
 * a timer or a socket handler to finish.
 */
#include "tests/support/test_daemon/test_commands.h"

#include <dirent.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_daemon_client/commands/command_table.h"
#include "quarlo_daemon_core.V6/commands/session_invalidations.h"
#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_daemon_core.V6/main/daemon_main.h"
#include "quarlo_daemon_core.V6/timers/timer_manager.h"
#include "quarlo_io/records/record_stream.h"
#include "quarlo_io/security/sec_man.h"
#include "quarlo_io/sessions/key_cache.h"
#include "quarlo_io/stream/stream.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "tests/support/test_daemon/exchange_reporter.h"
#include "tests/support/test_daemon/inheritance_state.h"
#include "tests/support/test_daemon/shared_port_server.h"
#include "tests/support/test_daemon/test_daemon_commands.h"

namespace quarlo_test {

using quarlo::DaemonCore;
using quarlo::PermissionLevel;

namespace {

// One row of the echo table. All rows end in the same handler, so they differ to a client only in
// number, name and the permission level the daemon core asks for.
struct EchoRow {
  int command;
  const char* name;
  PermissionLevel permission;
};

// The echoes, in the order the handshake tests expect in "ValidCommands".
constexpr EchoRow kEchoes[] = {
    {quarlo::DC_NOP, "DC_NOP", quarlo::ALLOW},
    {quarlo::STORE_CRED, "STORE_CRED", quarlo::WRITE},
    {quarlo::DC_NOP_READ, "DC_NOP_READ", quarlo::READ},
    {quarlo::DC_NOP_WRITE, "DC_NOP_WRITE", quarlo::WRITE},
    {quarlo::DC_NOP_NEGOTIATOR, "DC_NOP_NEGOTIATOR", quarlo::NEGOTIATOR},
    {quarlo::DC_NOP_ADMINISTRATOR, "DC_NOP_ADMINISTRATOR", quarlo::ADMINISTRATOR},
    {quarlo::DC_NOP_OWNER, "DC_NOP_OWNER", quarlo::OWNER},
    {quarlo::DC_NOP_CONFIG, "DC_NOP_CONFIG", quarlo::CONFIG},
    {quarlo::DC_NOP_DAEMON, "DC_NOP_DAEMON", quarlo::DAEMON},
    {quarlo::DC_NOP_ADVERTISE_STARTD, "DC_NOP_ADVERTISE_STARTD", quarlo::ADVERTISE_STARTD},
    {quarlo::DC_NOP_ADVERTISE_SCHEDD, "DC_NOP_ADVERTISE_SCHEDD", quarlo::ADVERTISE_SCHEDD},
    {quarlo::DC_NOP_ADVERTISE_MASTER, "DC_NOP_ADVERTISE_MASTER", quarlo::ADVERTISE_MASTER},
    {TESTD_ECHO, "TESTD_ECHO", quarlo::ALLOW},
};

// DC_NOP is tested by itself, the others as one range from DC_NOP_READ to DC_NOP_ADVERTISE_MASTER.
// Any number inside that range counts as a no-op, so registerAll would unregister it first.
bool is_standard_nop(int command) {
  return command == quarlo::DC_NOP ||
         (command >= quarlo::DC_NOP_READ && command <= quarlo::DC_NOP_ADVERTISE_MASTER);
}

// Counts directory entries, one per open descriptor. With 0, 1 and 2 open the listing holds those,
// the two dot entries and the descriptor of the listing itself: 6 - 3 = 3.
int open_descriptors() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir)) ++count;
    closedir(dir);
  }
  return count - 3;  // ".", ".." and the directory's own descriptor
}

using Handler = quarlo::CommandHandlercpp;

// The descriptions of the process's timers, joined by ",".
std::string timer_descriptions() {
  std::string out;
  quarlo::TimerManager& timers = quarlo::TimerManager::Instance();
  for (const quarlo::Timer* timer = timers.firstTimer(); timer; timer = timer->next) {
    // A timer may have no description; appending a null pointer to a string is undefined, so such
    // a timer is left out of the list.
    if (!timer->event_descrip) continue;
    if (!out.empty()) out += ',';
    out += timer->event_descrip;
  }
  return out;
}

}  // namespace

// Streams still waiting for their timer belong to this object, because keep told the loop it had
// kept them. They are deleted here without an answer; answerOldestKept takes a stream off the
// queue before deleting it, so none is freed twice.
TestCommands::~TestCommands() {
  for (Kept& kept : kept_) delete kept.stream;
}

void TestCommands::registerAll() {
  // The cast turns a pointer to a TestCommands member into one to a member of the base class
  // Service. Calling through it is valid only on a TestCommands object, which is why each
  // registration passes this along with it.
  const auto echo_handler = static_cast<Handler>(&TestCommands::echo);
  // The echoes take the numbers of the standard no-op commands unless
  // TESTD_NOP_ECHOES is false; then those answer as every daemon does.
  const bool nop_echoes = quarlo::config_bool("TESTD_NOP_ECHOES", true);
  for (const EchoRow& row : kEchoes) {
    if (is_standard_nop(row.command)) {
      if (!nop_echoes) continue;
      // The number is released first so that the echo can take it over from the handler that holds
      // it. Rows that are not no-ops skip this step and are registered whatever the setting says.
      core_.Unregister_CommandHandler(row.command);
    }
    core_.Register_ServiceCommandHandler(row.command, row.name, echo_handler, "TestCommands::echo",
                                         this, row.permission, 0, false, kBodyWaitSeconds);
  }
  core_.Register_ServiceCommandHandler(
      TESTD_KEEP, "TESTD_KEEP", static_cast<Handler>(&TestCommands::keep), "TestCommands::keep",
      this, quarlo::ALLOW, 0, false, kBodyWaitSeconds);
  core_.Register_ServiceCommandHandler(
      TESTD_SLOW, "TESTD_SLOW", static_cast<Handler>(&TestCommands::slow), "TestCommands::slow",
      this, quarlo::ALLOW, 0, false, kBodyWaitSeconds);
  core_.Register_ServiceCommandHandler(TESTD_FORCED, "TESTD_FORCED", echo_handler,
                                       "TestCommands::echo", this, quarlo::ALLOW, 0, true,
                                       kBodyWaitSeconds);
  core_.Register_ServiceCommandHandler(TESTD_PAYLOAD, "TESTD_PAYLOAD", echo_handler,
                                       "TestCommands::echo", this, quarlo::ALLOW, 0, false,
                                       quarlo::config_int("TESTD_PAYLOAD_WAIT", 5, 1, 3600));
  core_.Register_ServiceCommandHandler(
      TESTD_TWICE, "TESTD_TWICE", static_cast<Handler>(&TestCommands::twice), "TestCommands::twice",
      this, quarlo::ALLOW, 0, false, quarlo::config_int("TESTD_PAYLOAD_WAIT", 5, 1, 3600));
  // This command and the next two expect no text from the client, so they name no body wait.
  core_.Register_ServiceCommandHandler(TESTD_STATE, "TESTD_STATE",
                                       static_cast<Handler>(&TestCommands::state),
                                       "TestCommands::state", this);
  core_.Register_ServiceCommandHandler(TESTD_EXIT, "TESTD_EXIT",
                                       static_cast<Handler>(&TestCommands::exitNow),
                                       "TestCommands::exitNow", this);
  core_.Register_ServiceCommandHandler(TESTD_RECONFIG, "TESTD_RECONFIG",
                                       static_cast<Handler>(&TestCommands::reconfig),
                                       "TestCommands::reconfig", this);
  core_.Register_ServiceCommandHandler(
      TESTD_EXIT_WITH, "TESTD_EXIT_WITH", static_cast<Handler>(&TestCommands::exitWith),
      "TestCommands::exitWith", this, quarlo::ALLOW, 0, false, kBodyWaitSeconds);
  if (quarlo::config_bool("TESTD_FALLBACK", false)) {
    core_.Register_FallbackCommandHandler(
        static_cast<Handler>(&TestCommands::fallback), "TestCommands::fallback", this,
        quarlo::config_bool("TESTD_FALLBACK_INCLUDES_AUTHENTICATE", false));
  }
  // The lower bound of 0 keeps the cast to unsigned from turning a negative setting into a huge
  // delay.
  keep_delay_ = static_cast<unsigned>(quarlo::config_int("TESTD_KEEP_DELAY", 1, 0, 3600));
  if (quarlo::config_bool("TESTD_COUNT_CYCLES", false)) {
    core_.Schedule_ServiceTimer(
        0, static_cast<DaemonCore::ServiceTimerHandler>(&TestCommands::countCycle),
        "TestCommands::countCycle", this);
  }
}

// The run is counted before the read, so a handler whose body fails to arrive still shows up in
// HandlerRuns. The caller must give up on false, since text may then hold nothing useful.
bool TestCommands::readText(quarlo::Stream* stream, std::string& text) {
  ++handler_runs_;
  stream->decode();
  if (!stream->get(text) || !stream->end_of_message()) {
    reporter_.note(stream, "payload", "(none)");
    return false;
  }
  reporter_.note(stream, "payload", text);
  return true;
}

bool TestCommands::answer(quarlo::Stream* stream, const std::string& text) {
  // A datagram has no answer.
  if (stream->type() != quarlo::Stream::reli_sock) return true;
  // code works in both directions and takes a reference it may write to, so the constant text
  // needs a copy that can be changed.
  std::string copy = text;
  stream->encode();
  return stream->code(copy) && stream->end_of_message();
}

// A body of "abc" comes back as "echo:abc". The command number is ignored, which lets one handler
// serve the whole echo table and the forced and payload commands.
int TestCommands::echo(int, quarlo::Stream* stream) {
  std::string text;
  if (!readText(stream, text)) return 0;
  return answer(stream, "echo:" + text) ? 1 : 0;
}

int TestCommands::twice(int, quarlo::Stream* stream) {
  std::string text;
  if (!readText(stream, text) || !answer(stream, "echo:" + text)) return 0;
  // A datagram carries no connection on which a second message could follow, so the command is
  // complete here.
  if (stream->type() != quarlo::Stream::reli_sock) return 1;
  // The second message is the loop's to wait for, as the first was.
  using SocketHandler = int (quarlo::Service::*)(quarlo::Stream*);
  if (core_.Register_Socket(stream, "second message",
                            static_cast<SocketHandler>(&TestCommands::secondMessage),
                            "TestCommands::secondMessage", this) < 0 ||
      !core_.waitForWholeMessages(stream)) {
    return 0;
  }
  // Keeps the loop from closing the connection when this command ends; from here on secondMessage
  // is called for it.
  return quarlo::DaemonCoreInterface::STREAM_KEPT;
}

// Returns 0 on every path, so the connection ends after the second message whether or not the
// reply went out. It reads without readText, so this message is neither counted as a run nor noted
// in the report.
int TestCommands::secondMessage(quarlo::Stream* stream) {
  std::string text;
  stream->decode();
  if (!stream->get(text) || !stream->end_of_message()) return 0;
  answer(stream, "second:" + text);
  return 0;
}

int TestCommands::keep(int, quarlo::Stream* stream) {
  std::string text;
  if (!readText(stream, text)) return 0;
  if (stream->type() != quarlo::Stream::reli_sock) return 1;
  kept_.push_back(Kept{stream, text});
  // One timer is set per kept stream, but it is not bound to that stream: whichever fires first
  // answers the front of the queue. With one shared delay, streams A then B are answered in that
  // order.
  core_.Schedule_ServiceTimer(
      keep_delay_, static_cast<DaemonCore::ServiceTimerHandler>(&TestCommands::answerOldestKept),
      "TestCommands::answerOldestKept", this);
  return quarlo::DaemonCoreInterface::STREAM_KEPT;
}

void TestCommands::answerOldestKept() {
  if (kept_.empty()) return;
  // Copied before pop_front, which destroys the queue's element. The stream is deleted even when
  // the answer fails, as nothing else owns it by then.
  const Kept kept = kept_.front();
  kept_.pop_front();
  answer(kept.stream, "later:" + kept.text);
  delete kept.stream;
}

int TestCommands::slow(int, quarlo::Stream* stream) {
  ++handler_runs_;
  int milliseconds = 0;
  stream->decode();
  if (!stream->code(milliseconds) || !stream->end_of_message()) return 0;
  reporter_.note(stream, "payload", std::to_string(milliseconds));
  // The report notes the number asked for, the reply the number used: 45000 is noted as 45000,
  // sleeps 30 seconds and answers "slept:30000". Zero or less does not sleep. The sleep blocks the
  // loop, so other commands wait meanwhile.
  if (milliseconds > 30000) milliseconds = 30000;
  if (milliseconds > 0) std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
  return answer(stream, "slept:" + std::to_string(milliseconds)) ? 1 : 0;
}

int TestCommands::state(int, quarlo::Stream* stream) {
  // Looking does not count as a run: tests poll the state.
  stream->decode();
  stream->end_of_message();
  jovalin::Jovalin record;
  record.InsertInt("RegisteredSockets", core_.registeredSocketCount());
  record.InsertInt("SocketsInUse", core_.socketsInUse());
  record.InsertInt("OpenDescriptors", open_descriptors());
  const quarlo::KeyCache* sessions = quarlo::SecMan::sessionCache();
  record.InsertInt("Sessions", sessions->sessionCount());
  record.InsertInt("IncomingSessions", sessions->incomingSessionCount());
  record.InsertInt64("UnauthenticatedBytes", quarlo::ReliSock::unauthenticated_bytes_held());
  record.InsertInt("DescriptorSafetyLimit", core_.fdSafetyLimit());
  // The pointer may be null; the invalidation attributes are then absent from the record rather
  // than zero.
  if (const quarlo::SessionInvalidations* invalidations = core_.sessionInvalidations()) {
    const quarlo::SessionInvalidations::Counts& counts = invalidations->counts();
    record.InsertInt("InvalidationsInFlight", invalidations->inFlight());
    record.InsertInt64("InvalidationsSent", counts.sent);
    record.InsertInt64("InvalidationsRefused", counts.refused);
    record.InsertInt64("InvalidationsRepeated", counts.repeated);
    record.InsertInt64("InvalidationsDropped", counts.dropped);
  }
  record.InsertInt64("HandlerRuns", handler_runs_);
  record.InsertInt64("Cycles", cycles_);
  record.InsertString("Timers", timer_descriptions());
  if (const char* address = core_.publicCommandAddress())
    record.InsertString("PublicAddress", address);
  add_shared_port_state(core_, record);
  add_inheritance_state(core_, record);
  const quarlo::DaemonMainState& main_state = quarlo::daemon_main_state();
  record.InsertInt64("StartTime", main_state.startTime);
  record.InsertInt64("RunForDeadline", main_state.runForDeadline);
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  // On Linux an unlimited value has all bits set, so it appears as -1 after the cast.
  record.InsertInt64("SoftDescriptorLimit", static_cast<int64_t>(limit.rlim_cur));
  for (const char* name : kReportedEnvironment) {
    if (const char* value = std::getenv(name))
      record.InsertString(std::string("Env_") + name, value);
  }
  core_.stats().Publish(record);
  const quarlo::SelfMonitorRecord& monitor = core_.selfMonitor();
  if (monitor.monitoring_enabled) {
    monitor.ExportData(&record, quarlo::config_bool("TESTD_STATE_VERBOSE", false));
  }
  core_.dumpTables(quarlo::D_ALWAYS);
  // The tables are logged before this point, so a state request sent as a datagram still leaves
  // them in the log though it gets no record back.
  if (stream->type() != quarlo::Stream::reli_sock) return 1;
  stream->encode();
  return quarlo::emitJovalin(*stream, record) == 1 && stream->end_of_message() ? 1 : 0;
}

int TestCommands::exitNow(int, quarlo::Stream* stream) {
  stream->decode();
  stream->end_of_message();
  // The reply must go out first, because daemon_exit does not come back.
  answer(stream, "bye");
  // The stream is the loop's; exit runs the leak check over everything
  // the daemon still holds.
  quarlo::daemon_exit(0);
}

int TestCommands::reconfig(int, quarlo::Stream* stream) {
  stream->decode();
  stream->end_of_message();
  // Runs before the reply, so a client that reads "reconfigured" knows the call has returned.
  quarlo::daemon_reconfig();
  return answer(stream, "reconfigured") ? 1 : 0;
}

int TestCommands::exitWith(int, quarlo::Stream* stream) {
  int status = 0;
  int clear_restart_wish = 0;
  stream->decode();
  // Both integers must arrive, status first; otherwise the daemon keeps running and no "bye" is
  // sent.
  if (!stream->code(status) || !stream->code(clear_restart_wish) || !stream->end_of_message()) {
    return 0;
  }
  answer(stream, "bye");
  if (clear_restart_wish) core_.beginDaemonShutdown(false, false);
  quarlo::daemon_exit(status);
}

// Unlike the echoes, this uses the command number, so a test can see which unregistered command
// arrived: number 12345 with "hi" gives "fallback:12345:hi".
int TestCommands::fallback(int command, quarlo::Stream* stream) {
  std::string text;
  if (!readText(stream, text)) return 0;
  return answer(stream, "fallback:" + std::to_string(command) + ":" + text) ? 1 : 0;
}

void TestCommands::countCycle() {
  ++cycles_;
  // The timer is set without a period, so each run has to schedule the next one; without this the
  // count would stop at 1.
  core_.Schedule_ServiceTimer(
      0, static_cast<DaemonCore::ServiceTimerHandler>(&TestCommands::countCycle),
      "TestCommands::countCycle", this);
}

}  // namespace quarlo_test
