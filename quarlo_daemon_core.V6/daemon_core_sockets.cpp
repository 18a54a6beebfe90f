// The daemon core's socket table and the loop that waits on it.
#include <cstdlib>
#include <cstring>

#include "quarlo_daemon_core.V6/daemon_core.h"
#include "quarlo_io/sockets/sock.h"
#include "quarlo_platform/clock.h"
#include "quarlo_utils/events/selector.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

// Rounds down to whole milliseconds: 1,999,999 ns gives 1. Socket deadlines are compared with the
// wall clock instead, so the two times must not be mixed.
int64_t daemon_core_monotonic_ms() { return quarlo_platform::monotonic_nanoseconds() / 1000000; }

DaemonCore::DaemonCore() = default;

// Clears the process-wide pointer only while it still names this object, so a core installed later
// stays in place.
DaemonCore::~DaemonCore() {
  if (daemonCore == this) daemonCore = nullptr;
}

const char* DaemonCore::InfoCommandAddress(int pid) {
  return pid == -1 && !own_address_.empty() ? own_address_.c_str() : nullptr;
}

// Passes over cancelled rows, so a handler can cancel its socket and register it anew before the
// old row is dropped.
DaemonCore::SocketRow* DaemonCore::rowOf(Stream* stream) {
  for (auto& row : rows_) {
    if (!row->removed && row->stream == stream) return row.get();
  }
  return nullptr;
}

// Gives the row's position at this moment, 0 for the first; dropping earlier rows shifts it, so it
// is no lasting handle. A null stream gives -1, and a registered one gives -2 unless previous_row
// is passed.
int DaemonCore::Register_Socket(Stream* stream, const char* stream_description,
                                SocketHandler handler, const char* handler_description,
                                Service* service, int, int, void** previous_row) {
  if (!stream) return -1;
  if (rowOf(stream) && !previous_row) return -2;
  auto row = std::make_unique<SocketRow>();
  row->stream = stream;
  row->description = stream_description ? stream_description : "";
  row->handler = handler;
  row->handler_description = handler_description ? handler_description : "";
  row->service = service;
  rows_.push_back(std::move(row));
  dprintf(D_DAEMONCORE, "Registered socket <%s> with handler <%s>\n",
          rows_.back()->description.c_str(), rows_.back()->handler_description.c_str());
  return static_cast<int>(rows_.size()) - 1;
}

int DaemonCore::Cancel_Socket(Stream* stream, void*) {
  SocketRow* row = rowOf(stream);
  if (!row) return -1;
  row->removed = true;
  // A row whose handler is running is only marked here; a later dropRemovedRows erases it once
  // in_handler is cleared.
  if (!row->in_handler) dropRemovedRows();
  return 0;
}

int DaemonCore::registeredSocketCount() const {
  int count = 0;
  for (const auto& row : rows_) count += row->removed ? 0 : 1;
  return count;
}

void DaemonCore::dropRemovedRows() {
  for (auto it = rows_.begin(); it != rows_.end();) {
    if ((*it)->removed && !(*it)->in_handler) {
      it = rows_.erase(it);
    } else {
      ++it;
    }
  }
}

bool DaemonCore::rowIsReady(SocketRow& row, bool readable, bool writable) {
  Sock* sock = dynamic_cast<Sock*>(row.stream);
  const int64_t now = quarlo_platform::wall_clock_seconds();
  const time_t due = row.stream->due_time();
  const bool due_passed = due != 0 && now >= due;
  if (sock && sock->is_connect_pending()) {
    // A passed deadline also leads to finish_connect, so an attempt whose descriptor never becomes
    // writable can still end. If the connect is pending even after that, the handler waits for a
    // later turn.
    if (!writable && !due_passed) return false;
    sock->finish_connect();
    return !sock->is_connect_pending();
  }
  return readable || due_passed;
}

