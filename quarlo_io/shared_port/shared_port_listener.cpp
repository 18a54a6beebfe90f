// The endpoint's listener thread: it accepts each client of the pipe, tells
// it the pid, reads the hand-over message with its descriptor, queues the
// socket and wakes whoever takes it (the daemon core's loop through pump
// work, or the selector pair). It keeps a trace of what it did, handed to the
// loop with the work and logged there.
//
// Clients are served side by side, each message taken as it arrives: a
// local process that connects and says nothing holds up no hand-over. It is
// dropped when its message is not whole within kHandOverReadLimitMs, when
// kMostWaitingClients wait and a newer one comes (the oldest goes), or at
// once when it sends more than the one descriptor a message carries.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <deque>
#include <thread>

#include "quarlo_io/shared_port/shared_port_endpoint.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_platform/identity/last_error.h"
#include "quarlo_platform/named_pipes/named_pipes.h"
#include "quarlo_platform/processes/processes.h"
#include "quarlo_platform/sockets/socket_calls.h"
#include "quarlo_utils/addresses/address_texts.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/events/selector.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/logging/repeated_line.h"
#include "quarlo_utils/strings/MyString.h"

namespace quarlo {

namespace {

// A client whose message is not whole this long after it connected is
// dropped; so is the oldest waiting one when this many wait and another
// connects. An honest client writes its 376 bytes as soon as it has read the
// pid, but a server that reads the pid on its loop and writes on the next
// turn can be seconds late on a busy machine. The limit costs nothing
// against a flood of silent clients: a newcomer always finds a place, the
// places are few, and each holds at most one received descriptor.
constexpr int64_t kHandOverReadLimitMs = 20000;
constexpr size_t kMostWaitingClients = 32;
// The pid goes into a fresh connection's empty buffer, so the write cannot
// wait; the limit only keeps the thread from ever blocking on it.
constexpr int64_t kPidWriteLimitMs = 1000;
// The trace stops growing here; the loop logs it with the next work.
constexpr size_t kTraceLimit = 10000;

// The work handed to the loop: the endpoint's anchor (its pointer cleared
// when the endpoint goes) and the trace text.
struct EndpointPumpTicket {
  std::shared_ptr<void> anchor;
  std::string trace;
};

__attribute__((format(printf, 2, 3))) void add_trace(std::string& trace, const char* format, ...) {
  if (trace.size() > kTraceLimit) return;
  const quarlo_platform::WallTime now = quarlo_platform::precise_wall_clock();
  tm local{};
  const time_t seconds = static_cast<time_t>(now.seconds);
  localtime_r(&seconds, &local);
  MyString stamp;
  stamp.assignFormatted("\t%02d:%02d:%02d.%03d ", local.tm_hour, local.tm_min, local.tm_sec,
                        static_cast<int>(now.microseconds / 1000));
  MyString line;
  va_list args;
  va_start(args, format);
  line.vassignFormatted(format, args);
  va_end(args);
  trace += stamp.c_str();
  trace += line.c_str();
}

void log_trace(const EndpointPumpTicket& ticket) {
  if (ticket.trace.empty()) return;
  dprintf(D_FULLDEBUG, "SharedPort PipeListenerHelper got messages from Listener thread:\n%s",
          ticket.trace.c_str());
}

// A connected TCP socket of IPv4 or IPv6 (it has a peer; a listening one
// has none): the only thing a daemon can take in as a command connection.
bool is_tcp_socket(int descriptor) {
  if (quarlo_platform::socket_type(descriptor) != quarlo_platform::socket_type_stream()) {
    return false;
  }
  quarlo_sockaddr address;
  if (sockaddr_getsockname(descriptor, address) != 0) return false;
  if (!address.is_ipv4() && !address.is_ipv6()) return false;
  quarlo_sockaddr peer;
  return sockaddr_getpeername(descriptor, peer) == 0;
}

// The command at the head of a hand-over message (zero bytes where none
// have come yet).
uint32_t hand_over_command(const unsigned char* message) {
  uint32_t command = 0;
  memcpy(&command, message, sizeof command);
  return command;
}

int64_t monotonic_ms() { return quarlo_platform::monotonic_nanoseconds() / 1000000; }

}  // namespace

void SharedPortEndpoint::pumpAccept(void*, void* data) {
  auto* ticket = static_cast<EndpointPumpTicket*>(data);
  log_trace(*ticket);
  if (SharedPortEndpoint* endpoint = static_cast<Anchor*>(ticket->anchor.get())->endpoint) {
    endpoint->DoListenerAccept(nullptr);
  }
  delete ticket;
}

void SharedPortEndpoint::pumpTrace(void*, void* data) {
  auto* ticket = static_cast<EndpointPumpTicket*>(data);
  log_trace(*ticket);
  delete ticket;
}

void SharedPortEndpoint::listenerThread() {
  std::string trace;
  std::deque<PipeClient> clients;  // oldest first: all have the same limit
  const auto drop = [](PipeClient& client) {
    quarlo_platform::close_received_descriptors(&client.descriptors);
    quarlo_platform::named_pipe_close(client.fd);
  };
  while (!(stop_flag_.load() & 1)) {
    Selector selector;
    selector.add_fd(pipe_fd_, Selector::IO_READ);
    for (const PipeClient& client : clients) selector.add_fd(client.fd, Selector::IO_READ);
    if (!clients.empty()) {
      const int64_t wait_ms =
          std::max<int64_t>(0, clients.front().due_ns / 1000000 - monotonic_ms());
      selector.arm_timeout(wait_ms / 1000, (wait_ms % 1000) * 1000);
    }
    selector.run();
    if (stop_flag_.load() & 1) break;
    const bool answered = !selector.has_failed();

    const int64_t now_ns = quarlo_platform::monotonic_nanoseconds();
    for (auto it = clients.begin(); it != clients.end();) {
      bool done = false;
      if (answered && selector.fd_ready(it->fd, Selector::IO_READ)) {
        done = readClient(*it, trace);
      }
      if (!done && now_ns >= it->due_ns) {
        dprintf(D_FULLDEBUG,
                "SharedPortEndpoint: dropped an incomplete hand-over message: error %d\n",
                static_cast<int>(quarlo_platform::kErrorSemTimeout));
        done = true;
      }
      if (done) {
        drop(*it);
        it = clients.erase(it);
      } else {
        ++it;
      }
    }

    if (!answered || !selector.fd_ready(pipe_fd_, Selector::IO_READ)) continue;
    uint32_t error = 0;
    const int client = quarlo_platform::named_pipe_accept(pipe_fd_, &error);
    if (client < 0) {
      if (stop_flag_.load() & 1) break;
      const int host_errno = quarlo_platform::last_error_errno();
      if (host_errno == ECONNABORTED || host_errno == EPROTO || host_errno == EAGAIN) continue;
      if (host_errno == EMFILE || host_errno == ENFILE || host_errno == ENOBUFS ||
          host_errno == ENOMEM) {
        // Out of descriptors or memory for now: try again shortly.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      dprintf(D_ALWAYS, "SharedPortEndpoint: listener on %s stopped: error %d\n",
              pipe_path_.c_str(), static_cast<int>(error));
      break;
    }
    if (!greetClient(client, trace)) {
      quarlo_platform::named_pipe_close(client);
      continue;
    }
    if (clients.size() >= kMostWaitingClients) {
      dprintf(D_FULLDEBUG,
              "SharedPortEndpoint: dropped an incomplete hand-over message: error %d\n",
              static_cast<int>(quarlo_platform::kErrorSemTimeout));
      drop(clients.front());
      clients.pop_front();
    }
    PipeClient waiting;
    waiting.fd = client;
    waiting.due_ns = quarlo_platform::monotonic_nanoseconds() + kHandOverReadLimitMs * 1000000;
    clients.push_back(std::move(waiting));
  }
  for (PipeClient& client : clients) drop(client);
  std::lock_guard<std::mutex> hold(done_lock_);
  thread_done_ = true;
  done_changed_.notify_all();
}

bool SharedPortEndpoint::greetClient(int client, std::string& trace) {
  uint32_t error = 0;
  const uint32_t pid = static_cast<uint32_t>(quarlo_platform::current_process_id());
  // Four bytes into a fresh connection: the host takes them at once.
  if (!quarlo_platform::named_pipe_write(client, &pid, sizeof pid, &error, kPidWriteLimitMs)) {
    // A client that connected and left at once: only that client is lost.
    static RepeatedLine pid_not_written{1000, kPeerLineBurst};
    dprintf_repeated(pid_not_written, D_ALWAYS,
                     "SharedPortEndpoint: Failed to write PID, error value: %d\n",
                     static_cast<int>(error));
    return false;
  }
  add_trace(trace, "SharedPortEndpoint: Pipe connected and pid %u sent\n", pid);
  return true;
}

bool SharedPortEndpoint::readClient(PipeClient& client, std::string& trace) {
  uint32_t error = 0;
  size_t got = 0;
  if (!quarlo_platform::named_pipe_read_available(client.fd, client.message + client.got,
                                                  sizeof client.message - client.got, &got,
                                                  &client.descriptors, &error)) {
    dprintf(D_FULLDEBUG, "SharedPortEndpoint: dropped an incomplete hand-over message: error %d\n",
            static_cast<int>(error));
    return true;
  }
  client.got += got;
  if (client.descriptors.size() > 1) {
    // A message carries one socket: a client that sends more would hold
    // the daemon's descriptors while it waits.
    static RepeatedLine hand_over_dropped{1000, kPeerLineBurst};
    dprintf_repeated(
        hand_over_dropped, D_ALWAYS,
        "SharedPortEndpoint: dropped a hand-over message (command %u, %d descriptors).\n",
        hand_over_command(client.message), static_cast<int>(client.descriptors.size()));
    return true;
  }
  if (client.got < sizeof client.message) return false;
  takeHandOver(client, trace);
  return true;
}

void SharedPortEndpoint::takeHandOver(PipeClient& client, std::string& trace) {
  std::vector<int>& descriptors = client.descriptors;
  const uint32_t command = hand_over_command(client.message);
  if (command != static_cast<uint32_t>(kSharedPortPassSockCommand) || descriptors.size() != 1 ||
      descriptors[0] < 0 || !is_tcp_socket(descriptors[0])) {
    static RepeatedLine hand_over_dropped{1000, kPeerLineBurst};
    dprintf_repeated(
        hand_over_dropped, D_ALWAYS,
        "SharedPortEndpoint: dropped a hand-over message (command %u, %d descriptors).\n", command,
        static_cast<int>(descriptors.size()));
    return;  // the descriptors close with the client
  }
  SocketProtocolInfo info;
  info.descriptor = descriptors[0];
  info.iSocketType = 1;  // a stream socket
  descriptors.clear();   // the queue holds it now
  queueSocket(info, trace);
}

void SharedPortEndpoint::queueSocket(const SocketProtocolInfo& info, std::string& trace) {
  const int wake_fd = wake_write_fd_.load();
  const bool perf_trace = dprintf_category_enabled(D_PERF_TRACE);
  if (wake_fd >= 0 && perf_trace) {
    add_trace(
        trace,
        "SharedPortEndpoint: Got WSAPROTOCOL_INFO, waking up select. dst(%p=%d), src(%p=%d)\n",
        static_cast<void*>(wake_write_.get()), wake_fd, static_cast<void*>(wake_read_.get()),
        wake_read_ ? wake_read_->get_file_desc() : -1);
  } else if (perf_trace && daemonCore) {
    Stream *read_end = nullptr, *write_end = nullptr;
    int read_fd = -1, write_fd = -1;
    const bool pending =
        daemonCore->AsyncInfo_Wake_up_select(&read_end, &read_fd, &write_end, &write_fd);
    add_trace(trace,
              "SharedPortEndpoint: Got WSAPROTOCOL_INFO, queueing pump work. wake dst(%p=%d), "
              "src(%p=%d) %d\n",
              static_cast<void*>(write_end), write_fd, static_cast<void*>(read_end), read_fd,
              pending ? 1 : 0);
  }
  {
    std::lock_guard<std::mutex> hold(queue_lock_);
    queue_.push_back(info);
  }
  if (wake_fd >= 0) {
    if (quarlo_platform::socket_send(wake_fd, "A", 1, 0) != 1) {
      EXCEPT("SharedPortEndpoint: Failed to write to select wakeup: %d", errno);
    }
    return;
  }
  wakeConsumer(trace);
}

void SharedPortEndpoint::wakeConsumer(std::string& trace) {
  if (!daemonCore) return;  // the socket waits for DoListenerAccept
  auto* ticket = new EndpointPumpTicket{anchor_, std::move(trace)};
  trace.clear();
  if (daemonCore->queuePumpWork(&SharedPortEndpoint::pumpAccept, nullptr, ticket) < 0) {
    dprintf(D_ALWAYS, "SharedPortEndpoint: could not hand a connection to the loop.\n");
    delete ticket;
    return;
  }
  if (!dprintf_category_enabled(D_PERF_TRACE)) return;
  Stream *read_end = nullptr, *write_end = nullptr;
  int read_fd = -1, write_fd = -1;
  MyString report;
  const int probe = daemonCore->probeWakeSocket(&read_end, &read_fd, &write_end, &write_fd, report);
  if (probe == 1 || probe == 3) return;
  std::string warning;
  add_trace(warning,
            "SharedPortEndpoint: WARNING wake socket not hot dst(%p=%d), src(%p=%d) %d %s\n",
            static_cast<void*>(write_end), write_fd, static_cast<void*>(read_end), read_fd, probe,
            report.c_str());
  auto* trace_ticket = new EndpointPumpTicket{anchor_, std::move(warning)};
  if (daemonCore->queuePumpWork(&SharedPortEndpoint::pumpTrace, nullptr, trace_ticket) < 0) {
    delete trace_ticket;
  }
}

}  // namespace quarlo
