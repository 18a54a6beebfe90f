// Waking the loop from other threads and from host signal handlers, and the
// work they hand it.
#include <cerrno>
#include <new>

#include "quarlo_daemon_core.V6/loop/daemon_core.h"
#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_platform/sockets/socket_calls.h"
#include "quarlo_platform/threads/host_signals.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/process/thread_pool_tid.h"
#include "quarlo_utils/strings/MyString.h"

namespace quarlo {

// One unit of work any thread may hand the main thread.
struct alignas(16) PumpWorkItem : quarlo_platform::LockFreeLink {
  PumpWorkCallback callback = nullptr;
  void* service = nullptr;
  void* data = nullptr;
};

namespace {

// The host signals a daemon catches, and one flag each that the handler
// sets and the loop takes.
constexpr int kBridgedSignals[] = {DC_SIGHUP, DC_SIGQUIT, DC_SIGTERM};
std::atomic<int> host_signal_flags[3];
// What the handler needs of the daemon core, readable without a lock.
std::atomic<std::atomic<int>*> bridged_wake_flag{nullptr};
std::atomic<int> bridged_wake_fd{-1};

constexpr char kWakeByte = '!';

// Pump-work items go round instead of back to the allocator: the loop hands
// each chain it ran to spare_items in one push, and a thread that queues
// work takes the whole spare list into its own cache when that runs dry.
// Memory stays at the most items ever waiting at once.
quarlo_platform::LockFreeList spare_items;

void delete_items(quarlo_platform::LockFreeLink* chain) {
  while (chain) {
    auto* item = static_cast<PumpWorkItem*>(chain);
    chain = chain->next;
    delete item;
  }
}

struct ItemCache {
  quarlo_platform::LockFreeLink* chain = nullptr;
  ~ItemCache() { delete_items(chain); }
};
thread_local ItemCache item_cache;

// Turns the wake-up flag on and sends a byte when this call turned it on:
// only that thread sends; the loop turns the flag off before and after
// draining. Kept inline here so that queuing pump work, which has already
// asked which thread it runs on, pays no call and no second question.
inline bool wake_loop(std::atomic<int>& flag, ReliSock* writer) {
  if (flag.exchange(1) == 1) return true;
  const int fd = writer ? writer->get_file_desc() : -1;
  return fd >= 0 && quarlo_platform::socket_send(fd, &kWakeByte, 1, 0) > 0;
}

PumpWorkItem* new_item() {
  if (!item_cache.chain) item_cache.chain = spare_items.take_all();
  if (quarlo_platform::LockFreeLink* reused = item_cache.chain) {
    item_cache.chain = reused->next;
    return static_cast<PumpWorkItem*>(reused);
  }
  return new (std::nothrow) PumpWorkItem;
}

}  // namespace

void DaemonCore::freePumpWork() {
  delete_items(pumpWorkList.take_all());
  delete_items(spare_items.take_all());
}

bool DaemonCore::connectAsyncPipe() {
  async_pipe[0] = std::make_unique<ReliSock>();
  async_pipe[1] = std::make_unique<ReliSock>();
  return async_pipe[0]->connect_socketpair(*async_pipe[1]);
}

bool DaemonCore::Do_Wake_up_select() {
  if (onMainThread()) {
    dprintf(D_ALWAYS,
            "DaemonCore::Do_Wake_up_select called from main thread. this should never happen.");
    return false;
  }
  return wake_loop(async_pipe_signal, async_pipe[1].get());
}

bool DaemonCore::Wake_up_select() {
  if (thread_pool_current_tid() > 1) return Do_Wake_up_select();
  if (!onMainThread()) {
    dprintf(D_ALWAYS,
            "DaemonCore::Wake_up_select called from an unknown thread. windows tid = %d\n",
            quarlo_platform::calling_thread_id());
  }
  return false;
}

bool DaemonCore::AsyncInfo_Wake_up_select(Stream** read_stream, int* read_fd, Stream** write_stream,
                                          int* write_fd) {
  *read_stream = *write_stream = nullptr;
  *read_fd = *write_fd = -1;
  if (onMainThread()) {
    dprintf(D_ALWAYS,
            "DaemonCore::AsyncInfo_Wake_up_select called from main thread. this is unexpected.");
    return false;
  }
  if (async_pipe[0]) {
    *read_stream = async_pipe[0].get();
    *read_fd = async_pipe[0]->get_file_desc();
  }
  if (async_pipe[1]) {
    *write_stream = async_pipe[1].get();
    *write_fd = async_pipe[1]->get_file_desc();
  }
  return async_pipe_signal.load() != 0;
}

int DaemonCore::probeWakeSocket(Stream** read_stream, int* read_fd, Stream** write_stream,
                                int* write_fd, MyString& report) {
  const bool signalled = AsyncInfo_Wake_up_select(read_stream, read_fd, write_stream, write_fd);
  report.assignFormatted("%s", "");
  quarlo_platform::ReadinessItem items[2];
  items[0].descriptor = *read_fd;
  items[0].want_read = true;
  items[0].want_except = true;
  items[1].descriptor = *write_fd;
  items[1].want_write = true;
  const int found = quarlo_platform::wait_for_readiness(items, 2, 0, 0);
  if (found > 0 && items[0].readable) return signalled ? 3 : 1;
  if (found > 0) {
    // The poll events as bits: input 0x1, urgent 0x2, output 0x4.
    auto events = [](const quarlo_platform::ReadinessItem& item) {
      return (item.readable ? 0x1 : 0) | (item.exceptional ? 0x2 : 0) | (item.writable ? 0x4 : 0);
    };
    report.assignFormatted("%d=0x%04x %d=0x%04x", *read_fd, events(items[0]), *write_fd,
                           events(items[1]));
  }
  return signalled ? 2 : 0;
}

void DaemonCore::drainAsyncPipe(int fd) {
  char buffer[16];
  while (true) {
    const int available = quarlo_platform::socket_bytes_readable(fd);
    if (available == 0) break;
    if (available < 0) {
      dprintf(D_ALWAYS, "DaemonCore: async_pipe[0].bytes_available_to_read returned WSA Error %d\n",
              errno);
      break;
    }
    const size_t want = available < 16 ? static_cast<size_t>(available) : sizeof buffer;
    if (quarlo_platform::socket_recv(fd, buffer, want, 0) < 0) {
      dprintf(D_ALWAYS, "DaemonCore: recv on async_pipe[0] returned WSA Error %d\n", errno);
      break;
    }
  }
}

int DaemonCore::queuePumpWork(PumpWorkCallback callback, void* service, void* data) {
  PumpWorkItem* item = new_item();
  if (!item) return -1;
  item->callback = callback;
  item->service = service;
  item->data = data;
  pumpWorkList.push(item);
  if (!onMainThread()) wake_loop(async_pipe_signal, async_pipe[1].get());
  return 1;
}

int DaemonCore::runPumpWork() {
  int count = 0;
  quarlo_platform::LockFreeLink* chain =
      quarlo_platform::LockFreeList::oldest_first(pumpWorkList.take_all(), &count);
  if (!count) return 0;
  dprintf(D_DAEMONCORE, "Processing %d pump work item(s)\n", count);
  quarlo_platform::LockFreeLink* last = chain;
  for (quarlo_platform::LockFreeLink* link = chain; link; link = link->next) {
    auto* item = static_cast<PumpWorkItem*>(link);
    item->callback(item->service, item->data);
    last = link;
  }
  spare_items.push_chain(chain, last);
  return count;
}

// Async-signal-safe: one flag, one exchange, at most one send; no lock, no
// log, errno kept.
void DaemonCore::hostSignalHandler(int signal_number) {
  const int saved_errno = errno;
  for (size_t i = 0; i < 3; ++i) {
    if (kBridgedSignals[i] == signal_number) host_signal_flags[i].store(1);
  }
  std::atomic<int>* wake_flag = bridged_wake_flag.load();
  const int fd = bridged_wake_fd.load();
  if (wake_flag && fd >= 0 && wake_flag->exchange(1) == 0) {
    quarlo_platform::socket_send(fd, &kWakeByte, 1, 0);
  }
  errno = saved_errno;
}

bool DaemonCore::bridgeHostSignals() {
  if (!async_pipe[1]) return false;
  bridged_wake_fd.store(async_pipe[1]->get_file_desc());
  bridged_wake_flag.store(&async_pipe_signal);
  bool ok = true;
  for (int signal_number : kBridgedSignals) {
    ok = quarlo_platform::catch_host_signal(signal_number, &DaemonCore::hostSignalHandler) && ok;
  }
  return ok;
}

void DaemonCore::dropHostSignalBridge() {
  if (bridged_wake_flag.load() != &async_pipe_signal) return;
  for (int signal_number : kBridgedSignals) quarlo_platform::restore_host_signal(signal_number);
  bridged_wake_fd.store(-1);
  bridged_wake_flag.store(nullptr);
}

void DaemonCore::raiseHostSignals() {
  for (size_t i = 0; i < 3; ++i) {
    if (host_signal_flags[i].exchange(0)) HandleSig(SIG_OP_RAISE, kBridgedSignals[i]);
  }
}

}  // namespace quarlo
