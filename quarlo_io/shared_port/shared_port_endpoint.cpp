// The endpoint's life: its id, settings, pipe, listener thread start and
// stop, and turning queued sockets into connections (the daemon core's
// loop, or a Selector's thread).
#include "quarlo_io/shared_port/shared_port_endpoint.h"

#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdlib>
#include <cstring>

#include "quarlo_io/tcp/reli_sock.h"
#include "quarlo_platform/named_pipes/named_pipes.h"
#include "quarlo_platform/processes/processes.h"
#include "quarlo_platform/sockets/socket_calls.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/events/selector.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/logging/repeated_line.h"
#include "quarlo_utils/random/random_numbers.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/settings/subsystem_info.h"
#include "quarlo_utils/strings/MyString.h"

namespace quarlo {

namespace {

// "\\.\pipe\quarlo": the pipe directory every endpoint's pipe lives in.
constexpr const char* kEndpointPipeDirectory = "\\\\.\\pipe\\quarlo";

// The process's draws for endpoint ids.
std::mutex endpoint_name_lock;
// Both values are read and changed under endpoint_name_lock, so two threads cannot be given the
// same sequence number.
unsigned endpoint_name_sequence = 0;
// 0 stands for not drawn yet; makeName draws it when first needed and then reuses it for the
// process's later ids.
unsigned short endpoint_name_random = 0;

}  // namespace

// why_not may be null and is written only when the answer is false.
bool shared_port_wanted(MyString* why_not) {
  if (my_subsystem_type() == SUBSYSTEM_TYPE_SHARED_PORT) {
    if (why_not) why_not->assignFormatted("%s", "this daemon requires its own port");
    return false;
  }
  MyString knob;
  // A setting for this one subsystem replaces the general one completely: if the configuration
  // name is FOO and FOO_USE_SHARED_PORT is false, the answer is false even when USE_SHARED_PORT is
  // true. With neither defined the answer is false.
  knob.assignFormatted("%s_USE_SHARED_PORT", get_mySubSystem()->configName());
  // setting: <SUBSYS>_USE_SHARED_PORT
  const char* name = config_is_defined(knob.c_str()) ? knob.c_str() : "USE_SHARED_PORT";
  // setting: <SUBSYS>_USE_SHARED_PORT, USE_SHARED_PORT
  if (config_bool(name, false)) return true;
  if (why_not) why_not->assignFormatted("%s", "USE_SHARED_PORT=false");
  return false;
}

// Joins the lower-case name, the process id and four hex digits; from the second id on, a sequence
// number follows. With process 812 and the draw 0x0a3f, the name "Startd" gives "startd_812_0a3f"
// and then "startd_812_0a3f_1".
std::string SharedPortEndpoint::makeName() {
  const SubsystemInfo* subsystem = get_mySubSystem();
  std::string base = subsystem->localNameOr(subsystem->getName());
  for (char& c : base) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  std::lock_guard<std::mutex> hold(endpoint_name_lock);
  if (endpoint_name_random == 0) {
    endpoint_name_random = static_cast<unsigned short>(random_fraction() * 65536);
  }
  const unsigned sequence = endpoint_name_sequence++;
  MyString name;
  if (sequence == 0) {
    name.assignFormatted("%s_%lu_%04hx", base.c_str(),
                         static_cast<unsigned long>(quarlo_platform::current_process_id()),
                         endpoint_name_random);
  } else {
    name.assignFormatted("%s_%lu_%04hx_%u", base.c_str(),
                         static_cast<unsigned long>(quarlo_platform::current_process_id()),
                         endpoint_name_random, sequence);
  }
  return name.c_str();
}

// A null id asks for a generated one. The anchor is shared with queued pump work and points back
// here, so that work can outlive the endpoint and still find out that it is gone.
SharedPortEndpoint::SharedPortEndpoint(const char* id)
    : id_(id ? id : makeName()), anchor_(std::make_shared<Anchor>(Anchor{this})) {}

SharedPortEndpoint::~SharedPortEndpoint() {
  // Comes first because it joins the listener thread. After that the thread can no longer use the
  // wake pair or the queue, which are taken down below.
  StopListener();
  stop_flag_.fetch_or(1);
  // Pump work still queued finds the endpoint gone.
  anchor_->endpoint = nullptr;
  wake_write_.reset();
  wake_read_.reset();
  wake_write_fd_.store(-1);
  std::lock_guard<std::mutex> hold(queue_lock_);
  // Sockets still queued were never taken over by a ReliSock, so their descriptors belong to the
  // endpoint and would leak if not closed here.
  for (const SocketProtocolInfo& info : queue_) quarlo_platform::named_pipe_close(info.descriptor);
  queue_.clear();
}

void SharedPortEndpoint::ReadSettings() {
  const std::string directory = kEndpointPipeDirectory;
  if (!pipe_present_) {
    socket_dir_ = directory;
  } else if (socket_dir_ != directory) {
    dprintf(D_ALWAYS,
            "SharedPortEndpoint: DAEMON_SOCKET_DIR changed from %s to %s, so restarting.\n",
            socket_dir_.c_str(), directory.c_str());
    // The stop has to precede the new directory and the start. It removes the old pipe under its
    // old path and clears pipe_present_, without which OpenListenerPipe would keep the old pipe
    // and not build a new path.
    StopListener();
    socket_dir_ = directory;
    StartListener();
  }
  const int max_accepts = config_int("MAX_ACCEPTS_PER_CYCLE", 8);
  // The endpoint's own limit falls back to the general one, and that to 8.
  // AcceptPendingConnections treats 0 or less as no limit.
  max_accepts_ = config_int("SHARED_ENDPOINT_MAX_ACCEPTS_PER_CYCLE", max_accepts);
}

bool SharedPortEndpoint::OpenListenerPipe() {
  if (pipe_present_) {
    dprintf(D_ALWAYS, "SharedPortEndpoint: listener already created.\n");
    return true;
  }
  if (socket_dir_.empty()) socket_dir_ = kEndpointPipeDirectory;
  MyString path;
  path.assignFormatted("%s%c%s", socket_dir_.c_str(), '\\', id_.c_str());
  pipe_path_ = path.c_str();
  uint32_t error = 0;
  pipe_fd_ = quarlo_platform::named_pipe_listen(pipe_path_.c_str(), &error);
  // A pipe that cannot be created goes to EXCEPT and is not reported as false, so callers get no
  // failure to handle from here.
  if (pipe_fd_ < 0) {
    EXCEPT("SharedPortEndpoint: Failed to create named pipe: %d", static_cast<int>(error));
  }
  pipe_present_ = true;
  return true;
}

bool SharedPortEndpoint::StartListener() {
  if (m_registered_listener) return true;
  return OpenListenerPipe() && StartListenerWin32();
}

// Starts only the thread and expects pipe_fd_ to be open already; StartListener is the call that
// opens the pipe as well. A second call while the listener is registered changes nothing.
bool SharedPortEndpoint::StartListenerWin32() {
  dprintf(D_FULLDEBUG, "SharedPortEndpoint: Entered StartListenerWin32.\n");
  if (m_registered_listener) return true;
  m_registered_listener = true;
  // StopListener leaves the flag set, so a restart has to clear it, and thread_done_ too, before
  // the new thread exists. Otherwise the thread could see the old request to stop, or a later join
  // could take it for finished.
  stop_flag_.exchange(0);
  {
    std::lock_guard<std::mutex> hold(done_lock_);
    thread_done_ = false;
  }
  try {
    thread_ = std::thread([this] { listenerThread(); });
  } catch (const std::system_error& failure) {
    m_registered_listener = false;
    stop_flag_.fetch_or(1);
    EXCEPT("SharedPortEndpoint: Failed to create listener thread: %d", failure.code().value());
  }
  dprintf(D_DAEMONCORE | D_FULLDEBUG,
          "SharedPortEndpoint: StartListenerWin32: Thread spun off, listening on pipes.\n");
  return true;
}

// Shuts the pipe down without closing it: the descriptor number must stay taken until the thread
// has ended, or another open could reuse it while the thread still works with it.
void SharedPortEndpoint::wakeListenerThread() { quarlo_platform::named_pipe_shutdown(pipe_fd_); }

void SharedPortEndpoint::joinListenerThread() {
  if (!thread_.joinable()) return;
  {
    std::unique_lock<std::mutex> hold(done_lock_);
    // The two-second limit decides only whether a complaint is logged; the join after it waits as
    // long as the thread needs. The predicate covers a thread that finished before the wait began.
    if (!done_changed_.wait_for(hold, std::chrono::milliseconds(2000),
                                [this] { return thread_done_; })) {
      dprintf(D_ERROR, "SharedPortEndpoint: StopListener could not stop the listener thread: %d\n",
              ETIMEDOUT);
    }
  }
  // Nothing the thread uses is freed before it has ended.
  thread_.join();
}

void SharedPortEndpoint::StopListener() {
  // Set before the thread is woken, so that it finds the request to stop as soon as it wakes.
  stop_flag_.fetch_or(1);
  dprintf(D_FULLDEBUG, "SharedPortEndpoint: Inside stop listener. m_registered_listener=%d\n",
          m_registered_listener ? 1 : 0);
  if (inheritable_to_child_ != 0 && inheritable_to_child_ != -1) {
    quarlo_platform::named_pipe_close(inheritable_to_child_);
  }
  inheritable_to_child_ = -1;
  if (m_registered_listener) {
    wakeListenerThread();
    joinListenerThread();
  } else if (thread_.joinable()) {
    EXCEPT("Assertion ERROR on (%s)", "thread_handle == ((HANDLE)(LONG_PTR)-1)");
  }
  // Closed only after the join above, when no thread is using the descriptor any more.
  quarlo_platform::named_pipe_close(pipe_fd_);
  pipe_fd_ = -1;
  // The endpoint that listened owns the socket file; one opened only for a
  // child leaves it to the child, which listens on it.
  if (m_registered_listener && pipe_present_) {
    quarlo_platform::named_pipe_remove(pipe_path_.c_str());
  }
  pipe_present_ = false;
  m_registered_listener = false;
  remote_address_.clear();
}

size_t SharedPortEndpoint::queuedCount() {
  std::lock_guard<std::mutex> hold(queue_lock_);
  return queue_.size();
}

// ---- from the queue to a connection ----------------------------------------------

void SharedPortEndpoint::DoListenerAccept(ReliSock* sock) {
  dprintf(D_FULLDEBUG, "SharedPortEndpoint: Entered DoListenerAccept Win32 path.\n");
  SocketProtocolInfo info;
  {
    std::lock_guard<std::mutex> hold(queue_lock_);
    if (queue_.empty()) {
      dprintf(D_ALWAYS, "SharedPortEndpoint: DoListenerAccept: No connections, error.\n");
      return;
    }
    // The entry is copied out and the lock released before the connection is handled, so the
    // listener thread can go on queueing meanwhile. From here on this method is responsible for
    // the descriptor.
    info = queue_.front();
    queue_.pop_front();
  }
  // In selector mode each queued socket rang the pair once.
  if (wake_read_ && quarlo_platform::socket_bytes_readable(wake_read_->get_file_desc()) > 0) {
    // Takes exactly one byte for the one socket removed, which keeps the pair readable as long as
    // others are waiting. The check beforehand avoids blocking on an empty pair.
    char byte;
    quarlo_platform::socket_recv(wake_read_->get_file_desc(), &byte, 1, 0);
  }
  std::unique_ptr<ReliSock> made;
  ReliSock* target = sock;
  if (!target) {
    made = std::make_unique<ReliSock>();
    target = made.get();
  }
  if (!target->assign_from_protocol_info(&info)) {
    static RepeatedLine take_over_failed{1000, kPeerLineBurst};
    dprintf_repeated(take_over_failed, D_ALWAYS,
                     "SharedPortEndpoint: failed to take over a handed-over socket.\n");
    // The socket did not take the descriptor over, so it is still ours to close.
    quarlo_platform::named_pipe_close(info.descriptor);
    return;
  }
  target->mark_connected("CONNECT");
  target->mark_server_side();
  if (!made) return;
  // Without a daemon core, or when it answers -1, the new socket stays in made and is destroyed on
  // return. A socket passed in by the caller never gets this far.
  if (!daemonCore || daemonCore->HandleReqAndRelease(made.get()) == -1) return;
  made.release();  // the daemon core deletes it
}

int SharedPortEndpoint::AcceptPendingConnections(Stream* listener) {
  Sock* sock = dynamic_cast<Sock*>(listener);
  Selector selector;
  if (sock) selector.add_fd(sock->get_file_desc(), Selector::IO_READ);
  // A zero time-out makes each run of the selector a quick look at the listener, so the loop ends
  // when nothing more is waiting.
  selector.arm_timeout(0, 0);
  int accepted = 0;
  for (;;) {
    // Runs before any check, so each call tries at least one socket, and without a listener
    // exactly one. With a limit of 8 the loop ends after the eighth even if more are waiting,
    // which gives the daemon's other work a turn.
    DoListenerAccept(nullptr);
    selector.run();
    ++accepted;
    if (!sock || !selector.fd_ready(sock->get_file_desc(), Selector::IO_READ)) break;
    if (max_accepts_ > 0 && accepted >= max_accepts_) break;
  }
  return DaemonCoreInterface::STREAM_KEPT;
}

// ---- a thread waiting on a Selector --------------------------------------------

bool SharedPortEndpoint::AddListenerToSelector(Selector& selector) {
  if (wake_read_) EXCEPT("SharedPortEndpoint: AddListenerToSelector: Already registered.");
  wake_write_ = std::make_unique<ReliSock>();
  wake_read_ = std::make_unique<ReliSock>();
  // The listener thread cannot wake a Selector through the queue alone. It writes to one end of
  // this pair, and the Selector watches the other.
  if (!wake_write_->connect_socketpair(*wake_read_)) {
    dprintf(D_ALWAYS, "SharedPortEndpoint: AddListenerToSelector: Failed to start listener.\n");
    return false;
  }
  selector.add_fd(wake_read_->get_file_desc(), Selector::IO_READ);
  // Published before the thread starts, so that even the first queued socket can ring the pair.
  wake_write_fd_.store(wake_write_->get_file_desc());
  if (!StartListenerWin32()) {
    dprintf(D_ALWAYS, "SharedPortEndpoint: AddListenerToSelector: Failed to start listener.\n");
    return false;
  }
  return true;
}

// Ends only the watching. The listener thread and the wake pair live on until StopListener and the
// destructor deal with them.
void SharedPortEndpoint::RemoveListenerFromSelector(Selector& selector) {
  if (!wake_read_) EXCEPT("SharedPortEndpoint: RemoveListenerFromSelector: Nothing registered.");
  selector.remove_fd(wake_read_->get_file_desc(), Selector::IO_READ);
}

// Call it after the Selector has run; when it is true, DoListenerAccept takes one socket from the
// queue.
bool SharedPortEndpoint::CheckListenerReady(Selector& selector) {
  if (!wake_read_) EXCEPT("SharedPortEndpoint: CheckListenerReady: Nothing registered.");
  return selector.fd_ready(wake_read_->get_file_desc(), Selector::IO_READ);
}

// ---- handing the endpoint to a child ---------------------------------------------

bool SharedPortEndpoint::serialize(MyString& out) {
  // The text is the pipe path and a descriptor number, each ended by '*', such as
  // \\.\pipe\quarlo\startd_812_0a3f*7*. On failure the path and its '*' have already been added to
  // out.
  out += pipe_path_.c_str();
  out += "*";
  if (inheritable_to_child_ != 0 && inheritable_to_child_ != -1) {
    dprintf(D_ALWAYS,
            "SharedPortEndpoint::serialize called when inheritable_to_child already has a value\n");
    quarlo_platform::named_pipe_close(inheritable_to_child_);
    inheritable_to_child_ = -1;
  }
  // A duplicate is made inheritable so that our own descriptor keeps its setting and other
  // children do not receive it. The copy stays open until StopListener or another serialize closes
  // it, so the child must be started before that.
  const int copy = pipe_fd_ < 0 ? -1 : quarlo_platform::descriptor_duplicate(pipe_fd_);
  if (copy < 0 || quarlo_platform::descriptor_set_inheritable(copy, true) != 0) {
    if (copy >= 0) quarlo_platform::named_pipe_close(copy);
    dprintf(D_ALWAYS, "SharedPortEndpoint: Failed to duplicate named pipe for inheritance.\n");
    return false;
  }
  inheritable_to_child_ = copy;
  MyString number;
  number.assignFormatted("%" PRId64 "*", static_cast<int64_t>(copy));
  out += number.c_str();
  return true;
}

// Reads the text that serialize writes and returns the position after the second '*', where the
// caller can go on parsing. Malformed text goes to EXCEPT, not to a null result.
const char* SharedPortEndpoint::deserialize(const char* text) {
  const char* star = strchr(text, '*');
  auto fail = [text](const char* at) {
    EXCEPT("Failed to parse serialized shared-port information at offset %d: '%s'",
           static_cast<int>(at - text), text);
  };
  if (!star) fail(text + strlen(text));
  pipe_path_.assign(text, static_cast<size_t>(star - text));
  const size_t last = pipe_path_.find_last_of("/\\");
  // The id is the part after the last separator and the directory the part before it:
  // \\.\pipe\quarlo\startd_812 gives "startd_812" and \\.\pipe\quarlo. A path without a separator
  // is all id and leaves the directory empty.
  id_ = last == std::string::npos ? pipe_path_ : pipe_path_.substr(last + 1);
  socket_dir_ = last == std::string::npos ? "" : pipe_path_.substr(0, last);
  const char* number = star + 1;
  char* end = nullptr;
  errno = 0;
  const long long handle = strtoll(number, &end, 10);
  // Refuses a missing number, one not followed by '*', and one that is negative or too large for
  // an int, before it is narrowed to a descriptor.
  if (end == number || errno != 0 || *end != '*' || handle < 0 || handle > INT32_MAX) fail(number);
  pipe_fd_ = static_cast<int>(handle);
  // Taken over: no further child inherits it by accident.
  quarlo_platform::descriptor_set_inheritable(pipe_fd_, false);
  // Must be set before StartListener, which then keeps the inherited pipe and starts only the
  // thread on it.
  pipe_present_ = true;
  if (!StartListener()) EXCEPT("Assertion ERROR on (%s)", "StartListener()");
  return end + 1;
}

}  // namespace quarlo