int DaemonCore::runOnce(int timeout_ms) {
  Selector selector;
  int64_t wait_ms = timeout_ms < 0 ? 0 : timeout_ms;
  const int64_t now = quarlo_platform::wall_clock_seconds();
  for (const auto& row : rows_) {
    if (row->removed) continue;
    Sock* sock = dynamic_cast<Sock*>(row->stream);
    if (!sock) continue;
    const int fd = sock->get_file_desc();
    // Only this state is polled for writing. A socket that is pending in another state is not
    // polled at all, and its due time is what brings it to finish_connect.
    if (sock->state() == Sock::sock_connect_pending) {
      if (fd >= 0) selector.add_fd(fd, Selector::IO_WRITE);
    } else if (!sock->is_connect_pending() && fd >= 0) {
      selector.add_fd(fd, Selector::IO_READ);
    }
    const time_t due = row->stream->due_time();
    if (due != 0) {
      // Deadlines can only shorten the wait: with timeout_ms 5000, one 2 seconds ahead gives 2000,
      // and one already past gives 0.
      const int64_t due_ms = (static_cast<int64_t>(due) - now) * 1000;
      if (due_ms < wait_ms) wait_ms = due_ms < 0 ? 0 : due_ms;
    }
  }
  // Takes seconds and microseconds: 1500 ms becomes 1 and 500000.
  selector.arm_timeout(wait_ms / 1000, (wait_ms % 1000) * 1000);
  selector.run();
  // When the wait ended in neither way, the descriptor results are not consulted, but passed
  // deadlines are still served below.
  const bool answered = selector.fds_are_ready() || selector.did_time_out();

  int handled = 0;
  const size_t count = rows_.size();
  // The count taken beforehand keeps handlers that go on registering sockets from prolonging this
  // turn; the current size is checked too, because a handler can shrink the table.
  for (size_t i = 0; i < count && i < rows_.size(); ++i) {
    SocketRow& row = *rows_[i];
    if (row.removed) continue;
    Sock* sock = dynamic_cast<Sock*>(row.stream);
    const int fd = sock ? sock->get_file_desc() : -1;
    const bool readable = answered && fd >= 0 && selector.fd_ready(fd, Selector::IO_READ);
    const bool writable = answered && fd >= 0 && selector.fd_ready(fd, Selector::IO_WRITE);
    if (!rowIsReady(row, readable, writable)) continue;
    row.in_handler = true;
    Service* service = row.service;
    SocketHandler handler = row.handler;
    Stream* stream = row.stream;
    const int result = handler ? (service->*handler)(stream) : 0;
    // The handler may have registered more sockets: the table may have moved.
    SocketRow& after = *rows_[i];
    after.in_handler = false;
    if (result != STREAM_KEPT) after.removed = true;
    ++handled;
  }
  dropRemovedRows();
  return handled;
}

// ---- the cookie ------------------------------------------------------------------

bool DaemonCore::setCookie(int length, const unsigned char* bytes) {
  // Setting A, then B, leaves both matching; setting C then drops A. When there is no current
  // cookie, the previous one stays as it was.
  if (has_cookie_) {
    previous_cookie_ = cookie_;
    has_previous_cookie_ = true;
  }
  has_cookie_ = bytes != nullptr && length > 0;
  cookie_.assign(has_cookie_ ? reinterpret_cast<const char*>(bytes) : "",
                 has_cookie_ ? static_cast<size_t>(length) : 0);
  return true;
}

bool DaemonCore::cookieMatches(const char* text) const {
  if (!text) return false;
  // The flags keep an empty text from matching a cookie that was never set.
  return (has_cookie_ && cookie_ == text) || (has_previous_cookie_ && previous_cookie_ == text);
}

// The caller must pass a null pointer and later free() the block. A 5-byte cookie takes 6 bytes
// with its terminator, but length is set to 5.
bool DaemonCore::copyCookie(int& length, unsigned char*& bytes) {
  if (bytes || !has_cookie_) return false;
  bytes = static_cast<unsigned char*>(std::malloc(cookie_.size() + 1));
  if (!bytes) return false;
  std::memcpy(bytes, cookie_.data(), cookie_.size());
  bytes[cookie_.size()] = 0;
  length = static_cast<int>(cookie_.size());
  return true;
}

}  // namespace quarlo
