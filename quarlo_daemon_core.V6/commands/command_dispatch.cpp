// From a ready socket to a handler: socket handlers, the command sockets'
// accept and datagram budgets, command handlers with their payload waits,
// the fallback handler and serving the command socket from a handler.
#include "quarlo_daemon_core.V6/commands/command_dispatch.h"

#include <cerrno>
#include <cstdlib>
#include <string>

#include "quarlo_daemon_core.V6/commands/command_dispatch_host.h"
#include "quarlo_daemon_core.V6/commands/daemon_command_protocol.h"
#include "quarlo_daemon_core.V6/commands/session_cookie.h"
#include "quarlo_daemon_core.V6/registration/handler_data.h"
#include "quarlo_daemon_core.V6/statistics/daemon_core_stats.h"
#include "quarlo_io/command_handshake/sec_man_start_command.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_io/udp/safe_sock.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_platform/sockets/socket_calls.h"
#include "quarlo_utils/accounts/uids.h"
#include "quarlo_utils/config/lookup/kept_settings.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/events/selector.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/logging/repeated_line.h"
#include "quarlo_utils/process/quarlo_threads.h"
#include "quarlo_utils/process/thread_pool_tid.h"
#include "quarlo_utils/records/matching/peer_record_evaluations.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/strings/MyString.h"

