// The socket table: registered streams and their handlers.
#include <cstdlib>
#include <cstring>

#include "quarlo_daemon_core.V6/registration/socket_table.h"

#include "quarlo_daemon_core.V6/registration/handler_data.h"
#include "quarlo_daemon_core.V6/registration/handler_table_host.h"
#include "quarlo_daemon_core.V6/registration/table_dumps.h"
#include "quarlo_daemon_core.V6/statistics/daemon_core_stats.h"
#include "quarlo_io/sockets/sock.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/process/thread_pool_tid.h"
#include "quarlo_utils/strings/MyString.h"

namespace quarlo {

namespace {

// Keeps registered streams and their handlers in sock_table_, where a null iosock marks a free row
// and nSock bounds the rows in use. registerSocket claims a row, looks for a duplicate and checks
// the descriptor limit before it writes anything new. cancel frees the row at once or, while
// another thread is in its handler, marks it remove_asap for claimFreeRow to finish later. A
// stream can also be registered over its old registration, which is lent to the caller through
// previous_row and put back by cancel.
int descriptor_of(Stream* stream) {
  Sock* sock = dynamic_cast<Sock*>(stream);
  return sock ? sock->get_file_desc() : -1;
}

// The calling worker's id, 0 outside the worker pool.
int worker_tid() {
  const int tid = thread_pool_current_tid();
  return tid > 0 ? tid : 0;
}

}  // namespace

SocketTable::SocketTable(HandlerTableHost& core, DaemonCoreStats& stats, const int& pending_sockets)
    : core_(core), stats_(stats), pending_sockets_(pending_sockets) {}

void SocketTable::setCapacity(int socket_size) {
  max_socket_ = socket_size ? socket_size : 8;
  // Up to this many rows the vector grows without moving them. The number is not a hard limit:
  // claimFreeRow goes on adding rows beyond it.
  sock_table_.reserve(max_socket_);
}

void SocketTable::release() {
  // Only the descriptions are freed; the streams are not owned by the table and are left alone.
  for (SocketEntry& entry : sock_table_) {
    forget_handler_data_slot(&entry.data_ptr);
    freeDescriptions(entry);
  }
}

void SocketTable::freeDescriptions(SocketEntry& row) {
  std::free(row.descrip);
  row.descrip = nullptr;
  std::free(row.handler_descrip);
  row.handler_descrip = nullptr;
}

// For a lent registration that will not go back through cancel. The pointer must be one that
// registerSocket stored in previous_row, and it is dead afterwards.
void SocketTable::freePreviousRow(void* previous_row) {
  auto* row = static_cast<SocketEntry*>(previous_row);
  if (!row) return;
  freeDescriptions(*row);
  delete row;
}

int SocketTable::registerSocket(Stream* stream, const char* stream_description,
                                SocketHandlerPlain handler,
                                DaemonCoreInterface::SocketHandler handlercpp,
                                const char* handler_description, Service* service, int permission,
                                int handler_type, bool is_cpp, void** previous_row) {
  // Cleared first, so that after any return a non-null value means the caller holds a lent row.
  if (previous_row) *previous_row = nullptr;
  if (!stream) {
    dprintf(D_DAEMONCORE, "Can't register NULL socket \n");
    return -1;
  }
  // The claim does not mark the row as taken; only fillRow does, by setting iosock. If a duplicate
  // turns up or the limit is exceeded, the claimed row can simply be dropped.
  int i = claimFreeRow();
  stats_.New("Socket", handler_description ? handler_description : "<NULL>",
             DC_HANDLER_PROBE_FLAGS);
  const int duplicate = duplicateRowOf(stream);
  if (duplicate >= 0) {
    if (!previous_row) {
      dprintf(D_ALWAYS, "DaemonCore: Attempt to register socket twice\n");
      return -2;
    }
    lendRow(duplicate, previous_row);
    i = duplicate;
  }
  if (pastDescriptorLimit(stream, stream_description, handler_description)) {
    // The old registration goes back into its row, so a refused registration leaves the earlier
    // one working.
    if (previous_row && *previous_row) restoreLentRow(i, previous_row);
    return -3;
  }

  // Taken only now, because claimFreeRow may have resized the vector.
  SocketEntry& entry = sock_table_[i];
  fillRow(entry, stream);
  entry.fill(handler, handlercpp, is_cpp, service, stream_description, handler_description);
  entry.perm = permission;
  entry.handler_type = handler_type;
  // The waiting state is recognised by the exact handler description, so changing that text at the
  // caller means changing it here too.
  entry.waiting_for_data =
      std::strcmp(entry.handler_descrip, "DaemonCommandProtocol::WaitForSocketData") == 0;

  // Only a row just past the end raises the count: with rows 0 to 2 used, row 3 is claimed and
  // nSock becomes 4. A reused or lent row lies below nSock already.
  if (i == nSock) ++nSock;
  // A stream registered without any handler is taken as a command socket, unless the core has a
  // shared port endpoint.
  entry.is_command_sock = !handler && !handlercpp && !core_.hasSharedPortEndpoint();
  recount();
  lastRegisteredData = &entry.data_ptr;
  log(D_DAEMONCORE | D_VERBOSE);
  core_.Wake_up_select();
  return i;
}

int SocketTable::claimFreeRow() {
  if (static_cast<int>(sock_table_.size()) <= nSock) sock_table_.resize(nSock + 1);
  int i = -1;
  // Includes the row at nSock, the spare one that the resize above made sure exists.
  for (int row = 0; row <= nSock && i < 0; ++row) {
    SocketEntry& entry = sock_table_[row];
    if (!entry.iosock) {
      i = row;
    } else if (entry.remove_asap && entry.servicing_tid == 0) {
      // A deferred cancel whose handler has returned: finish it now.
      forget_handler_data_slot(&entry.data_ptr);
      freeDescriptions(entry);
      entry = SocketEntry();
      i = row;
    }
  }
  if (i < 0 || sock_table_[i].iosock) {
    dprintf(D_ALWAYS, "Socket table fubar.  nSock = %d\n", nSock);
    log(D_ALWAYS);
    EXCEPT("DaemonCore: Socket table messed up");
  }
  return i;
}

int SocketTable::duplicateRowOf(Stream* stream) const {
  const int fd = descriptor_of(stream);
  for (int row = 0; row < nSock; ++row) {
    Stream* other = sock_table_[row].iosock;
    // Two streams on one descriptor count as the same socket. Streams without a descriptor all
    // give -1, so the fd >= 0 test keeps them from matching each other. A row whose cancel is
    // deferred still holds its stream and is found as well.
    if (other && (other == stream || (fd >= 0 && descriptor_of(other) == fd))) return row;
  }
  return -1;
}

void SocketTable::lendRow(int index, void** previous_row) {
  // The caller keeps the old registration, descriptions and all, and
  // hands it back to Cancel_Socket to restore it.
  SocketEntry& existing = sock_table_[index];
  *previous_row = new SocketEntry(existing);
  // The strings now belong to the lent copy. Left here, they would be freed with the row when
  // cancel clears it, before the copy is put back.
  existing.descrip = nullptr;
  existing.handler_descrip = nullptr;
}

void SocketTable::restoreLentRow(int index, void** previous_row) {
  SocketEntry* lent = static_cast<SocketEntry*>(*previous_row);
  // Nothing needs freeing first, since lendRow nulled this row's descriptions and it has not been
  // filled since.
  sock_table_[index] = *lent;
  delete lent;
  *previous_row = nullptr;
}

bool SocketTable::pastDescriptorLimit(Stream* stream, const char* stream_description,
                                      const char* handler_description) {
  Sock* sock = dynamic_cast<Sock*>(stream);
  if (stream->type() != Stream::reli_sock || !sock) return false;
  // The limit is checked only for sockets whose connection is still pending; the others are let
  // through.
  if (!sock->is_connect_pending() && sock->state() != Sock::sock_reverse_connect_pending) {
    return false;
  }
  MyString reason;
  if (!safetyLimitExceeded(descriptor_of(stream), &reason, 1)) return false;
  dprintf(D_ALWAYS, "Aborting registration of socket %s %s: %s\n",
          stream_description ? stream_description : "",
          handler_description ? handler_description : stream->default_peer_text(), reason.c_str());
  return true;
}

void SocketTable::fillRow(SocketEntry& entry, Stream* stream) {
  Sock* sock = dynamic_cast<Sock*>(stream);
  entry.servicing_tid = 0;
  entry.remove_asap = false;
  entry.call_handler = false;
  // A row freed by Cancel_Socket keeps its last stream's waiting state.
  entry.whole_messages = false;
  entry.message_due_set = false;
  entry.iosock = stream;
  if (stream->type() == Stream::safe_sock) {
    entry.is_connect_pending = false;
    entry.is_reverse_connect_pending = false;
  } else if (stream->type() == Stream::reli_sock) {
    entry.is_connect_pending = sock && sock->is_connect_pending();
    entry.is_reverse_connect_pending = sock && sock->state() == Sock::sock_reverse_connect_pending;
  } else {
    EXCEPT("Adding TIREL socket of unknown type");
  }
}

void SocketTable::recount() {
  // Counted afresh because registering over a lent row adds no stream: three sockets stay three.
  n_registered_socks_ = 0;
  for (int row = 0; row < nSock; ++row) {
    const SocketEntry& entry = sock_table_[row];
    if (entry.iosock && !(entry.remove_asap && entry.servicing_tid == 0)) ++n_registered_socks_;
  }
}

int SocketTable::cancel(Stream* stream, void* previous_row) {
  if (!stream) return -1;
  // Matches the stream itself, not its descriptor, so the caller must pass the very stream it
  // registered.
  const int i = indexOf(stream);
  if (i < 0) {
    dprintf(D_ALWAYS, "Cancel_Socket: called on non-registered socket!\n");
    dprintf(D_ALWAYS, "Offending socket number %d to %s\n", descriptor_of(stream),
            stream->default_peer_text());
    log(D_DAEMONCORE);
    return -1;
  }
  SocketEntry& entry = sock_table_[i];
  forget_handler_data_slot(&entry.data_ptr);
  // If worker 4 is in the handler, worker 4 itself may cancel at once, but worker 7 or a thread
  // outside the pool only marks the row. Restoring a lent registration never waits, because the
  // row is filled again right away.
  if (entry.servicing_tid == 0 || entry.servicing_tid == worker_tid() || previous_row) {
    dprintf(D_DAEMONCORE, "Cancel_Socket: cancelled socket %d <%s> %p\n", i,
            entry.descrip ? entry.descrip : "", static_cast<void*>(stream));
    entry.iosock = nullptr;
    freeDescriptions(entry);
    if (previous_row) {
      auto* lent = static_cast<SocketEntry*>(previous_row);
      // The copy dates from when the row was lent, so the thread serving the row now is carried
      // over; otherwise the row would look idle during its handler.
      lent->servicing_tid = entry.servicing_tid;
      entry = *lent;
      delete lent;
    } else if (i == nSock - 1) {
      --nSock;
    }
  } else {
    dprintf(D_DAEMONCORE, "Cancel_Socket: deferred cancel socket %d <%s> %p\n", i,
            entry.descrip ? entry.descrip : "", static_cast<void*>(stream));
    // iosock stays set, which keeps the row from being reused until servicing_tid is back to 0.
    entry.remove_asap = true;
  }
  // With a lent registration put back, the row is still in use and the count does not change.
  if (!previous_row) --n_registered_socks_;
  log(D_DAEMONCORE | D_VERBOSE);
  core_.Wake_up_select();
  return 1;
}

int SocketTable::indexOf(Stream* stream) const {
  for (int i = 0; i < nSock; ++i) {
    if (sock_table_[i].iosock == stream) return i;
  }
  return -1;
}

void SocketTable::log(uint32_t flags, const char* indent) const {
  log_handler_table(
      flags, indent, "Sockets Registered", "~~~~~~~~~~~~~~~~~~~", nSock, [this](int i) {
        const SocketEntry& row = sock_table_[i];
        // Freed rows can lie below nSock, and they give an empty text.
        if (!row.iosock) return std::string();
        Sock* sock = dynamic_cast<Sock*>(row.iosock);
        return table_row_text("%d: %d %s %s", i, sock ? sock->get_file_desc() : -1,
                              text_or_null(row.descrip), text_or_null(row.handler_descrip));
      });
}

}  // namespace quarlo
