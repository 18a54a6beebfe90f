// SocketTable: the streams the loop waits on, with their handlers.
//
// A row is a registered stream (a command socket, a connection an exchange
// waits on, a socket a handler watches). A stream is registered once; a
// caller that passes previous_row may register it again and is lent the
// old row, which Cancel_Socket puts back. A row whose handler runs on a
// worker of the pool is not freed under it: its cancel is deferred
// (remove_asap) until the handler returns or the row is needed again.
// Only the thread holding daemonCoreLock touches the table.
#pragma once

#include <cstdint>
#include <vector>

#include "quarlo_daemon_core.V6/registration/handler_slot.h"

namespace quarlo {

class DaemonCoreStats;
class HandlerTableHost;
class MyString;

struct SocketEntry : HandlerSlot<SocketHandlerPlain, DaemonCoreInterface::SocketHandler> {
  Stream* iosock = nullptr;
  int perm = 0;
  bool is_connect_pending = false;
  bool is_reverse_connect_pending = false;
  bool call_handler = false;
  bool waiting_for_data = false;
  bool remove_asap = false;
  int handler_type = HANDLE_READ;
  int servicing_tid = 0;
  bool is_command_sock = false;
  // waitForWholeMessages: the handler waits for whole messages, and the
  // deadline of a message under way was set by the loop.
  bool whole_messages = false;
  bool message_due_set = false;
  // A listening socket whose accept found no descriptor: the loop leaves
  // it out until this monotonic time (ms; 0 when it is not paused); and
  // its last such failure, 0 for none (loop/accept_pause.cpp).
  int64_t accept_resumes_ms = 0;
  int64_t accept_failed_ms = 0;
};

class SocketTable {
 public:
  // pending_sockets is the daemon core's pendingSocketCount: outgoing
  // commands still in their security handshake, which the security layer
  // raises and lowers and which become rows once through.
  SocketTable(HandlerTableHost& core, DaemonCoreStats& stats, const int& pending_sockets);
  SocketTable(const SocketTable&) = delete;
  SocketTable& operator=(const SocketTable&) = delete;

  // Room for this many rows before the table grows; 0 takes the default, 8.
  void setCapacity(int socket_size);
  // The row, or -1 for no stream, -2 for a stream registered already (and
  // no previous_row), -3 for a connection past the descriptor limit.
  int registerSocket(Stream* stream, const char* stream_description, SocketHandlerPlain handler,
                     DaemonCoreInterface::SocketHandler handlercpp, const char* handler_description,
                     Service* service, int permission, int handler_type, bool is_cpp,
                     void** previous_row);
  // 1 when cancelled (or deferred), -1 for a stream that is not registered.
  int cancel(Stream* stream, void* previous_row);
  int indexOf(Stream* stream) const;
  // Counts again the rows that hold a stream and wait for no removal.
  void recount();
  static void freeDescriptions(SocketEntry& row);
  static void freePreviousRow(void* previous_row);
  // Rows in use, the last one included; and those registered.
  int count() const { return nSock; }
  int registeredCount() const { return n_registered_socks_; }
  // The rows registered and the connections under way to be registered.
  int inUse() const { return n_registered_socks_ + pending_sockets_; }
  // The descriptor safety limit on inUse(), worked out once after each
  // configure() (socket_safety_limit.cpp); and whether extra more sockets,
  // the next on fd, would pass it (why, in message).
  int safetyLimit();
  bool safetyLimitExceeded(int fd, MyString* message, int extra);
  // Reconfiguration: the process's descriptor limit is read again and the
  // safety limit worked out again on its next use.
  void configure();
  SocketEntry& row(int index) { return sock_table_[index]; }
  const SocketEntry& row(int index) const { return sock_table_[index]; }
  // A freed row at the end leaves the table.
  void dropIfLast(int index) {
    if (index == nSock - 1) --nSock;
  }
  void log(uint32_t flags, const char* indent = nullptr) const;
  // Frees every row's descriptions (the core's destruction).
  void release();

 private:
  // The steps of registerSocket.
  int claimFreeRow();
  int duplicateRowOf(Stream* stream) const;
  void lendRow(int index, void** previous_row);
  void restoreLentRow(int index, void** previous_row);
  bool pastDescriptorLimit(Stream* stream, const char* stream_description,
                           const char* handler_description);
  void fillRow(SocketEntry& entry, Stream* stream);

  HandlerTableHost& core_;
  DaemonCoreStats& stats_;
  const int& pending_sockets_;
  std::vector<SocketEntry> sock_table_;
  int nSock = 0;
  int n_registered_socks_ = 0;
  int max_socket_ = 0;
  // 0 until worked out.
  int safety_limit_ = 0;
  int64_t descriptor_limit_ = 0;
};

}  // namespace quarlo
