#include "quarlo_daemon_client/handle/timed_out_waits.h"

#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_utils/errors/error_stack.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

namespace {
// The codes a wait that passed its deadline, and a read whose peer ended
// the connection, have on the error stack.
constexpr int kWaitTimedOut = 6008;
constexpr int kPeerEnded = 6009;
}  // namespace

std::string note_timed_out_wait(ErrorStack* errstack, Sock& sock, const char* awaited) {
  if (sock.type() != Stream::reli_sock) return "";
  const auto& tcp = static_cast<const ReliSock&>(sock);
  if (!tcp.last_read_timed_out()) return "";
  std::string text = "waiting for ";
  text += sock.peer_text();
  text += " to send ";
  text += awaited;
  text += " timed out after " + std::to_string(tcp.last_read_waited_seconds()) + " s";
  // The bound that ended it, where it was the whole call's rather than the
  // wait's own.
  if (tcp.last_read_ended_call()) text += ", the deadline of the whole call";
  if (errstack) errstack->pushEntry("TIREL", kWaitTimedOut, text.c_str());
  dprintf(D_ALWAYS, "%s\n", text.c_str());
  return text;
}

std::string note_failed_read(ErrorStack* errstack, Sock& sock, const char* awaited) {
  std::string text = note_timed_out_wait(errstack, sock, awaited);
  if (!text.empty() || sock.type() != Stream::reli_sock) return text;
  const std::string ended = static_cast<const ReliSock&>(sock).peer_end_text(awaited);
  if (ended.empty()) return "";
  text = std::string("the ") + sock.peer_text() + " " + ended;
  if (errstack) errstack->pushEntry("TIREL", kPeerEnded, text.c_str());
  dprintf(D_ALWAYS, "%s\n", text.c_str());
  return text;
}

}  // namespace quarlo
