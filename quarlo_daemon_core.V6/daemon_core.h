// DaemonCore: the process's daemon core, as far as it is built so far: the
// table of registered sockets and the event loop that waits on them, the
// daemon's own command address and its cookie.
//
// The loop polls every registered socket: for reading, or for writing while
// the socket's outgoing connect is under way. A socket whose connect is
// pending is first handed back to Sock::finish_connect; its handler runs once
// the connect has ended either way. A handler also runs, without data, when
// the socket's deadline (Stream::due_time) has passed. The loop never
// deletes a socket: a handler's result other than STREAM_KEPT only ends the
// registration.
//
// Installed as the process's daemon core (daemonCore) by whoever makes it;
// used from one thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "quarlo_utils/daemon_core/daemon_core_interface.h"

namespace quarlo {

class DaemonCore : public DaemonCoreInterface {
 public:
  DaemonCore();
  ~DaemonCore() override;
  DaemonCore(const DaemonCore&) = delete;
  DaemonCore& operator=(const DaemonCore&) = delete;

  // -1 names this process: its own command address, when one was set.
  const char* InfoCommandAddress(int pid) override;
  void setOwnCommandAddress(const std::string& address) { own_address_ = address; }

  int Register_Socket(Stream* stream, const char* stream_description, SocketHandler handler,
                      const char* handler_description, Service* service, int permission = 0,
                      int handler_kind = 1, void** previous_row = nullptr) override;
  int Cancel_Socket(Stream* stream, void* previous_row = nullptr) override;
  // Sockets registered and not cancelled.
  int registeredSocketCount() const;

  // The current cookie becomes the previous one; a copy of bytes becomes the
  // current one (none for null bytes).
  bool setCookie(int length, const unsigned char* bytes);
  // Whether text equals the current or the previous cookie.
  bool cookieMatches(const char* text) const;
  bool copyCookie(int& length, unsigned char*& bytes) override;

  // One turn of the loop: waits at most timeout_ms (less when a deadline or
  // a connect retry comes sooner) and runs the handlers of the sockets that
  // are ready. The number of handlers run.
  int runOnce(int timeout_ms);
  // Turns until pred() holds or timeout_ms has passed; whether pred() held.
  template <class Pred>
  bool runUntil(Pred pred, int timeout_ms);

 private:
  struct SocketRow {
    Stream* stream = nullptr;
    std::string description;
    SocketHandler handler = nullptr;
    std::string handler_description;
    Service* service = nullptr;
    bool removed = false;
    bool in_handler = false;
  };
  SocketRow* rowOf(Stream* stream);
  // Whether the row's socket may have its handler run now; finishes a
  // connect that became ready.
  bool rowIsReady(SocketRow& row, bool readable, bool writable);
  void dropRemovedRows();

  std::string own_address_;
  std::vector<std::unique_ptr<SocketRow>> rows_;
  std::string cookie_;
  std::string previous_cookie_;
  bool has_cookie_ = false;
  bool has_previous_cookie_ = false;
};

int64_t daemon_core_monotonic_ms();

template <class Pred>
bool DaemonCore::runUntil(Pred pred, int timeout_ms) {
  const int64_t end = daemon_core_monotonic_ms() + timeout_ms;
  while (!pred()) {
    const int64_t left = end - daemon_core_monotonic_ms();
    if (left <= 0) return pred();
    runOnce(static_cast<int>(left < 100 ? left : 100));
  }
  return true;
}

}  // namespace quarlo
