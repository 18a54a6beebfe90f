// The runtime's logging call and the outputs behind it.
//
// Every message goes through dprintf (flags word, printf format, arguments).
// The flags word names one of 32 categories (bits 0-4), a verbosity
// (bits 8-10), D_FAILURE (always wanted) and header options (bits 24-31).
// Three process-wide masks decide which messages are wanted. Messages logged
// before any output is installed are queued and written, filtered by the
// masks then in force, once outputs exist.
//
// Writing happens under one process-wide re-entrant lock; a message logged
// from inside a write (by a writer or a privilege switch) is dropped, never
// written recursively. errno is the same after a call as before it. When
// logging itself fails the process ends with status 44 after leaving a
// report in "<LOG>/dprintf_failure.<subsystem>".
//
// Declared here, below every room that logs; the outputs and the writing are
// defined in log_files/, above the files and accounts rooms they use.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

namespace quarlo {

// ---- the flags word -----------------------------------------------------------

constexpr uint32_t D_ALWAYS = 0;
constexpr uint32_t D_ERROR = 1;
constexpr uint32_t D_STATUS = 2;
constexpr uint32_t D_GENERAL = 3;
constexpr uint32_t D_JOB = 4;
constexpr uint32_t D_MACHINE = 5;
constexpr uint32_t D_CONFIG = 6;
constexpr uint32_t D_PROTOCOL = 7;
constexpr uint32_t D_PRIV = 8;
constexpr uint32_t D_DAEMONCORE = 9;
constexpr uint32_t D_SECURITY = 11;
constexpr uint32_t D_COMMAND = 12;
constexpr uint32_t D_MATCH = 13;
constexpr uint32_t D_NETWORK = 14;
constexpr uint32_t D_KEYBOARD = 15;
constexpr uint32_t D_PROCFAMILY = 16;
constexpr uint32_t D_IDLE = 17;
constexpr uint32_t D_THREADS = 18;
constexpr uint32_t D_ACCOUNTANT = 19;
constexpr uint32_t D_SYSCALLS = 20;
constexpr uint32_t D_CKPT = 21;
constexpr uint32_t D_HOSTNAME = 22;
constexpr uint32_t D_PERF_TRACE = 23;
constexpr uint32_t D_LOAD = 24;
constexpr uint32_t D_PROC = 25;
constexpr uint32_t D_NFS = 26;
constexpr uint32_t D_AUDIT = 27;
constexpr uint32_t D_TEST = 28;
constexpr uint32_t D_STATS = 29;
constexpr uint32_t D_MATERIALIZE = 30;
constexpr uint32_t D_31 = 31;

constexpr uint32_t D_CATEGORY_MASK = 0x1F;
constexpr uint32_t D_VERBOSE_MASK = 0x700;  // a message with any of these bits is verbose
constexpr uint32_t D_VERBOSE = 0x400;       // the verbose side of a category (level 2)
// Full debug: D_ALWAYS at the verbose level.
constexpr uint32_t D_FULLDEBUG = D_ALWAYS | D_VERBOSE;
constexpr uint32_t D_SECURITY_VERBOSE = D_SECURITY | D_VERBOSE;
constexpr uint32_t D_NETWORK_VERBOSE = D_NETWORK | D_VERBOSE;
constexpr uint32_t D_EXPR = 0x800;
constexpr uint32_t D_FAILURE = 0x1000;
constexpr uint32_t D_BACKTRACE = 0x1000000;
constexpr uint32_t D_IDENT = 0x2000000;
constexpr uint32_t D_SUB_SECOND = 0x4000000;
constexpr uint32_t D_TIMESTAMP = 0x8000000;
constexpr uint32_t D_PID = 0x10000000;
constexpr uint32_t D_FDS = 0x20000000;
constexpr uint32_t D_CAT = 0x40000000;
constexpr uint32_t D_NOHEADER = 0x80000000;

// The category name of number n (0..31), "D_FULLDEBUG" for 10.
const char* debug_category_name(int n);

// The process-wide masks, all 0 at start, replaced by every installation of
// outputs. Atomic: every logging call reads them before it takes the
// critical section.
extern std::atomic<uint32_t> dprintf_header_flags;
extern std::atomic<uint32_t> dprintf_basic_categories;
extern std::atomic<uint32_t> dprintf_verbose_categories;

// ---- logging calls ------------------------------------------------------------

// Whether the masks in force take the category of flags: the verbose mask
// for a verbose message (any of D_VERBOSE_MASK), else the basic one. Lets a
// caller skip building a costly message nobody will read.
bool dprintf_category_enabled(uint32_t flags);

void dprintf(uint32_t flags, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The same as dprintf.
void quarlo_dprintf(uint32_t flags, const char* format, ...) __attribute__((format(printf, 2, 3)));
// With an identifier that the header prints as "(cid:%llu) " under D_IDENT.
void dprintf_ident(uint32_t flags, uint64_t ident, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void dprintf_va(uint32_t flags, uint64_t ident, const char* format, va_list args);

// ---- category lists -----------------------------------------------------------

// Parses a category list ("D_FULLDEBUG D_SECURITY:2 -D_PID", separators
// "|, ") into the caller's masks; text may be NULL.
void parse_debug_flags(const char* text, uint32_t flags, uint32_t* header, uint32_t* basic,
                       uint32_t* verbose);
// Adds flags' own category (made verbose when flags is) and then parses.
void merge_debug_flags(const char* text, uint32_t flags, uint32_t* header, uint32_t* basic,
                       uint32_t* verbose);
// Sets the process-wide masks from D_ALWAYS, D_ERROR, D_STATUS plus text.
void dprintf_set_flags(const char* text, uint32_t flags);
// The same as dprintf_set_flags.
void set_debug_flags(const char* text, uint32_t flags);
// The category list text of an output, the inverse of the parser.
std::string debug_categories_text(uint32_t categories, uint32_t header_flags, bool accepts_all);

// ---- outputs ------------------------------------------------------------------

// One requested output (a configuration row).
struct DebugOutputConfig {
  uint32_t categories = 0;
  std::string path;     // file path, "1>", "2>", "OUTDBGSTR", ">BUFFER"; empty: no output
  int64_t max_log = 0;  // bytes, or seconds with rotate_by_time; 0: no limit
  int max_num = 0;      // rotated files to keep
  bool truncate_on_open = false;
  bool accepts_all = false;
  bool rotate_by_time = false;
  uint32_t header_flags = 0;
  uint32_t verbose_categories = 0;
  // The setting that named path, for a message that cannot open it; empty
  // when the path was made from LOG.
  std::string knob;
};

struct DebugHeaderInfo {
  int64_t seconds = 0;
  int32_t microseconds = 0;
  const struct tm* calendar = nullptr;  // local time of seconds; none with D_TIMESTAMP
  uint64_t ident = 0;
  int backtrace_id = 0;
  int num_backtrace = 0;
  void** backtrace = nullptr;
};

struct DebugOutput;
using DebugWriter = void (*)(uint32_t msg_flags, uint32_t header_flags, DebugHeaderInfo& info,
                             const char* message, DebugOutput* out);

enum DebugOutputKind {
  DebugOutputFile = 0,
  DebugOutputStdout = 1,
  DebugOutputStderr = 2,
  DebugOutputSink = 3
};

// One installed output.
struct DebugOutput {
  int kind = DebugOutputStdout;
  FILE* fp = nullptr;       // for files only while a write is under way (or in keep-open mode)
  uint32_t categories = 0;  // 0: every category
  uint32_t header_flags = 0;
  std::string path;
  int64_t max_log = 0;
  int64_t log_zero = 0;  // start of the current file, for time rotation
  // The file log zero was read from (device and inode): another writer may
  // have rotated it away since, and then log zero belongs to no current file.
  uint64_t log_zero_device = 0;
  uint64_t log_zero_inode = 0;
  // The file fp has open (device and inode), read once when it was opened:
  // the check that the path still names it then stats only the path.
  uint64_t open_device = 0;
  uint64_t open_inode = 0;
  bool open_identity_known = false;
  int max_num = 0;
  bool truncate_on_open = false;
  bool accepts_all = false;
  bool rotate_by_time = false;
  bool dont_panic = false;
  FILE* sink = nullptr;  // the in-memory buffer of ">BUFFER"
  DebugWriter writer = nullptr;

  DebugOutput() = default;
  explicit DebugOutput(const DebugOutputConfig& config);
  ~DebugOutput();
  DebugOutput(DebugOutput&& other) noexcept;
  DebugOutput& operator=(DebugOutput&& other) noexcept;
  DebugOutput(const DebugOutput&) = delete;
  DebugOutput& operator=(const DebugOutput&) = delete;

  // The file cycle: lock (when configured), open, check the limit and
  // rotate, ... write ..., flush, unlock, close. A NULL mode means "aN".
  FILE* open_for_write(const char* mode, bool force_lock, bool dont_panic);
  FILE* open_file(const char* mode, bool dont_panic);
  void close_after_write();
  void close_file();
  bool try_open(bool truncate, bool dont_panic);
  // Renames the full file away and starts a new one; returns the new stream.
  FILE* rotate(bool dont_panic, int64_t time);
  // True when the open stream is still the file the path names.
  bool stream_is_current_file() const;
};

// Writers.
void dprintf_write_to_stream(uint32_t msg_flags, uint32_t header_flags, DebugHeaderInfo& info,
                             const char* message, DebugOutput* out);
void dprintf_write_to_debugger(uint32_t msg_flags, uint32_t header_flags, DebugHeaderInfo& info,
                               const char* message, DebugOutput* out);
void dprintf_write_to_buffer(uint32_t msg_flags, uint32_t header_flags, DebugHeaderInfo& info,
                             const char* message, DebugOutput* out);

// ---- the core -----------------------------------------------------------------

void dprintf_queue_message(uint32_t flags, const char* format, va_list args);
void dprintf_queue(uint32_t flags, const char* format, ...) __attribute__((format(printf, 2, 3)));
void dprintf_flush_queue();
// The header text (valid until the next message), or NULL under D_NOHEADER.
const char* dprintf_format_header(uint32_t msg_flags, uint32_t header_flags, DebugHeaderInfo& info);
// One line to one output only, with the global header options.
void dprintf_to_output(DebugOutput* out, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// Logging failed: report and end the process with status 44.
[[noreturn]] void dprintf_fatal(int error_number, const char* message);

int dprintf_message_count();
int64_t dprintf_main_log_time();
void dprintf_print_categories();
void dprintf_touch_main_log();
void dprintf_mark_configured();
bool dprintf_is_configured();
bool dprintf_collect_log_fds(std::map<int, bool>& fds);

// The in-memory buffer that tools show after an error.
FILE* dprintf_error_buffer();
int dprintf_write_error_buffer(FILE* target, bool reset);
FILE* dprintf_set_error_buffer_target(FILE* target);
void dprintf_set_error_buffer_enabled(bool enabled);

// Logs "entering %s" (when asked) now and "leaving  %s" when it goes.
class DprintfScopeTrace {
 public:
  DprintfScopeTrace(bool log_entry, uint32_t flags, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  ~DprintfScopeTrace();
  DprintfScopeTrace(const DprintfScopeTrace&) = delete;
  DprintfScopeTrace& operator=(const DprintfScopeTrace&) = delete;

 private:
  uint32_t flags_;
  std::string text_;
};

// Monotonic seconds.
double hires_clock_seconds();
// Bytes as lower-case hex pairs (blank-separated unless compact).
char* hex_dump_bytes(char* buffer, const unsigned char* data, int length, bool compact);
// The same text as a string: "0b 00 01", or "0b0001" when compact.
std::string hex_text(const unsigned char* data, int length, bool compact);

// Crash output without heap or stdio: to the main log file, else standard
// error. Placeholders "%[x|X][s]<digit>" select values; 'X' prints 16 digits.
void dprintf_raw_write_main_log(const char* format, const uint64_t* values, int count);
void dprintf_write_stack_dump();

// Kept for callers that read per-output statistics; there are none to read.
int dprintf_get_output_statistics(int64_t* a, int64_t* b, int32_t* c, int32_t* d);

// ---- set-up -------------------------------------------------------------------

int dprintf_setup_from_params(const char* subsys, DebugOutputConfig* rows, int max_rows);
int dprintf_setup_for_tool(const char* subsys, const char* ignored, const char* path);
int dprintf_setup_error_buffer(uint32_t flags);
void dprintf_install_outputs(const DebugOutputConfig* rows, int count);
bool dprintf_logs_to_stderr();
int dprintf_set_dont_panic(int flag);
bool parse_size_or_duration(const char* text, int64_t* value, bool* is_time);
int camel_case_name(char* text);

// ---- log files and their lock -------------------------------------------------

void dprintf_close_all_files();
void dprintf_lock_log();
void dprintf_unlock_log();
bool dprintf_set_rotation_enabled(bool enabled);
double dprintf_lock_wait_ratio();
void dprintf_reset_lock_wait();
int fclose_wrapper(FILE* stream, int max_retries);

}  // namespace quarlo
