// A command socket whose accept finds the host out of room. The listening
// socket stays readable while the connection waits in its queue, so trying
// again at once would spin the loop and the log; instead the socket is left
// out of the loop's wait for a moment while every other socket, timer and
// pipe is served, and the episode is logged once, when it starts.
#include <cerrno>
#include <cstring>

#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_io/sockets/sock.h"
#include "quarlo_platform/clock/clock.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/logging/repeated_line.h"

namespace quarlo {

namespace {

// How long the socket is left out; and the quiet time that ends an episode.
constexpr int64_t kAcceptPauseMs = 500;
constexpr int64_t kAcceptEpisodeGapMs = 10000;

// Failures that say the host has no room for one more connection now, and
// will have when something else lets go of a descriptor or of memory.
bool out_of_room(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

const char* listener_text(Stream* stream) {
  Sock* sock = dynamic_cast<Sock*>(stream);
  const char* text = sock ? sock->local_sinful_text() : nullptr;
  return text ? text : "(unknown)";
}

}  // namespace

void DaemonCore::acceptFailed(int row, int error) {
  SocketEntry& entry = sockets_.row(row);
  if (!out_of_room(error)) {
    // A peer that resets its connection before it is taken can make this
    // come at will.
    static RepeatedLine accept_failed{1000, kPeerLineBurst};
    dprintf_repeated(accept_failed, D_ALWAYS, "DaemonCore: accept() failed!\n");
    return;
  }
  // Connections that come and go while the host stays short of room are
  // one episode: it ends when kAcceptEpisodeGapMs pass without a failure.
  const int64_t now_ms = daemon_core_monotonic_ms();
  if (entry.accept_failed_ms == 0 || now_ms - entry.accept_failed_ms > kAcceptEpisodeGapMs) {
    dprintf(D_ALWAYS, "DaemonCore: accept() failed!\n");
    dprintf(D_ALWAYS,
            "DaemonCore: no room for a connection on %s (%s); accepting there pauses for %d ms "
            "at a time, and further failures for want of room are not logged until %d s pass "
            "without one.\n",
            listener_text(entry.iosock), strerror(error), static_cast<int>(kAcceptPauseMs),
            static_cast<int>(kAcceptEpisodeGapMs / 1000));
  }
  entry.accept_failed_ms = now_ms;
  entry.accept_resumes_ms = now_ms + kAcceptPauseMs;
}

bool DaemonCore::acceptPaused(SocketEntry& entry, int64_t now_ms, int64_t& resume_ms) {
  if (entry.accept_resumes_ms == 0) return false;
  if (entry.accept_resumes_ms <= now_ms) {
    entry.accept_resumes_ms = 0;
    return false;
  }
  if (resume_ms == 0 || entry.accept_resumes_ms < resume_ms) resume_ms = entry.accept_resumes_ms;
  return true;
}

}  // namespace quarlo
