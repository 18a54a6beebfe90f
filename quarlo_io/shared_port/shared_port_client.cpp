/*
 * Sends connections to endpoints behind a shared port by two routes. One writes a single request
 * message on a stream that is already connected to the shared-port server, which then passes the
 * connection on. The other opens the endpoint's named pipe, waits for the endpoint to send its pid
 * and answers with a command that carries the socket's descriptor. The pipe route can run in one
 * blocking call or in two steps, and both forms share the same helpers for checking the id and
 * opening the pipe. Failures are logged where they occur and returned as false or -1.
 */
#include "quarlo_io/shared_port/shared_port_client.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "quarlo_io/shared_port/shared_port_endpoint.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_platform/named_pipes/named_pipes.h"
#include "quarlo_utils/accounts/uids.h"
#include "quarlo_utils/daemon_core/daemon_core_interface.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/subsystem_info.h"
#include "quarlo_utils/strings/MyString.h"

namespace quarlo {

namespace {

// A busy endpoint (its backlog full) is waited for this many times, this
// long each.
constexpr int kBusyPipeWaits = 5;
// Together with the five waits this lets a blocking hand-over spend up to about 15 seconds on a
// busy pipe before it gives up.
constexpr int64_t kBusyPipeWaitMs = 3000;
// An endpoint that accepted must send its pid within this time.
constexpr int64_t kEndpointPidLimitMs = 20000;

// What the request says about the requester's patience: the seconds left
// until the socket's deadline (0 once it passed), else its time-out, else
// -1.
int deadline_value(ReliSock& sock) {
  // A deadline wins over a time-out. At second 1000 a deadline of 1030 gives 30 and one of 990
  // gives 0; with no deadline, a time-out of 20 gives 20 and a time-out of 0 gives -1.
  const time_t due = sock.due_time();
  if (due != 0) {
    // The stream's own clock: time() may lag it by a tick across a second.
    const time_t left = due - static_cast<time_t>(quarlo_platform::wall_clock_seconds());
    return left > 0 ? static_cast<int>(left) : 0;
  }
  const int timeout = sock.current_timeout();
  return timeout > 0 ? timeout : -1;
}

// Connects to the endpoint's pipe, waiting while it is busy; -1 (logged)
// when it cannot be had.
int open_endpoint_pipe(const char* pipe_name, const char* id, const char* requested_by,
                       int busy_waits) {
  uint32_t error = 0;
  // The first try does not wait at all. Its error separates a busy endpoint, which is worth
  // waiting for, from a pipe that cannot be opened, which fails at once.
  int fd = quarlo_platform::named_pipe_connect(pipe_name, &error, 0);
  if (fd >= 0) return fd;
  if (error != quarlo_platform::kErrorSemTimeout) {
    dprintf(D_ALWAYS,
            "ERROR: SharedPortClient: Failed to open named pipe id '%s' %s for sending socket: %d "
            "%s\n",
            id, requested_by, static_cast<int>(error), windows_error_text(error));
    return -1;
  }
  dprintf(D_FULLDEBUG, "SharedPortClient: pipe id '%s' %s is busy, waiting\n", id, requested_by);
  // With busy_waits at 0 the loop is skipped and a busy pipe goes straight to the failure below;
  // OpenHandOverPipe relies on this to avoid blocking.
  for (int wait = 0; wait < busy_waits; ++wait) {
    fd = quarlo_platform::named_pipe_connect(pipe_name, &error, kBusyPipeWaitMs);
    if (fd >= 0) {
      dprintf(D_FULLDEBUG, "SharedPortClient: wait for pipe id '%s' %s succeeded.\n", id,
              requested_by);
      return fd;
    }
    dprintf(D_FULLDEBUG, "SharedPortClient: pipe id '%s' %s wait returned %d\n", id, requested_by,
            static_cast<int>(error));
  }
  dprintf(D_ALWAYS,
          "ERROR: SharedPortClient: Wait for named pipe id '%s' %s for sending failed: %d %s\n", id,
          requested_by, static_cast<int>(error), windows_error_text(error));
  return -1;
}

}  // namespace

// The id becomes the last part of a pipe path, so slashes and backslashes must not get through.
// The cast is needed because isalnum is undefined for negative char values.
bool SharedPortClient::isValidSharedPortId(const char* id) {
  if (!id) return false;
  for (const char* c = id; *c; ++c) {
    if (!isalnum(static_cast<unsigned char>(*c)) && *c != '-' && *c != '.' && *c != '_') {
      return false;
    }
  }
  return true;
}

MyString SharedPortClient::myName() {
  MyString name;
  name.assignFormatted("%s", get_mySubSystem()->getName());
  if (daemonCore) {
    // Without a known command address the name is the subsystem's name alone, with no trailing
    // blank.
    if (const char* address = dc_own_command_address()) {
      name += " ";
      name += address;
    }
  }
  return name;
}

// The fields go out in the order the server reads them: command, id, requester's name, deadline
// and argument count, closed by the end of the message. Changing the order or leaving one out
// breaks the exchange. After a false return part of the message may already have been sent, so the
// request cannot simply be repeated on the same socket.
bool SharedPortClient::RequestConnection(const char* target_id, ReliSock* sock) {
  sock->encode();
  int command = kSharedPortConnectCommand;
  if (!sock->code(command)) {
    dprintf(D_ALWAYS, "SharedPortClient: failed to send connect to %s\n", sock->peer_text());
    return false;
  }
  // A null id is sent as the empty string, so the field is present in every request.
  std::string id = target_id ? target_id : "";
  if (!sock->code(id)) {
    dprintf(D_ALWAYS, "SharedPortClient: failed to send shared_port_id to %s\n", sock->peer_text());
    return false;
  }
  std::string name = myName().c_str();
  if (!sock->code(name)) {
    dprintf(D_ALWAYS, "SharedPortClient: failed to send my name to %s\n", sock->peer_text());
    return false;
  }
  int deadline = deadline_value(*sock);
  if (!sock->code(deadline)) {
    dprintf(D_ALWAYS, "SharedPortClient: failed to send deadline to %s\n", sock->peer_text());
    return false;
  }
  int more_args = 0;
  if (!sock->code(more_args)) {
    dprintf(D_ALWAYS, "SharedPortClient: failed to more args to %s\n", sock->peer_text());
    return false;
  }
  if (!sock->end_of_message()) {
    dprintf(D_ALWAYS, "SharedPortClient: failed to send target id %s to %s.\n", id.c_str(),
            sock->peer_text());
    return false;
  }
  // The connection goes on with another process: its handshake starts
  // afresh there.
  if (id != "self") sock->clear_header_digests();
  dprintf(D_FULLDEBUG, "SharedPortClient: sent connection request to %s for shared port id %s\n",
          sock->peer_text(), id.c_str());
  return true;
}

namespace {

// The text the log lines name the requester by.
MyString requester_text(Sock* sock, const char* requested_by) {
  // The text is put directly behind a word in the log lines, so the built one starts with a blank
  // and a requested_by from the caller should too. With neither argument it stays empty.
  MyString by;
  if (requested_by) {
    by = requested_by;
  } else if (sock) {
    by.assignFormatted(" as requested by %s", sock->peer_text());
  }
  return by;
}

// The endpoint's pipe, connected when the id is valid; -1 (logged) else.
int open_hand_over_pipe(const char* target_id, const char* by, int busy_waits) {
  // Comes before the path is built, so that nothing but a checked id is placed in it.
  if (!SharedPortClient::isValidSharedPortId(target_id)) {
    dprintf(D_ALWAYS,
            "ERROR: SharedPortClient: refusing to connect to shared port%s, because specified id "
            "is illegal! (%s)\n",
            by, target_id ? target_id : "(null)");
    return -1;
  }
  MyString pipe_name;
  // For the id "startd_812" this gives \\.\pipe\quarlo\startd_812, the same form that
  // OpenListenerPipe builds for the listening side.
  pipe_name.assignFormatted("%s%c%s", "\\\\.\\pipe\\quarlo", '\\', target_id);
  return open_endpoint_pipe(pipe_name.c_str(), target_id, by, busy_waits);
}

}  // namespace

// Blocks through all steps and closes the pipe whether or not the hand-over worked. The socket
// stays the caller's in both cases.
bool SharedPortClient::HandOverSocket(Sock* sock, const char* target_id, const char* requested_by) {
  const MyString by = requester_text(sock, requested_by);
  const int pipe = open_hand_over_pipe(target_id, by.c_str(), kBusyPipeWaits);
  if (pipe < 0) return false;
  const bool handed = FinishHandOver(pipe, sock, kEndpointPidLimitMs);
  quarlo_platform::named_pipe_close(pipe);
  return handed;
}

int SharedPortClient::OpenHandOverPipe(const char* target_id, const char* requested_by) {
  return open_hand_over_pipe(target_id, requester_text(nullptr, requested_by).c_str(), 0);
}

// The endpoint speaks first, so the pid must be read before anything is written. The limit applies
// to the read and the write separately, so a call can take up to twice limit_ms.
bool SharedPortClient::FinishHandOver(int pipe, Sock* sock, int64_t limit_ms) {
  uint32_t error = 0;
  uint32_t pid = 0;
  if (!quarlo_platform::named_pipe_read(pipe, &pid, sizeof pid, &error, limit_ms)) {
    dprintf(D_ALWAYS, "ERROR: SharedPortClient: Failed to read PID from pipe: %d.\n",
            static_cast<int>(error));
    return false;
  }
  dprintf(D_FULLDEBUG, "SharedPortClient: Read PID: %d\n", static_cast<int>(pid));

  unsigned char message[kSharedPortMessageSize] = {};
  const int descriptor = sock->get_file_desc();
  if (descriptor < 0) {
    dprintf(D_ALWAYS, "ERROR: SharedPortClient: Failed to duplicate socket.\n");
    return false;
  }
  const uint32_t command = kSharedPortPassSockCommand;
  // The command fills the first four bytes in the machine's own byte order and the rest of the
  // message stays zero. The connection itself travels as the attached descriptor, not in these
  // bytes.
  memcpy(message, &command, sizeof command);
  if (!quarlo_platform::named_pipe_write_with_descriptor(pipe, message, sizeof message, descriptor,
                                                         &error, limit_ms)) {
    dprintf(D_ALWAYS, "ERROR: SharedPortClient: Failed to send WSAPROTOCOL_INFO struct: %d\n",
            static_cast<int>(error));
    return false;
  }
  dprintf(D_FULLDEBUG, "SharedPortClient: Wrote %d bytes to named pipe.\n",
          static_cast<int>(sizeof message));
  return true;
}

}  // namespace quarlo
