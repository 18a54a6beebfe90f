// The logging core: one dprintf call becomes one line on every output that
// wants it. It writes under the daemon's identity and opens files, so it
// stands above the files and accounts; the call it defines is declared in
// logging/dprintf.h, low, for every room to log through.
#include "quarlo_utils/logging/dprintf.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <thread>

#include "quarlo_platform/clock/clock.h"
#include "quarlo_platform/faults/backtrace.h"
#include "quarlo_platform/files/files.h"
#include "quarlo_platform/processes/processes.h"
#include "quarlo_utils/accounts/uids.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/files/opening/safe_open.h"
#include "quarlo_utils/files/paths/path_utils.h"
#include "quarlo_utils/log_files/dprintf_internal.h"
#include "quarlo_utils/logging/packed_message_queue.h"
#include "quarlo_utils/process/thread_pool_tid.h"
#include "quarlo_utils/settings/subsystem_info.h"

namespace quarlo {

// Null until an output list is made. write_as_daemon treats null and an empty list alike and uses
// standard error.
std::vector<DebugOutput>* DebugLogs = nullptr;
std::string dprintf_time_format;

namespace {

// The log directory, behind a lock of its own that is never held while
// anything else is done: the fatal path reads it from any thread, even one
// that cannot wait for the critical section.
constinit std::mutex log_dir_guard;
// Tells a directory that was set from one that was not; it and log_dir are read and written under
// log_dir_guard.
bool have_log_dir = false;
std::string& log_dir = *new std::string;

// The queue of messages logged before set-up and the configured flag share
// one statically initialised lock, so that no message can slip into the
// queue after it was flushed for the last time.
constinit std::mutex queue_mutex;
// Turns true under queue_mutex. While it is false dprintf_va queues messages instead of writing
// them.
std::atomic<bool> configured{false};
PackedMessageQueue& message_queue() {
  static auto* queue = new PackedMessageQueue;
  return *queue;
}

// Set by dprintf_fatal just before its clean-up; from then on dprintf_va drops every message.
std::atomic<bool> fatal_flag{false};
// Guarded by the critical section. That mutex is recursive, so this flag is what stops a thread
// from starting a second write inside its own.
bool in_write = false;
// The per-thread twin of in_write, which fatal_error_to_log can read without a lock. Being
// thread-local, it does not keep other threads from logging their errors during the write.
thread_local bool writing_on_this_thread = false;
int message_count = 0;
// A file time, or a negated errno when the file could not be examined.
int64_t main_log_time = 0;

// Buffers reused for every message; they only grow. Never destroyed, so a
// thread that logs while the process exits finds them intact.
std::string& message_buffer = *new std::string;
std::string& header_buffer = *new std::string;
std::string& line_buffer = *new std::string;
char time_text[80];

// One bit per back-trace hash already expanded into frame lines.
uint8_t backtraces_seen[65536 / 8];

// The first frame that belongs to the caller of the logging entry point.
thread_local void* caller_return_address = nullptr;

// Appends printf output to a growable buffer; false on a formatting error.
bool append_format_va(std::string& buffer, const char* format, va_list args) {
  // The measuring pass uses up args, so the second pass needs its own copy. A caller that wants
  // its list again must pass a copy too.
  va_list again;
  va_copy(again, args);
  const int needed = vsnprintf(nullptr, 0, format, args);
  if (needed < 0) {
    va_end(again);
    return false;
  }
  const size_t old_size = buffer.size();
  // One byte more than the text, for the NUL vsnprintf writes; the last resize takes it off again.
  // Appending 2 characters to a buffer of 3 grows it to 6 and leaves 5.
  buffer.resize(old_size + static_cast<size_t>(needed) + 1);
  vsnprintf(buffer.data() + old_size, static_cast<size_t>(needed) + 1, format, again);
  va_end(again);
  buffer.resize(old_size + static_cast<size_t>(needed));
  return true;
}

bool append_format(std::string& buffer, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
bool append_format(std::string& buffer, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const bool ok = append_format_va(buffer, format, args);
  va_end(args);
  return ok;
}

bool message_is_wanted(uint32_t flags) {
  // A failure message gets past the process-wide masks whatever its category; output_takes then
  // decides which outputs show it.
  return (flags & D_FAILURE) != 0 || dprintf_category_enabled(flags);
}

bool output_takes(const DebugOutput& out, uint32_t flags) {
  // The category is a number and the masks hold one bit for each, so category 3 tests bit value 8.
  // A mask of 0 takes everything, and a failure also reaches outputs that list D_ERROR.
  const uint32_t bit = 1u << (flags & D_CATEGORY_MASK);
  return out.categories == 0 || (out.categories & bit) ||
         ((flags & D_FAILURE) && (out.categories & (1u << D_ERROR)));
}

void capture_backtrace(DebugHeaderInfo& info, void** frames) {
  // Fills frames and points info.backtrace into it, so the caller's array must outlive every use
  // of info. If the caller's address is not found in the stack, all captured frames are kept.
  int depth = quarlo_platform::capture_stack(frames, max_backtrace_frames);
  // Drop the frames of the logging facility itself: everything above the
  // return address into the caller of the entry point.
  int first = 0;
  if (caller_return_address) {
    for (int i = 0; i < depth; ++i) {
      if (frames[i] == caller_return_address) {
        first = i;
        break;
      }
    }
  }
  info.backtrace = frames + first;
  info.num_backtrace = depth - first;
  // Adds up the four 16-bit words of every address, then folds the sum to 16 bits. A sum of
  // 0x2ABCD gives 0x0002 ^ 0xABCD = 0xABCF. The fold keeps the id below 65536, the number of bits
  // in backtraces_seen.
  uint32_t sum = 0;
  for (int i = 0; i < info.num_backtrace; ++i) {
    uint64_t address = reinterpret_cast<uintptr_t>(info.backtrace[i]);
    for (int w = 0; w < 4; ++w) {
      sum += static_cast<uint32_t>(address & 0xFFFF);
      address >>= 16;
    }
  }
  info.backtrace_id = static_cast<int>((sum >> 16) ^ (sum & 0xFFFF));
}

// Writes one tab-indented line per frame with the best name there is: the symbol, then the
// module's file name, then its base address, and at last the bare address. The offsets are decimal
// and count from the symbol or module start.
void append_frame_lines(std::string& line, const DebugHeaderInfo& info) {
  for (int i = 0; i < info.num_backtrace; ++i) {
    void* address = info.backtrace[i];
    const quarlo_platform::FrameInfo frame = quarlo_platform::describe_address(address);
    if (frame.has_symbol) {
      std::string symbol = frame.symbol.substr(0, 173);
      append_format(line, "\t%p %s%s+%d\n", address, "", symbol.c_str(),
                    static_cast<int>(reinterpret_cast<uintptr_t>(address) - frame.symbol_address));
    } else if (frame.has_module && !frame.module_path.empty()) {
      append_format(line, "\t%p %s+%d\n", address, path_basename(frame.module_path.c_str()),
                    static_cast<int>(reinterpret_cast<uintptr_t>(address) - frame.module_base));
    } else if (frame.has_module) {
      append_format(line, "\t%p %p+%d\n", address, reinterpret_cast<void*>(frame.module_base),
                    static_cast<int>(reinterpret_cast<uintptr_t>(address) - frame.module_base));
    } else {
      append_format(line, "\t%p\n", address);
    }
  }
}

// A failed log write ends the process, as dprintf_fatal does not return.
void write_all(int fd, const char* data, size_t size) {
  if (quarlo_platform::write_descriptor_fully(fd, data, size) < 0) {
    dprintf_fatal(errno, "Error writing debug log\n");
  }
}

// info.calendar points at the caller's struct, which must live as long as info. It stays null for
// numeric time stamps, which need no calendar, and when the conversion fails.
void fill_header_time(uint32_t header_flags, DebugHeaderInfo& info, struct tm* calendar) {
  if (header_flags & D_SUB_SECOND) {
    const quarlo_platform::WallTime now = quarlo_platform::precise_wall_clock();
    info.seconds = now.seconds;
    info.microseconds = now.microseconds;
  } else {
    info.seconds = time(nullptr);
    info.microseconds = 0;
  }
  info.calendar = nullptr;
  if (!(header_flags & D_TIMESTAMP)) {
    const time_t t = static_cast<time_t>(info.seconds);
    if (localtime_r(&t, calendar)) info.calendar = calendar;
  }
}

// Installed by dprintf_set_configured as the fatal error writer. A result of false means nothing
// was logged.
bool fatal_error_to_log(const char* message, int line, const char* file) {
  // A failure inside a write cannot be logged: standard error takes it.
  if (!configured.load() || writing_on_this_thread) return false;
  dprintf(D_ALWAYS | D_FAILURE, "ERROR \"%s\" at line %d in file %s\n", message, line, file);
  return true;
}

// The in-memory buffer behind ">BUFFER" and its dumper at exit.
struct ErrorBuffer {
  char* data = nullptr;
  size_t size = 0;
  FILE* stream = nullptr;
  FILE* target = nullptr;
  bool enabled = true;

  // The stream updates data and size only when it is flushed or closed, so both must be read after
  // an fflush.
  ErrorBuffer() { stream = open_memstream(&data, &size); }
  ~ErrorBuffer() {
    // Nothing is dumped unless a target was set. The flush comes first, since size would otherwise
    // miss text still held by the stream.
    if (enabled && target && stream) {
      fflush(stream);
      if (size > 0) {
        fputs("\n---------------- TOOL_DEBUG_ON_ERROR output -----------------\n", target);
        dprintf_write_error_buffer(target, true);
        fputs("---------------- TOOL_DEBUG_ON_ERROR ends -------------------\n", target);
        fflush(target);
      }
    }
    // The stream must be closed before its memory is freed, because closing can still write to
    // that memory.
    if (stream) fclose(stream);
    stream = nullptr;
    free(data);
    data = nullptr;
  }
};
ErrorBuffer error_buffer;

}  // namespace

std::recursive_mutex& dprintf_critical_section() {
  // Built on first use, so code that runs during static initialisation can already lock it. It is
  // recursive because a thread that holds it may log again.
  static std::recursive_mutex critical_section;
  return critical_section;
}

bool dprintf_is_configured() { return configured.load(); }

void dprintf_set_configured() {
  {
    // With the flag changed under this lock, a thread in dprintf_va either has queued its message
    // before the change or sees the flag and writes directly. The queue is not emptied here; that
    // takes a later dprintf_flush_queue.
    std::lock_guard<std::mutex> lk(queue_mutex);
    configured.store(true);
  }
  set_fatal_error_writer(fatal_error_to_log);
}

// ---- entry points -----------------------------------------------------------

bool dprintf_category_enabled(uint32_t flags) {
  // Any verbosity bit in flags selects the verbose mask, so a category can be on for basic
  // messages and off for verbose ones.
  const uint32_t bit = 1u << (flags & D_CATEGORY_MASK);
  const uint32_t mask =
      (flags & D_VERBOSE_MASK) ? dprintf_verbose_categories : dprintf_basic_categories;
  return (mask & bit) != 0;
}

namespace {

// The entry points name their own caller, so the backtrace in the header
// starts there rather than inside the logging code.
void dprintf_for_caller(void* caller, uint32_t flags, uint64_t ident, const char* format,
                        va_list args) {
  caller_return_address = caller;
  dprintf_va(flags, ident, format, args);
  // Cleared so that a later direct call to dprintf_va on this thread does not cut its back trace
  // at an old address.
  caller_return_address = nullptr;
}

}  // namespace

void dprintf(uint32_t flags, const char* format, ...) {
  va_list args;
  va_start(args, format);
  // The return address has to be taken in the entry point itself; one call deeper it would name
  // this function instead of its caller. capture_backtrace looks for the same address among the
  // captured frames.
  dprintf_for_caller(__builtin_return_address(0), flags, 0, format, args);
  va_end(args);
}

void quarlo_dprintf(uint32_t flags, const char* format, ...) {
  va_list args;
  va_start(args, format);
  dprintf_for_caller(__builtin_return_address(0), flags, 0, format, args);
  va_end(args);
}

void dprintf_ident(uint32_t flags, uint64_t ident, const char* format, ...) {
  va_list args;
  va_start(args, format);
  dprintf_for_caller(__builtin_return_address(0), flags, ident, format, args);
  va_end(args);
}

namespace {

// Formats one wanted message and hands it to every output that takes it,
// as the daemon's own identity. Runs inside the critical section.
void write_as_daemon(uint32_t flags, uint64_t ident, const char* format, va_list args) {
  QuietPrivScope as_daemon(PRIV_QUARLO);
  // A message can ask for a back trace itself, even when the process-wide header flags do not.
  uint32_t header_flags = (flags & D_BACKTRACE) | dprintf_header_flags;
  DebugHeaderInfo info;
  struct tm calendar {};
  fill_header_time(header_flags, info, &calendar);
  info.ident = ident;
  void* frames[max_backtrace_frames];
  if (header_flags & D_BACKTRACE) {
    capture_backtrace(info, frames);
    // With no frames captured the flag is dropped, so the header flags passed on do not announce
    // an empty trace.
    if (info.num_backtrace == 0) header_flags &= ~D_BACKTRACE;
  }

  message_buffer.clear();
  va_list copy;
  // append_format_va uses up the list it is given, so it gets a copy and the caller's args stay
  // usable.
  va_copy(copy, args);
  const bool formatted = append_format_va(message_buffer, format, copy);
  va_end(copy);
  if (!formatted) dprintf_fatal(errno, "Error writing to debug buffer\n");

  // Without any output the message goes to standard error through a temporary output, which is
  // given the ordinary stream writer.
  if (!DebugLogs || DebugLogs->empty()) {
    DebugOutput err;
    err.kind = DebugOutputStderr;
    err.fp = stderr;
    err.writer = dprintf_write_to_stream;
    dprintf_write_to_stream(flags, header_flags, info, message_buffer.c_str(), &err);
    err.fp = nullptr;
  } else {
    for (DebugOutput& out : *DebugLogs) {
      if (!output_takes(out, flags)) continue;
      if (out.kind == DebugOutputStdout) {
        out.fp = stdout;
      } else if (out.kind == DebugOutputStderr) {
        out.fp = stderr;
      } else if (out.kind == DebugOutputFile) {
        // A file output is opened for each message and released after it. When the opening reports
        // failure only this output misses the message, and the loop goes on with the others.
        if (!out.open_for_write(nullptr, false, out.dont_panic)) continue;
      }
      out.writer(flags, header_flags, info, message_buffer.c_str(), &out);
      if (out.kind == DebugOutputFile) out.close_after_write();
    }
  }
}

}  // namespace

void dprintf_va(uint32_t flags, uint64_t ident, const char* format, va_list args) {
  // Order matters here: the fatal flag first, then the queue, then the filter, and the critical
  // section last. Unwanted messages therefore never wait for the lock. errno is saved and
  // restored, so a caller can log between a failed call and its own look at errno.
  if (fatal_flag.load()) return;
  if (!configured.load()) {
    // Queued unfiltered; the masks in force at the flush decide. The
    // configured flag is checked again and the text queued under the one
    // lock, so no flush can slip in between.
    const int saved = errno;
    std::unique_lock<std::mutex> lk(queue_mutex);
    if (!configured.load()) {
      va_list copy;
      va_copy(copy, args);
      const auto pushed = message_queue().push(flags, format, copy);
      va_end(copy);
      // Released before EXCEPT, because queue_mutex is not recursive and any message logged on the
      // way out would need it again.
      lk.unlock();
      if (pushed == PackedMessageQueue::Pushed::kOutOfMemory) EXCEPT("Out of memory!");
      errno = saved;
      return;
    }
    lk.unlock();
    errno = saved;
  }
  if (!message_is_wanted(flags)) return;

  std::lock_guard<std::recursive_mutex> guard(dprintf_critical_section());
  const int saved_errno = errno;
  // Having the lock and still finding in_write set means this same thread logged from inside a
  // write. Going on would overwrite the shared buffers in use, so the message is dropped.
  // PRIV_USER_FINAL is tested here because write_as_daemon would switch to another identity.
  if (current_priv_state() == PRIV_USER_FINAL || in_write) {
    errno = saved_errno;
    return;
  }
  in_write = true;
  writing_on_this_thread = true;
  write_as_daemon(flags, ident, format, args);
  ++message_count;
  in_write = false;
  writing_on_this_thread = false;
  errno = saved_errno;
}

// ---- the queue ----------------------------------------------------------------

void dprintf_queue_message(uint32_t flags, const char* format, va_list args) {
  // Queues whether or not logging is configured, so the text appears only after a
  // dprintf_flush_queue. It uses up args.
  std::unique_lock<std::mutex> lk(queue_mutex);
  const auto pushed = message_queue().push(flags, format, args);
  lk.unlock();
  if (pushed == PackedMessageQueue::Pushed::kOutOfMemory) EXCEPT("Out of memory!");
}

void dprintf_queue(uint32_t flags, const char* format, ...) {
  va_list args;
  va_start(args, format);
  dprintf_queue_message(flags, format, args);
  va_end(args);
}

// Takes the whole queue under the lock and writes it after letting go, so slow output holds up
// nobody who waits for queue_mutex. Before configuration it does nothing and the messages stay
// queued. The lines carry the time of the flush, as the header is made by dprintf.
void dprintf_flush_queue() {
  PackedMessageQueue pending;
  {
    std::lock_guard<std::mutex> lk(queue_mutex);
    if (!configured.load() || message_queue().empty()) return;
    pending.swap(message_queue());
  }
  // The text is already formatted and goes in as an argument, so a '%' in it is not read as a
  // conversion.
  pending.for_each([](uint32_t flags, const char* text) { dprintf(flags, "%s", text); });
  if (pending.dropped() != 0) {
    dprintf(D_ALWAYS,
            "%zu messages logged before logging was set up were dropped, past the first %zu "
            "bytes\n",
            pending.dropped(), pending.byteLimit());
  }
}

// ---- the header -----------------------------------------------------------------

const char* dprintf_format_header(uint32_t msg_flags, uint32_t header_flags,
                                  DebugHeaderInfo& info) {
  // The low eight bits of the message flags are masked out so that the category cannot switch on
  // header options; the higher bits can. The returned text lies in header_buffer and holds until
  // the next call, and null means that no header is wanted.
  const uint32_t merged = header_flags | (msg_flags & ~0xFFu);
  if (merged & D_NOHEADER) return nullptr;
  header_buffer.clear();
  bool ok = true;

  int64_t seconds = info.seconds;
  int milliseconds = 0;
  if (merged & D_SUB_SECOND) {
    // Rounds to the nearest millisecond: 1499 microseconds give 1 and 1500 give 2. From 999500 up
    // the result would be 1000, which does not fit three digits, so the second is carried and the
    // milliseconds start at 0.
    milliseconds = (info.microseconds + 500) / 1000;
    if (info.microseconds + 500 >= 1000000) {
      seconds += 1;
      milliseconds = 0;
    }
  }
  if (merged & D_TIMESTAMP) {
    if (merged & D_SUB_SECOND) {
      ok = ok && append_format(header_buffer, "%lld.%03d ", static_cast<long long>(seconds),
                               milliseconds);
    } else {
      ok = ok && append_format(header_buffer, "%lld ", static_cast<long long>(seconds));
    }
  } else {
    struct tm later {};
    const struct tm* calendar = info.calendar;
    // The ready-made calendar fits only the unrounded second; after a carry, or when there is
    // none, it is worked out again.
    if (!calendar || seconds != info.seconds) {
      const time_t t = static_cast<time_t>(seconds);
      calendar = localtime_r(&t, &later);
    }
    if (dprintf_time_format.empty()) dprintf_time_format = "%m/%d/%y %H:%M:%S";
    // Emptied so that a failed conversion prints no time rather than that of an earlier message.
    time_text[0] = '\0';
    if (calendar) strftime(time_text, sizeof time_text, dprintf_time_format.c_str(), calendar);
    if (merged & D_SUB_SECOND) {
      ok = ok && append_format(header_buffer, "%s.%03d ", time_text, milliseconds);
    } else {
      ok = ok && append_format(header_buffer, "%s ", time_text);
    }
  }
  if (merged & D_FDS) {
    // open returns the lowest free descriptor, so the number printed shows how far the table is
    // filled. A value that climbs through the log points to descriptors left open. It is closed
    // again at once, and a failed open prints 0.
    const int fd = safe_open_wrapper("/dev/null", _O_RDONLY | _O_NOINHERIT, 0644);
    ok = ok && append_format(header_buffer, "(fd:%d) ", fd < 0 ? 0 : fd);
    if (fd >= 0) quarlo_platform::close_descriptor(fd);
  }
  if (merged & D_PID)
    ok = ok && append_format(header_buffer, "(pid:%d) ",
                             static_cast<int>(quarlo_platform::current_process_id()));
  const int tid = thread_pool_current_tid();
  if (tid > 0) ok = ok && append_format(header_buffer, "(tid:%d) ", tid);
  if (merged & D_IDENT) {
    ok = ok &&
         append_format(header_buffer, "(cid:%llu) ", static_cast<unsigned long long>(info.ident));
  }
  if (merged & D_BACKTRACE) {
    ok = ok && append_format(header_buffer, "(bt:%04x:%d) ", info.backtrace_id, info.num_backtrace);
  }
  if (merged & D_CAT) {
    char level[16] = "";
    if (msg_flags & D_VERBOSE_MASK) {
      // D_VERBOSE prints as ":2". Without it, bits 8 and 9 hold the level less one, so a 2 there
      // prints ":3". A message with no verbosity bits shows its category alone.
      snprintf(level, sizeof level, ":%d",
               (msg_flags & D_VERBOSE) ? 2 : static_cast<int>(((msg_flags >> 8) & 3) + 1));
    }
    ok = ok && append_format(header_buffer, "(%s%s%s) ",
                             debug_category_name(static_cast<int>(msg_flags & D_CATEGORY_MASK)),
                             level, (msg_flags & D_FAILURE) ? "|D_FAILURE" : "");
  }
  // Once one piece fails, the && chain skips the later ones, and the failure is dealt with here
  // once.
  if (!ok) dprintf_fatal(errno, "Error writing to debug header\n");
  return header_buffer.c_str();
}

// ---- writers -----------------------------------------------------------------

void dprintf_write_to_stream(uint32_t msg_flags, uint32_t header_flags, DebugHeaderInfo& info,
                             const char* message, DebugOutput* out) {
  // Adds the output's own header options to those of the process and the message, so two outputs
  // can show the same message with different headers.
  header_flags |= out->header_flags;
  line_buffer.clear();
  if (const char* header = dprintf_format_header(msg_flags, header_flags, info)) {
    if (!append_format(line_buffer, "%s", header)) {
      dprintf_fatal(errno, "Error writing to debug header\n");
    }
  }
  if (!append_format(line_buffer, "%s", message)) {
    dprintf_fatal(errno, "Error writing to debug message\n");
  }
  if ((header_flags & D_BACKTRACE) && info.num_backtrace > 0) {
    const unsigned id = static_cast<unsigned>(info.backtrace_id) & 0xFFFF;
    // Frame lines are written the first time an id appears; later messages show just the id in the
    // header. Id 0x1234 is 4660, which is byte 582, bit 4.
    if (!(backtraces_seen[id / 8] & (1u << (id % 8)))) {
      backtraces_seen[id / 8] |= static_cast<uint8_t>(1u << (id % 8));
      append_format(line_buffer, "\tBacktrace bt:%04x:%d is\n", info.backtrace_id,
                    info.num_backtrace);
      append_frame_lines(line_buffer, info);
    }
  }
  if (!out->fp) return;
  // The line goes straight to the descriptor, past the stream's buffer. Text already waiting in
  // the stream must leave first, or it would come out after this line.
  fflush(out->fp);
  write_all(fileno(out->fp), line_buffer.data(), line_buffer.size());
}

// Sends the message alone, with no header, and ignores the output's settings.
void dprintf_write_to_debugger(uint32_t, uint32_t, DebugHeaderInfo&, const char* message,
                               DebugOutput*) {
  // The host's debugger channel is standard error.
  write_all(fileno(stderr), message, strlen(message));
}

void dprintf_write_to_buffer(uint32_t msg_flags, uint32_t header_flags, DebugHeaderInfo& info,
                             const char* message, DebugOutput* out) {
  // An output without a sink swallows the message. The text goes through the stream's own
  // buffering and is not flushed here.
  if (!out->sink) return;
  if (const char* header = dprintf_format_header(msg_flags, header_flags, info)) {
    fputs(header, out->sink);
  }
  fputs(message, out->sink);
}

void dprintf_to_output(DebugOutput* out, const char* format, ...) {
  // Writes to one given output, whatever its categories, without queueing, locking or opening
  // anything. The stream and buffer writers use the shared header buffer, so call it with the
  // critical section held and the output ready. The local string leaves message_buffer alone, so a
  // message being written at that moment stays intact.
  std::string text;
  va_list args;
  va_start(args, format);
  const bool ok = append_format_va(text, format, args);
  va_end(args);
  if (!ok) return;
  uint32_t header_flags = dprintf_header_flags;
  DebugHeaderInfo info;
  struct tm calendar {};
  fill_header_time(header_flags, info, &calendar);
  void* frames[max_backtrace_frames];
  if (header_flags & D_BACKTRACE) {
    capture_backtrace(info, frames);
    if (info.num_backtrace == 0) header_flags &= ~D_BACKTRACE;
  }
  out->writer(D_ALWAYS, header_flags, info, text.c_str(), out);
}

// ---- failure -------------------------------------------------------------------

void dprintf_fatal(int error_number, const char* message) {
  // Reports a logging failure without using dprintf, then ends the process with status 44. The
  // first caller does the work, and the exchange makes sure there is only one.
  static std::atomic<bool> entered{false};
  static std::atomic<std::thread::id> first_thread{};
  if (entered.exchange(true)) {
    // Another thread is already ending the process; a nested call from the
    // same thread falls through to the exit below.
    if (first_thread.load() != std::this_thread::get_id()) {
      // Sleeping here, rather than returning or exiting, leaves the first thread time to finish
      // its report. A caller that arrives before first_thread is stored also ends up here, as the
      // empty id matches no running thread.
      for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
    fflush(stderr);
    // A nested failure can come from the clean-up or exit handlers below, so this leaves without
    // running them again.
    std::_Exit(44);
  }
  first_thread.store(std::this_thread::get_id());

  // Local strings are used because the shared buffers may be in the middle of the write that
  // failed.
  std::string text;
  const time_t now = time(nullptr);
  if (dprintf_header_flags & D_TIMESTAMP) {
    append_format(text, "%lld ", static_cast<long long>(now));
  } else {
    struct tm tm {};
    localtime_r(&now, &tm);
    append_format(text, "%d/%d %02d:%02d:%02d ", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
  }
  append_format(text, "dprintf() had a fatal error in pid %d\n",
                static_cast<int>(quarlo_platform::current_process_id()));
  std::string errno_text;
  if (error_number != 0) {
    append_format(errno_text, " errno: %d (%s)", error_number, strerror(error_number));
  }

  bool reported = false;
  std::string report_dir;
  if (dprintf_log_dir_for_report(&report_dir)) {
    std::string path = report_dir + "/dprintf_failure." + my_subsystem_name();
    // In the log directory, which may be another account's: no link there
    // is followed, no file of that account written.
    if (FILE* report = safe_fdopen(
            quarlo_platform::open_own_file(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC, 0644),
            "wN")) {
      fprintf(report, "%s%s%s\n", text.c_str(), message ? message : "", errno_text.c_str());
      fclose_wrapper(report, 10);
      reported = true;
    }
  }
  // Without a log directory, or when the report file cannot be opened, standard error gets the
  // same text.
  if (!reported) {
    fprintf(stderr, "%s%s%s\n", text.c_str(), message ? message : "", errno_text.c_str());
  }

  // Set before the clean-up, so that anything logged while unlocking, closing files or running
  // exit handlers is dropped instead of starting another write.
  fatal_flag.store(true);
  dprintf_unlock_log();
  dprintf_close_all_files();
  fflush(stderr);
  // Unlike _Exit above, exit runs static destructors, among them the one that dumps error_buffer.
  exit(44);
}

// ---- settings -------------------------------------------------------------------

bool dprintf_log_dir_for_report(std::string* dir) {
  // Copies the directory under its lock, so the caller's string stays valid when the settings
  // change. Without a directory dir is left as it was.
  std::lock_guard<std::mutex> lk(log_dir_guard);
  if (!have_log_dir) return false;
  *dir = log_dir;
  return true;
}

// Each group of settings is applied only if its set_ flag is on; the others keep their values.
// log_dir_guard is taken inside the critical section and released before the next group, so it is
// never held during other work.
void dprintf_apply_settings(const LogSettings& settings) {
  std::lock_guard<std::recursive_mutex> guard(dprintf_critical_section());
  if (settings.set_log_dir) {
    std::lock_guard<std::mutex> lk(log_dir_guard);
    have_log_dir = settings.have_log_dir;
    log_dir = settings.log_dir;
  }
  if (settings.set_time_format) dprintf_time_format = settings.time_format;
  if (settings.set_locks) {
    LogLockState& s = log_lock_state();
    // All three must agree for the lock to count as unchanged. In that case the open descriptor
    // and mutex are kept, and applying the same settings again does not let go of a lock.
    const bool same_lock = s.has_lock_path == settings.has_lock_path &&
                           s.lock_path == settings.lock_path && s.via_mutex == settings.via_mutex;
    if (!same_lock) {
      // Another lock from now on: let go of the old one and its file.
      dprintf_unlock_log();
      if (s.fd >= 0) quarlo_platform::close_descriptor(s.fd);
      s.fd = -1;
      s.mutex.reset();
      s.mutex_problem.clear();
    }
    s.lock_on_every_open = settings.lock_on_every_open;
    s.via_mutex = settings.via_mutex;
    s.has_lock_path = settings.has_lock_path;
    s.lock_path = settings.lock_path;
    // Kept open only while no lock path is configured.
    s.keep_open = !settings.has_lock_path && settings.keep_open;
  }
}

// ---- small queries -------------------------------------------------------------

int dprintf_message_count() { return message_count; }

int64_t dprintf_main_log_time() { return main_log_time; }

// Keeps the later of the change and modification times for dprintf_main_log_time. A failed stat
// stores the negated errno, so a negative value marks an error.
void dprintf_record_main_log_time(const char* path) {
  quarlo_platform::FileStat st{};
  if (quarlo_platform::stat_path(path, &st) != 0) {
    main_log_time = -errno;
    return;
  }
  main_log_time = st.change_time > st.modification_time ? st.change_time : st.modification_time;
}

// Describes the first output only, combining its header flags with the process-wide ones. Without
// outputs nothing is logged.
void dprintf_print_categories() {
  if (!DebugLogs || DebugLogs->empty()) return;
  const DebugOutput& first = DebugLogs->front();
  const std::string text = debug_categories_text(
      first.categories, first.header_flags | dprintf_header_flags, first.accepts_all);
  dprintf(D_ALWAYS, "Daemon Log is logging: %s\n", text.c_str());
}

// Treats the first output in the list as the main log and does nothing until logging is
// configured. The identity is switched for the touch alone and goes back when the scope ends.
void dprintf_touch_main_log() {
  if (!configured.load() || !DebugLogs || DebugLogs->empty()) return;
  QuietPrivScope as_daemon(PRIV_QUARLO);
  quarlo_platform::touch_file_times(DebugLogs->front().path.c_str());
}

// Ends the queueing phase without setting up any output: the list may stay empty, and messages
// then go to standard error. The critical section is left before dprintf_set_configured takes
// queue_mutex.
void dprintf_mark_configured() {
  {
    std::lock_guard<std::recursive_mutex> guard(dprintf_critical_section());
    if (!DebugLogs) DebugLogs = new std::vector<DebugOutput>;
  }
  dprintf_set_configured();
}

// Adds to fds without clearing it. insert does not replace, so a descriptor already in the map
// keeps its value. The result tells whether some output had an open stream.
bool dprintf_collect_log_fds(std::map<int, bool>& fds) {
  bool any = false;
  if (!DebugLogs) return false;
  for (const DebugOutput& out : *DebugLogs) {
    if (out.fp) {
      fds.insert({fileno(out.fp), true});
      any = true;
    }
  }
  return any;
}

// ---- the error buffer ------------------------------------------------------------

FILE* dprintf_error_buffer() { return error_buffer.stream; }

int dprintf_write_error_buffer(FILE* target, bool reset) {
  if (!target || !error_buffer.stream) return 0;
  // Brings data and size up to date; without it the newest text would be missing.
  fflush(error_buffer.stream);
  if (error_buffer.size == 0) return 0;
  const size_t written = fwrite(error_buffer.data, 1, error_buffer.size, target);
  if (reset) {
    // The text stays; the stream is simply ready for more.
    clearerr(error_buffer.stream);
  }
  return static_cast<int>(written);
}

// The destructor of error_buffer writes to target at exit, so the stream must stay open until then
// or be replaced with null. The earlier target is returned so that a caller can put it back.
FILE* dprintf_set_error_buffer_target(FILE* target) {
  FILE* previous = error_buffer.target;
  error_buffer.target = target;
  return previous;
}

// Affects only the dump at exit; dprintf_write_error_buffer still works when this is off.
void dprintf_set_error_buffer_enabled(bool enabled) { error_buffer.enabled = enabled; }

// ---- scope traces and small helpers ------------------------------------------------

DprintfScopeTrace::DprintfScopeTrace(bool log_entry, uint32_t flags, const char* format, ...)
    : flags_(flags) {
  // The text is formatted once and kept, so the arguments need not outlive the constructor and
  // both lines show the same words. log_entry suppresses only the entering line.
  va_list args;
  va_start(args, format);
  append_format_va(text_, format, args);
  va_end(args);
  if (log_entry) dprintf(flags_, "entering %s", text_.c_str());
}

// The two spaces make "leaving" as wide as "entering ", so the texts line up in the log.
DprintfScopeTrace::~DprintfScopeTrace() { dprintf(flags_, "leaving  %s", text_.c_str()); }

int dprintf_get_output_statistics(int64_t* a, int64_t* b, int32_t* c, int32_t* d) {
  if (a) *a = 0;
  if (b) *b = 0;
  if (c) *c = 0;
  if (d) *d = 0;
  return 0;
}

}  // namespace quarlo
