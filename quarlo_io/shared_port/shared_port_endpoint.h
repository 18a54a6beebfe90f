// SharedPortEndpoint: where a daemon behind the shared port receives its
// connections.
//
// The shared-port server owns the host's public port; when a connection for
// this endpoint's id arrives there, the server hands the connected socket
// over through the endpoint's named pipe ("\\.\pipe\quarlo\<id>"): the
// endpoint writes its pid (4 bytes), the server writes 376 bytes, the
// command 76 and the socket's protocol-info record, with the socket's
// descriptor attached. A listener thread accepts on the pipe and queues the
// record; the daemon core's loop (queued pump work) or a thread waiting on
// a Selector (the broker client) turns each record into a connected
// ReliSock. The endpoint's public address is the server's, with "sock" set
// to the id, read from the record file the server writes.
//
// Invariants: the listener thread touches only the pipe, the stop flag, its
// trace text, the client it serves and the queue (under the queue lock).
// StopListener and the destructor wake the thread (its listening pipe and
// its client shut down) and join it before anything it uses is freed. A
// message without exactly one TCP socket descriptor is dropped and every
// descriptor it brought closed; each queued socket is taken exactly once, or
// closed with the endpoint.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quarlo_io/sockets/sock.h"
#include "quarlo_utils/addresses/quarlo_sinful.h"
#include "quarlo_utils/daemon_core/daemon_core_interface.h"

namespace quarlo {

class MyString;
class ReliSock;
class Selector;
class Stream;

// The commands of the shared-port protocol (the command table's numbers).
constexpr int kSharedPortConnectCommand = 75;   // SHARED_PORT_CONNECT
constexpr int kSharedPortPassSockCommand = 76;  // SHARED_PORT_PASS_SOCK
// The hand-over message: the command, then the protocol-info record.
constexpr size_t kSharedPortProtocolInfoSize = 372;
constexpr size_t kSharedPortMessageSize = 4 + kSharedPortProtocolInfoSize;

// Whether this daemon sits behind the shared port: <SUBSYS>_USE_SHARED_PORT
// when it has a value, else USE_SHARED_PORT; never for the shared-port
// daemon itself. why_not (when given) tells why not.
bool shared_port_wanted(MyString* why_not);

class SharedPortEndpoint : public Service {
 public:
  // The given id, or a generated one (makeName) when null.
  explicit SharedPortEndpoint(const char* id = nullptr);
  ~SharedPortEndpoint() override;
  SharedPortEndpoint(const SharedPortEndpoint&) = delete;
  SharedPortEndpoint& operator=(const SharedPortEndpoint&) = delete;

  // "<base>_<pid>_<rand>" for the process's first id, then
  // "<base>_<pid>_<rand>_<n>"; base is the local name, else the subsystem's.
  static std::string makeName();

  void ReadSettings();
  bool OpenListenerPipe();
  bool StartListener();
  bool StartListenerWin32();
  void StopListener();

  // The address through the shared-port server; null until the server's
  // record was read (and while the pipe is not present).
  const char* RemoteAddress();
  // "<ip:0?sock=<id>...>" on this host; null while the pipe is not present.
  const char* LocalAddress();
  const std::vector<Sinful>& CommandAddresses();
  void RetryInitRemoteAddress();
  void ReloadRemoteAddress();
  void ClearRemoteAddress() { remote_address_.clear(); }

  // Takes the oldest queued socket into sock, or (null) into a new ReliSock
  // handed to the daemon core's command handling.
  void DoListenerAccept(ReliSock* sock);
  // Takes queued sockets while the listener stream is readable, within the
  // per-cycle limit; always STREAM_KEPT.
  int AcceptPendingConnections(Stream* listener);

  // For a thread that waits on a Selector instead of the daemon core's
  // loop: the listener wakes a socket pair whose read end is in the
  // selector. Misuse (twice, or nothing registered) is fatal.
  bool AddListenerToSelector(Selector& selector);
  void RemoveListenerFromSelector(Selector& selector);
  bool CheckListenerReady(Selector& selector);

  // The pipe path and an inheritable duplicate of the pipe, for a child:
  // "<path>*<descriptor>*".
  bool serialize(MyString& out);
  // Takes over the serialized pipe and starts the listener; the rest of the
  // text. A text that does not parse is fatal.
  const char* deserialize(const char* text);

  const char* name() const { return id_.c_str(); }
  const char* pipePath() const { return pipe_path_.c_str(); }
  void clearPipePath() { pipe_path_.clear(); }
  // The listening descriptor (-1 when none), the queued sockets and the
  // retry timer, for tests and diagnostics.
  int pipeDescriptor() const { return pipe_fd_; }
  size_t queuedCount();
  int retryTimerId() const { return retry_timer_id_; }
  int maxAcceptsPerCycle() const { return max_accepts_; }

 private:
  // What the pump work carries: the endpoint (null once it is gone) and the
  // listener's trace text.
  struct Anchor {
    SharedPortEndpoint* endpoint;
  };
  static void pumpAccept(void* service, void* data);
  static void pumpTrace(void* service, void* data);

  // The listener thread (shared_port_listener.cpp). It serves several
  // clients of the pipe at once, each under a short limit for its message,
  // so that one that says nothing holds up no other.
  void listenerThread();
  // A client of the pipe whose hand-over message is still arriving.
  struct PipeClient {
    int fd = -1;
    int64_t due_ns = 0;  // monotonic
    size_t got = 0;
    unsigned char message[kSharedPortMessageSize] = {};
    std::vector<int> descriptors;
  };
  // Tells a new client the pid; false (logged) when that failed.
  bool greetClient(int client, std::string& trace);
  // Takes what has arrived of the client's message; true once the client is
  // done with (its socket queued, or its message dropped).
  bool readClient(PipeClient& client, std::string& trace);
  // The whole message: its socket queued when it is one a daemon can take.
  void takeHandOver(PipeClient& client, std::string& trace);
  void queueSocket(const SocketProtocolInfo& info, std::string& trace);
  void wakeConsumer(std::string& trace);
  // Shuts down the pipe, so the thread returns.
  void wakeListenerThread();
  void joinListenerThread();

  bool ReadServerRecord();
  void ensureRemoteAddress();
  // addr with "sock" set to the id, its "PrivAddr" likewise; false (logged)
  // when it does not parse or has no address list.
  bool completeServerAddress(const char* text, const char* what, Sinful& out);

  bool pipe_present_ = false;
  bool m_registered_listener = false;
  std::string socket_dir_;
  std::string pipe_path_;
  std::string id_;
  std::string remote_address_;
  std::vector<Sinful> command_addresses_;
  std::string local_address_;
  int retry_timer_id_ = -1;
  int max_accepts_ = 8;

  std::mutex queue_lock_;
  std::deque<SocketProtocolInfo> queue_;

  std::atomic<int> stop_flag_{0};
  int pipe_fd_ = -1;
  int inheritable_to_child_ = -1;
  std::thread thread_;
  std::mutex done_lock_;
  std::condition_variable done_changed_;
  bool thread_done_ = true;

  // The selector wake-up pair: [0] the write end, [1] the read end.
  std::unique_ptr<ReliSock> wake_write_;
  std::unique_ptr<ReliSock> wake_read_;
  std::atomic<int> wake_write_fd_{-1};

  std::shared_ptr<Anchor> anchor_;
};

}  // namespace quarlo