namespace quarlo {

namespace {

constexpr const char* kPayloadHandler = "DaemonCore::HandleReqPayloadReady";
// How SecManStartCommand describes its wait for a socket.
constexpr const char* kStartCommandWait = "SecManStartCommand::WaitForSocketCallback";

double seconds_now() { return quarlo_platform::monotonic_nanoseconds() / 1e9; }

// A command parked until its body comes. The exchange it came by, when
// known, is held so that its end is told once the handler has run.
struct PayloadWait {
  CommandDispatch* dispatch = nullptr;
  classy_counted_ptr<DaemonCommandProtocol> exchange;
  int command = 0;
  int64_t saved_deadline = 0;
  float seconds_in_security = 0;
  int64_t parked_seconds = 0;
  int64_t parked_microseconds = 0;
};

void now_split(int64_t& seconds, int64_t& microseconds) {
  const int64_t nanos = quarlo_platform::monotonic_nanoseconds();
  seconds = nanos / 1000000000;
  microseconds = (nanos / 1000) % 1000000;
}

const char* text_or_empty(const char* text) { return text ? text : ""; }

// The deadline an exchange starting now would have (SEC_TCP_SESSION_DEADLINE
// on the stream's clock); the stream's own deadline is left as it was.
time_t exchange_deadline_from_now(Stream& stream) {
  static KeptIntSetting session_deadline("SEC_TCP_SESSION_DEADLINE", 120);
  const time_t kept = stream.due_time();
  stream.set_due_in(session_deadline.value());
  const time_t due = stream.due_time();
  stream.set_due_time(kept);
  return due;
}

// The parked command's socket handler: a plain function, which finds its
// dispatch in the wait its row holds.
int payload_ready(Stream* stream) {
  auto* wait = static_cast<PayloadWait*>(get_handler_data());
  ASSERT(wait);
  return wait->dispatch->payloadReady(stream);
}

}  // namespace

CommandDispatch::CommandDispatch(CommandDispatchHost& host, CommandTable& commands,
                                 SocketTable& sockets, const SessionCookie& cookie,
                                 DaemonCoreStats& stats)
    : host_(host), commands_(commands), sockets_(sockets), cookie_(cookie), stats_(stats) {}

void CommandDispatch::configure() {
  max_accepts_per_cycle_ = config_int("MAX_ACCEPTS_PER_CYCLE", 8);
  if (max_accepts_per_cycle_ != 1) {
    dprintf(D_FULLDEBUG, "Setting maximum accepts per cycle %d.\n", max_accepts_per_cycle_);
  }
  ReliSock::configure_unauthenticated_bounds();
  max_udp_msgs_per_cycle_ = config_int("MAX_UDP_MSGS_PER_CYCLE", 100);
  if (max_udp_msgs_per_cycle_ != 1) {
    dprintf(D_FULLDEBUG, "Setting maximum UDP messages per cycle %d.\n", max_udp_msgs_per_cycle_);
  }
  invalidate_via_tcp_ = config_bool("SEC_INVALIDATE_SESSIONS_VIA_TCP", true);
}

int CommandDispatch::socketsInUse() const { return sockets_.inUse(); }

bool CommandDispatch::FdSafetyLimitExceeded(int fd, MyString* message, int extra) {
  return sockets_.safetyLimitExceeded(fd, message, extra);
}

SecMan* CommandDispatch::getSecMan() { return host_.getSecMan(); }

bool CommandDispatch::cookieMatches(const char* text) const { return cookie_.matches(text); }

int CommandDispatch::getpid() const { return host_.getpid(); }

void CommandDispatch::countCommandRun(int command, double started) {
  if (!stats_.isEnabled()) return;
  stats_.CountCommand();
  stats_.AddRuntime(command_statistics_name(command).c_str(), started);
}

void CommandDispatch::callSocketHandler(Stream* stream, bool default_to_command_handler) {
  int i = sockets_.indexOf(stream);
  if (i < 0) {
    dprintf(D_ALWAYS, "CallSocketHandler: called on non-registered socket!\n");
    dprintf(D_ALWAYS, "Offending socket number %d\n", -1);
    sockets_.log(D_DAEMONCORE);
    return;
  }
  runSocketHandler(i, default_to_command_handler);
}

// One run of a socket handler, handed to the worker pool (or run at once
// without one). The row is found again by its stream when the task runs: the
// table may change in between.
struct CommandDispatch::SocketHandlerTask {
  CommandDispatch* dispatch;
  Stream* stream;
  bool default_to_command_handler;
  Stream* accepted;
  // Where the row stands when the task is done, for a caller that runs it at
  // once; null when a worker runs it.
  int* final_row;
};

void CommandDispatch::runSocketHandlerTask(void* arg) {
  SocketHandlerTask* task = static_cast<SocketHandlerTask*>(arg);
  task->dispatch->socketHandlerTask(*task);
  delete task;
}

void CommandDispatch::runSocketHandler(int& i, bool default_to_command_handler) {
  SocketEntry& entry = sockets_.row(i);
  ASSERT(entry.iosock);  // "insock"
  Stream* stream = entry.iosock;
  const bool has_handler = entry.handler || entry.handlercpp;
  if (!has_handler && default_to_command_handler && stream->type() == Stream::safe_sock) {
    serveCommandSocket(i);
    return;
  }
  Sock* sock = dynamic_cast<Sock*>(stream);
  const bool listening = !has_handler && default_to_command_handler && sock &&
                         stream->type() == Stream::reli_sock &&
                         sock->state() == Sock::sock_listening;
  const bool at_once = thread_pool_size() == 0;
  int accepts = max_accepts_per_cycle_ > 0 ? max_accepts_per_cycle_ : -1;
  int row = i;
  for (;;) {
    SocketHandlerTask* task =
        new SocketHandlerTask{this, stream, default_to_command_handler, nullptr, nullptr};
    int* slot = &sockets_.row(row).servicing_tid;
    if (listening) {
      // Taken without a look at the queue first: an empty queue ends the
      // batch. The connection is non-blocking from the start: the exchange
      // reads it so, then under a time-out.
      ReliSock* accepted = static_cast<ReliSock*>(sock)->accept_waiting();
      if (!accepted) {
        const int error = errno;
        if (!quarlo_platform::error_is_would_block(error)) host_.acceptFailed(row, error);
        delete task;
        break;
      }
      task->accepted = accepted;
      slot = nullptr;
      if (accepts > 0) --accepts;
    }
    int final_row = row;
    if (at_once) task->final_row = &final_row;
    thread_pool_add_work(&CommandDispatch::runSocketHandlerTask, task, slot,
                         text_or_empty(sockets_.row(row).handler_descrip));
    if (at_once && final_row >= 0) i = final_row;
    if (!listening || accepts == 0) break;
    // Between two accepts other threads may have changed the table.
    row = sockets_.indexOf(stream);
    if (row < 0 || sockets_.row(row).remove_asap) break;
  }
}

void CommandDispatch::serveCommandSocket(int row) {
  Stream* stream = sockets_.row(row).iosock;
  auto* sock = static_cast<SafeSock*>(stream);
  // A flood of fragments may not hold the loop: each allowed message comes
  // with twenty receives.
  int messages = max_udp_msgs_per_cycle_ > 0 ? max_udp_msgs_per_cycle_ : -1;
  int polls = max_udp_msgs_per_cycle_ > 0 ? 20 * max_udp_msgs_per_cycle_ : -1;
  while (messages != 0 && polls != 0) {
    // Taken without a look first: a receive that finds nothing ends the run.
    const int pulled = sock->pull_waiting_packet();
    if (pulled < 0) break;
    if (pulled == 1) {
      handleRequest(row);
      host_.checkHandlerPrivState();
      if (messages > 0) --messages;
    } else if (polls > 0) {
      --polls;
    }
  }
}

void CommandDispatch::socketHandlerTask(const SocketHandlerTask& task) {
  // A worker of the pool keeps a privilege state of its own, unknown before
  // its first handler: handlers start in the daemon's default state there
  // too, as on the main thread.
  if (thread_pool_current_tid() > 1 && current_priv_state() != host_.handlerPrivState()) {
    set_priv(host_.handlerPrivState(), __FILE__, __LINE__, 1);
  }
  Stream* stream = task.stream;
  const int i = sockets_.indexOf(stream);
  if (task.accepted) {
    // A connection accepted on a command socket: the command protocol owns
    // it, and the listening socket stays whatever the command's result.
    currentHandlerData = i >= 0 ? &sockets_.row(i).data_ptr : nullptr;
    handleRequest(stream, task.accepted);
    host_.checkHandlerPrivState();
    currentHandlerData = nullptr;
    return;
  }
  if (i < 0) {
    // Cancelled, and its row reused, before the task ran.
    if (task.final_row) *task.final_row = -1;
    return;
  }
  SocketEntry& entry = sockets_.row(i);
  const int tid = thread_pool_current_tid() > 0 ? thread_pool_current_tid() : 0;
  currentHandlerData = &entry.data_ptr;
  int result = 0;
  if (!entry.handler && !entry.handlercpp) {
    if (task.default_to_command_handler) result = handleRequest(i);
  } else {
    if (dprintf_category_enabled(D_DAEMONCORE)) {
      dprintf(D_DAEMONCORE, "Calling Handler <%s> for Socket <%s>\n",
              text_or_empty(entry.handler_descrip), text_or_empty(entry.descrip));
    }
    const bool timed = dprintf_category_enabled(D_COMMAND);
    MyString description;
    double started = 0;
    if (timed) {
      description = text_or_empty(entry.handler_descrip);
      dprintf(D_COMMAND, "Calling Handler <%s> (%d)\n", description.c_str(), i);
      started = seconds_now();
    }
    if (entry.whole_messages && messageStillComing(entry)) {
      result = STREAM_KEPT;
    } else {
      result = entry.is_cpp ? (entry.service->*(entry.handlercpp))(stream) : entry.handler(stream);
    }
    if (timed) {
      dprintf(D_COMMAND, "Return from Handler <%s> %.6fs\n", description.c_str(),
              seconds_now() - started);
    }
  }
  host_.checkHandlerPrivState();
  currentHandlerData = nullptr;
  // The handler may have changed the table: find the stream's row again.
  const int row = sockets_.indexOf(stream);
  if (task.final_row) *task.final_row = row;
  if (row >= 0) {
    if (sockets_.row(row).servicing_tid == tid) sockets_.row(row).servicing_tid = 0;
    if (sockets_.row(row).remove_asap) sockets_.recount();
  }
  if (result != STREAM_KEPT) {
    if (row >= 0 && !sockets_.row(row).remove_asap) sockets_.cancel(stream, nullptr);
    if (row >= 0 && sockets_.row(row).remove_asap) {
      // A deferred cancel: the row goes now that nobody serves it.
      forget_handler_data_slot(&sockets_.row(row).data_ptr);
      SocketTable::freeDescriptions(sockets_.row(row));
      sockets_.row(row) = SocketEntry();
      sockets_.dropIfLast(row);
    }
    delete stream;
  } else if (tid != 0 && row >= 0) {
    // A worker kept the stream: the loop selects on it again.
    host_.Wake_up_select();
  }
}

bool CommandDispatch::waitForWholeMessages(Stream* stream) {
  const int row = sockets_.indexOf(stream);
  if (row < 0) return false;
  sockets_.row(row).whole_messages = true;
  return true;
}

bool CommandDispatch::messageStillComing(SocketEntry& entry) {
  Stream* stream = entry.iosock;
  Sock* sock = dynamic_cast<Sock*>(stream);
  // A socket closed on this side (a cancelled wait) has nothing coming: its
  // handler is called at once to see the failure.
  if (!sock || stream->type() != Stream::reli_sock || sock->get_file_desc() < 0) return false;
  if (sock->input_ready()) {
    if (entry.message_due_set) stream->set_due_time(0);
    entry.message_due_set = false;
    return false;
  }
  if (stream->due_time() == 0) {
    stream->set_due_time(exchange_deadline_from_now(*stream));
    entry.message_due_set = true;
    return true;
  }
  if (!stream->due_time_passed()) return true;
  // The handler is called to let the stream go: its read must fail at once
  // instead of waiting on the loop for the rest.
  dprintf(D_ALWAYS, "Deadline expired waiting for %s to send the rest of a message for %s.\n",
          stream->peer_text(), text_or_empty(entry.handler_descrip));
  quarlo_platform::socket_shutdown_reads(sock->get_file_desc());
  return false;
}

int CommandDispatch::handleRequest(int row, Stream* accepted) {
  return handleRequest(sockets_.row(row).iosock, accepted);
}

int CommandDispatch::handleRequest(Stream* stream, Stream* accepted) {
  Stream* target = accepted;
  bool delete_after = false;
  int kept_result = -1;
  if (!target) {
    ASSERT(stream);  // "insock"
    Sock* sock = dynamic_cast<Sock*>(stream);
    if (stream->type() == Stream::reli_sock && sock && sock->state() == Sock::sock_listening) {
      target = static_cast<ReliSock*>(sock)->accept();
      if (!target) {
        static RepeatedLine accept_failed{1000, kPeerLineBurst};
        dprintf_repeated(accept_failed, D_ALWAYS, "DaemonCore: accept() failed!\n");
        return STREAM_KEPT;
      }
      delete_after = true;
      kept_result = STREAM_KEPT;
    } else {
      target = stream;
      if (stream->type() == Stream::safe_sock) kept_result = STREAM_KEPT;
    }
  }
  const bool registered = !delete_after && sockets_.indexOf(target) >= 0;
  // Until the exchange authorizes its peer (ExecCommand).
  if (target->type() == Stream::reli_sock) {
    static_cast<ReliSock*>(target)->hold_to_unauthenticated_bounds();
  }
  classy_counted_ptr<DaemonCommandProtocol> protocol(
      new DaemonCommandProtocol(*this, target, registered, false));
  const int result = protocol->Run();
  if (delete_after && result != STREAM_KEPT) delete target;
  return kept_result >= 0 ? kept_result : result;
}

int CommandDispatch::handleRequestAndRelease(Stream* stream) {
  const int result = handleRequest(stream, nullptr);
  if (result != STREAM_KEPT) delete stream;
  return result;
}

int CommandDispatch::RunCommandHandler(int command, Stream* stream, bool delete_stream,
                                       bool check_payload, float seconds_in_security,
                                       float seconds_waiting_for_payload, time_t exchange_due,
                                       DaemonCommandProtocol* exchange) {
  const int row = commandRowOf(command);
  int result = 0;
  if (row >= 0) {
    CommandEntry& entry = commands_.row(row);
    Sock* sock = dynamic_cast<Sock*>(stream);
    if (sock && stream->type() == Stream::reli_sock && entry.wait_for_payload > 0 &&
        check_payload && !sock->input_ready()) {
      if (stream->due_time_passed()) {
        static RepeatedLine payload_late{1000, kPeerLineBurst};
        dprintf_repeated_if(
            entry.perm == ALLOW, payload_late, D_ALWAYS,
            "The payload has not arrived for command %d from %s, but the deadline has expired, "
            "so continuing to the command handler.\n",
            command, stream->peer_text());
      } else {
        const int64_t saved_deadline = stream->due_time();
        stream->set_due_in(entry.wait_for_payload);
        // The exchange's deadline stays in force until the handler has its
        // message: a peer may not stretch its exchange by stopping here.
        const time_t bound = exchange_due != 0 ? exchange_due : exchange_deadline_from_now(*stream);
        if (bound < stream->due_time()) stream->set_due_time(bound);
        MyString description;
        description.assignFormatted("Waiting for command %d payload", command);
        std::string shown(description.c_str());
        if (shown.size() > 49) shown.resize(49);
        const int registered =
            sockets_.registerSocket(stream, shown.c_str(), payload_ready, nullptr, kPayloadHandler,
                                    nullptr, ALLOW, HANDLE_READ, false, nullptr);
        if (registered >= 0) {
          auto* wait = new PayloadWait;
          wait->dispatch = this;
          if (exchange) {
            wait->exchange = exchange;
            exchange->holdFinishUntilHandlerRuns();
          }
          wait->command = command;
          wait->saved_deadline = saved_deadline;
          wait->seconds_in_security = seconds_in_security;
          now_split(wait->parked_seconds, wait->parked_microseconds);
          register_handler_data(wait);
          return STREAM_KEPT;
        }
        dprintf(D_ALWAYS, "Failed to register callback to wait for command %d payload from %s.\n",
                command, stream->peer_text());
        stream->set_due_time(saved_deadline);
      }
    }
    // The rows may move while the handler runs: copy what is needed.
    const CommandEntry row_copy = commands_.row(row);
    const char* user = sock ? sock->full_user() : "";
    const bool timed = dprintf_category_enabled(D_COMMAND);
    double started = 0;
    MyString handler_description(text_or_empty(row_copy.handler_descrip));
    if (timed) {
      dprintf(D_COMMAND, "Calling HandleReq <%s> (%d) for command %d (%s) from %s %s\n",
              handler_description.c_str(), serving_now_, command, text_or_empty(row_copy.descrip),
              user, stream ? stream->peer_text() : "");
      started = seconds_now();
    }
    {
      // The request the handler reads and evaluates is the peer's (token,
      // credential and administrative requests among them), whether it
      // came with the handshake or after a wait for its payload.
      const char* peer_ip = stream ? stream->peer_ip_text() : nullptr;
      PeerRecordScope peer_request(peer_ip ? peer_ip : "(unknown peer)");
      currentHandlerData = &commands_.row(row).data_ptr;
      if (row_copy.is_cpp) {
        result =
            row_copy.handlercpp ? (row_copy.service->*(row_copy.handlercpp))(command, stream) : 0;
      } else {
        result = row_copy.handler ? row_copy.handler(command, stream) : 0;
      }
      currentHandlerData = nullptr;
      const std::string name = text_or_empty(row_copy.descrip);
      peer_request.settle(
          ("the request of " + (name.empty() ? "command " + std::to_string(command) : name))
              .c_str());
    }
    if (timed) {
      dprintf(D_COMMAND,
              "Return from HandleReq <%s> (handler: %.6fs, sec: %.3fs, payload: %.3fs)\n",
              handler_description.c_str(), seconds_now() - started, seconds_in_security,
              seconds_waiting_for_payload);
    }
  }
  if (delete_stream && result != STREAM_KEPT) delete stream;
  return result;
}

int CommandDispatch::payloadReady(Stream* stream) {
  auto* wait = static_cast<PayloadWait*>(get_handler_data());
  ASSERT(wait);
  // Readable is not whole: the handler is called with its whole message
  // (or a peer that has gone), so a body cut short waits on, until its
  // deadline; unless the handler waits on the loop for the rest itself.
  Sock* sock = dynamic_cast<Sock*>(stream);
  const int waiting_row = commandRowOf(wait->command);
  const bool handler_waits = waiting_row >= 0 && commands_.row(waiting_row).reads_partial_body;
  if (sock && !handler_waits && !stream->due_time_passed() && !sock->input_ready()) {
    return STREAM_KEPT;
  }
  const PayloadWait parked = *wait;
  delete wait;
  set_handler_data(nullptr);
  int64_t now_seconds = 0;
  int64_t now_microseconds = 0;
  now_split(now_seconds, now_microseconds);
  sockets_.cancel(stream, nullptr);

  const int row = waiting_row;
  const char* outcome = "ok";
  int result = 0;
  if (row < 0) {
    dprintf(D_ALWAYS, "Command %d from %s is no longer recognized!\n", parked.command,
            stream->peer_text());
    outcome = "unregistered command";
  } else {
    const float waited =
        static_cast<float>((now_microseconds - parked.parked_microseconds) / 1000000.0 +
                           static_cast<double>(now_seconds - parked.parked_seconds));
    if (stream->due_time_passed()) {
      static RepeatedLine payload_deadline{1000, kPeerLineBurst};
      dprintf_repeated_if(
          commands_.row(row).perm == ALLOW, payload_deadline, D_ALWAYS,
          "Deadline expired after %.3fs waiting for %s to send payload for command %d %s.\n",
          waited, stream->peer_text(), parked.command, text_or_empty(commands_.row(row).descrip));
      outcome = "payload deadline";
    } else {
      stream->set_due_time(parked.saved_deadline);
      result = RunCommandHandler(parked.command, stream, false, false, parked.seconds_in_security,
                                 waited, 0, nullptr);
    }
  }
  if (parked.exchange) parked.exchange->finishAfterHandler(outcome);
  if (result != STREAM_KEPT) delete stream;
  return STREAM_KEPT;
}

int CommandDispatch::RunFallbackCommandHandler(int command, Stream* stream) {
  const char* transport = stream && stream->type() == Stream::safe_sock ? "UDP" : "TCP";
  CommandEntry& unregisteredCommand = commands_.fallback();
  if (!unregisteredCommand.num) {
    static RepeatedLine unregistered_command{1000, kPeerLineBurst};
    dprintf_repeated(unregistered_command, D_ALWAYS, "Received %s command (%d) (%s) from %s %s\n",
                     transport, command, "UNREGISTERED COMMAND!", "UNKNOWN USER",
                     stream ? stream->peer_text() : "");
    return 0;
  }
  const char* description = text_or_empty(unregisteredCommand.handler_descrip);
  dprintf(D_COMMAND, "Calling HandleUnregisteredReq <%s> (%d) for command %d from %s\n",
          description, serving_now_, command, stream ? stream->peer_text() : "");
  const double started = seconds_now();
  currentHandlerData = &unregisteredCommand.data_ptr;
  const int result =
      (unregisteredCommand.service->*(unregisteredCommand.handlercpp))(command, stream);
  currentHandlerData = nullptr;
  dprintf(D_COMMAND, "Return from HandleUnregisteredReq <%s, %d> (handler: %.3fs)\n", description,
          command, seconds_now() - started);
  return result;
}

int CommandDispatch::serveCommandSocketNow() {
  const int max_index = config_int("SERVICE_COMMAND_SOCKET_MAX_SOCKET_INDEX", 0);
  if (max_index < -1 || serving_now_) return 0;
  int initial = -1;
  for (int i = 0; i < sockets_.count() && initial < 0; ++i) {
    if (sockets_.row(i).is_command_sock) initial = i;
  }
  if (initial < 0 || !sockets_.row(initial).iosock) return 0;
  const int limit = max_index == -1 ? 0 : max_index == 0 ? sockets_.count() : max_index;
  serving_now_ = 1;
  int served = 0;
  for (int index = -1; index < limit; ++index) {
    int row = index == -1 ? initial : index;
    if (index >= 0) {
      if (row >= sockets_.count()) break;
      const SocketEntry& entry = sockets_.row(row);
      if (!entry.iosock || row == initial || !entry.waiting_for_data || entry.servicing_tid != 0 ||
          entry.remove_asap || entry.is_connect_pending || entry.is_reverse_connect_pending) {
        continue;
      }
    }
    Sock* sock = dynamic_cast<Sock*>(sockets_.row(row).iosock);
    if (!sock) continue;
    Selector selector;
    selector.add_fd(sock->get_file_desc(), Selector::IO_READ);
    selector.arm_timeout(0, 0);
    while (true) {
      errno = 0;
      selector.run();
      // A wait cut short by a signal is no failure: the socket is tried
      // again in the loop's next cycle.
      if (selector.was_signalled()) break;
      if (selector.has_failed()) EXCEPT("select, error # = %d", selector.select_errno());
      if (!selector.fds_are_ready()) break;
      runSocketHandler(row, true);
      ++served;
      if (row >= sockets_.count() || !sockets_.row(row).iosock ||
          (sockets_.row(row).remove_asap && sockets_.row(row).servicing_tid == 0)) {
        break;
      }
    }
  }
  serving_now_ = 0;
  return served;
}

void CommandDispatch::forEachWaitingExchange(
    const std::function<void(DaemonCommandProtocol&)>& visit) const {
  for (int row = 0; row < sockets_.count(); ++row) {
    const SocketEntry& entry = sockets_.row(row);
    if (!entry.iosock || !entry.waiting_for_data || entry.remove_asap || entry.servicing_tid != 0 ||
        entry.is_connect_pending || entry.is_reverse_connect_pending) {
      continue;
    }
    visit(*static_cast<DaemonCommandProtocol*>(entry.service));
  }
}

void CommandDispatch::abandonWaitingExchanges() {
  for (int i = 0; i < sockets_.count(); ++i) {
    SocketEntry& entry = sockets_.row(i);
    if (!entry.iosock || !entry.handler_descrip) continue;
    if (entry.waiting_for_data) {
      auto* exchange = static_cast<DaemonCommandProtocol*>(entry.service);
      entry.iosock = nullptr;
      exchange->abandon();
    } else if (std::string(entry.handler_descrip) == kPayloadHandler) {
      delete static_cast<PayloadWait*>(entry.data_ptr);
      entry.data_ptr = nullptr;
      delete entry.iosock;
      entry.iosock = nullptr;
    } else if (std::string(entry.handler_descrip).rfind(kStartCommandWait, 0) == 0) {
      // An outgoing command still waiting for its connection.
      auto* start = static_cast<SecManStartCommand*>(entry.service);
      entry.iosock = nullptr;
      start->abandonSocketWait();
    }
  }
}

}  // namespace quarlo
