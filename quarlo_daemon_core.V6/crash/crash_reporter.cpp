/*
 * Catches a fatal fault, writes a text report of it to a file and then passes the fault on.
 * Enabling prepares the stack walker, records the reporter in a file-wide pointer and installs a
 * static handler, which finds its reporter through that pointer; so one reporter is active at a
 * time, the last enabled. The report turns the signal into an exception code, then gives the
 * fault's place, the registers and the call stack, unwound if possible and otherwise followed
 * through frame pointers. Its text goes from a stack buffer straight to the file descriptor.
 */
#include "quarlo_daemon_core.V6/crash/crash_reporter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quarlo_daemon_core.V6/crash/exception_names.h"
#include "quarlo_platform/faults/fault_signals.h"
#include "quarlo_platform/faults/modules.h"
#include "quarlo_platform/faults/stack_walk.h"
#include "quarlo_platform/processes/processes.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {
namespace {

using quarlo_platform::FaultAccess;
using quarlo_platform::FaultRecord;

// A pointer as the report prints it: 16 upper-case hexadecimal digits.
#define REPORT_POINTER "%016" PRIXPTR

// The handler is a static function without an object, so what it needs is kept at file scope. This
// is null while no reporter is enabled.
CrashReporter* active_reporter = nullptr;
bool stack_walker_ready = false;
// Set through one reporter but shared by all of them.
bool frame_pointer_walk_forced = false;

// Access kinds as the report's access-violation description numbers them.
constexpr uintptr_t kAccessRead = 0;
constexpr uintptr_t kAccessWrite = 1;
constexpr uintptr_t kAccessExecute = 8;

// A fault told the way the report describes it: a code and its parameters.
struct Exception {
  uint32_t code;
  // How many of the parameters mean something; the rest stay zero.
  int parameter_count;
  uintptr_t parameters[3];
};

bool is_stack_overflow(const FaultRecord& fault) {
  // An access just beside the stack pointer that faults is the stack
  // running into its guard.
  constexpr uintptr_t kNear = 64 * 1024;
  const uintptr_t sp = static_cast<uintptr_t>(fault.registers.rsp);
  const uintptr_t address = fault.address;
  // The addresses are unsigned, so the smaller is taken from the larger. With rsp at 0x70000000, a
  // fault at 0x6FFFF000 is 4096 bytes away and counts as overflow; one at 0x6FFE0000 is 131072
  // away and does not. Address 0 is left out, so a null access is never taken for an overflow.
  return !fault.raised && address != 0 && (address > sp ? address - sp : sp - address) < kNear;
}

Exception exception_from_fault(const FaultRecord& fault) {
  Exception exception{EXCEPTION_ACCESS_VIOLATION, 0, {0, 0, 0}};
  auto with_access = [&](uint32_t code) {
    exception.code = code;
    // With the kind of access unknown the parameter count stays 0, and the description then gives
    // the name alone.
    if (fault.access == FaultAccess::Unknown) return;
    exception.parameter_count = 2;
    exception.parameters[0] = fault.access == FaultAccess::Write     ? kAccessWrite
                              : fault.access == FaultAccess::Execute ? kAccessExecute
                                                                     : kAccessRead;
    exception.parameters[1] = fault.address;
  };
  switch (fault.signal) {
    case SIGSEGV:
      // Tested first, because an overflow also arrives as SIGSEGV and would otherwise be reported
      // as a plain access violation.
      if (is_stack_overflow(fault)) {
        exception.code = EXCEPTION_STACK_OVERFLOW;
      } else {
        with_access(EXCEPTION_ACCESS_VIOLATION);
      }
      break;
    case SIGBUS:
      // Misalignment has a code of its own. Other bus errors, such as touching a mapped file past
      // its end, are told as in-page errors with the address.
      if (fault.code == BUS_ADRALN) {
        exception.code = EXCEPTION_DATATYPE_MISALIGNMENT;
      } else {
        with_access(EXCEPTION_IN_PAGE_ERROR);
      }
      break;
    case SIGFPE:
      switch (fault.code) {
        case FPE_INTDIV: exception.code = EXCEPTION_INT_DIVIDE_BY_ZERO; break;
        case FPE_INTOVF: exception.code = EXCEPTION_INT_OVERFLOW; break;
        case FPE_FLTDIV: exception.code = EXCEPTION_FLT_DIVIDE_BY_ZERO; break;
        case FPE_FLTOVF: exception.code = EXCEPTION_FLT_OVERFLOW; break;
        case FPE_FLTUND: exception.code = EXCEPTION_FLT_UNDERFLOW; break;
        case FPE_FLTRES: exception.code = EXCEPTION_FLT_INEXACT_RESULT; break;
        case FPE_FLTSUB: exception.code = EXCEPTION_ARRAY_BOUNDS_EXCEEDED; break;
        // Takes FPE_FLTINV and every other code not listed above.
        default: exception.code = EXCEPTION_FLT_INVALID_OPERATION; break;
      }
      break;
    case SIGILL:
      exception.code = (fault.code == ILL_PRVOPC || fault.code == ILL_PRVREG)
                           ? EXCEPTION_PRIV_INSTRUCTION
                           : EXCEPTION_ILLEGAL_INSTRUCTION;
      break;
    case SIGTRAP:
      exception.code = fault.code == TRAP_TRACE ? EXCEPTION_SINGLE_STEP : EXCEPTION_BREAKPOINT;
      break;
    // Code 0 marks a signal that has no counterpart here; the report is still written.
    default: exception.code = 0; break;
  }
  return exception;
}

// The description after the code: the name, and for a bad access what kind
// of access it was and where.
void describe_exception(const Exception& exception, char* out, size_t size) {
  // The size check keeps room for the suffix: " WRITE", " at " and 16 digits make 26 characters
  // after the name. A smaller buffer gets the name only.
  if ((exception.code == EXCEPTION_ACCESS_VIOLATION || exception.code == EXCEPTION_IN_PAGE_ERROR) &&
      exception.parameter_count >= 2 && size >= 50) {
    exception_code_name(exception.code, out, size);
    const char* kind = exception.parameters[0] == kAccessRead      ? " READ"
                       : exception.parameters[0] == kAccessWrite   ? " WRITE"
                       : exception.parameters[0] == kAccessExecute ? " DEP"
                                                                   : "";
    size_t used = strlen(out);
    snprintf(out + used, size - used, "%s at " REPORT_POINTER, kind, exception.parameters[1]);
    if (exception.parameter_count > 2 && size >= 70) {
      used = strlen(out);
      snprintf(out + used, size - used, " NTStatus: %d", static_cast<int>(exception.parameters[2]));
    }
    return;
  }
  exception_code_name(exception.code, out, size);
}

// Formats one stretch of the report and writes it at once.
void report_text(int fd, const char* format, ...) __attribute__((format(printf, 2, 3)));
void report_text(int fd, const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  const int length = vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (length <= 0) return;
  // vsnprintf returns the length the whole text would have had, not what it stored. A text of 1500
  // characters is therefore sent as the 1023 that fit.
  size_t left =
      static_cast<size_t>(length) < sizeof text ? static_cast<size_t>(length) : sizeof text - 1;
  const char* cursor = text;
  // write may take only part of the text, so the loop goes on from where it stopped. On an error
  // the rest of this stretch is given up, and later calls still try theirs.
  while (left > 0) {
    const ssize_t written = write(fd, cursor, left);
    if (written <= 0) return;
    cursor += written;
    left -= static_cast<size_t>(written);
  }
}

// The module, segment and offset of an address; segment 0 and offset 0 when
// no module holds it.
struct Place {
  unsigned segment = 0;
  uintptr_t offset = 0;
  uintptr_t load_bias = 0;
  const char* module = "(no module)";
  bool in_module = false;
};

Place place_of(uintptr_t address, const char* program_path) {
  Place place;
  quarlo_platform::AddressLocation location{};
  if (!quarlo_platform::locate_address(address, location)) return place;
  place.segment = location.segment;
  place.offset = location.offset;
  place.load_bias = location.load_bias;
  // A module with an empty path is reported under the program's own path.
  place.module = location.module_path[0] ? location.module_path : program_path;
  place.in_module = true;
  return place;
}

// Bounds the frame arrays, which live on the handler's stack because the heap may be what broke.
// Deeper frames are left out of the report.
constexpr size_t kMaxFrames = 128;
constexpr size_t kSymbolNameSize = 512;

void write_unwound_stack(int fd, const quarlo_platform::StackFrame* frames, size_t count,
                         const char* program_path) {
  report_text(fd, "\nCall stack:\n");
  report_text(fd, "Address           Frame\n");
  for (size_t i = 0; i < count; ++i) {
    const uintptr_t pc = frames[i].program_counter;
    report_text(fd, REPORT_POINTER "  " REPORT_POINTER "  ", pc, frames[i].frame);
    // Callers' addresses are return addresses: look up the call itself, which
    // may be the last instruction of its function.
    const uintptr_t lookup = i == 0 ? pc : pc - 1;
    const Place place = place_of(lookup, program_path);
    char name[kSymbolNameSize];
    uintptr_t displacement = 0;
    if (place.in_module && quarlo_platform::find_symbol(place.module, place.load_bias, lookup, name,
                                                        sizeof name, displacement)) {
      // The displacement was measured from the lookup address, so the byte taken off is added
      // back. For a function at 0x1000 and a return address of 0x1020, the lookup at 0x101F gives
      // 0x1F and the line shows name+20.
      report_text(fd, "%s+%X\n", name, static_cast<unsigned>(displacement + (pc - lookup)));
    } else {
      // Looked up again for the address itself, so that the offset printed agrees with the address
      // column and is not one byte short.
      const Place exact = place_of(pc, program_path);
      report_text(fd, "%04X:" REPORT_POINTER " %s\n", exact.segment, exact.offset, exact.module);
    }
  }
}

void write_frame_pointer_stack(int fd, const FaultRecord& fault, const char* program_path) {
  report_text(fd, "\nCall stack:\n");
  report_text(fd, "Address           Frame             Logical addr          Module\n");
  quarlo_platform::StackFrame frames[kMaxFrames];
  // Needs only rip and rbp from the fault, but callers show up reliably only where the code was
  // built to keep frame pointers. This form prints module offsets and no symbol names.
  const size_t count = quarlo_platform::walk_frame_pointers(
      static_cast<uintptr_t>(fault.registers.rip), static_cast<uintptr_t>(fault.registers.rbp),
      frames, kMaxFrames);
  for (size_t i = 0; i < count; ++i) {
    const Place place = place_of(frames[i].program_counter, program_path);
    report_text(fd, REPORT_POINTER "  " REPORT_POINTER "  %04X:" REPORT_POINTER " %s\n",
                frames[i].program_counter, frames[i].frame, place.segment, place.offset,
                place.module);
  }
}

// "on"/"off" and their usual spellings; -1 for anything else.
int switch_value(const char* text) {
  static const char* const kOn[] = {"on", "1", "yes", "true"};
  static const char* const kOff[] = {"off", "0", "no", "false"};
  for (const char* word : kOn) {
    // The whole word must match, in either case: "ON" is accepted, while "on " with a space gives
    // -1.
    if (strcasecmp(text, word) == 0) return 1;
  }
  for (const char* word : kOff) {
    if (strcasecmp(text, word) == 0) return 0;
  }
  return -1;
}

// GCC announces the sanitizer with a macro and Clang through __has_feature, so both are asked.
bool built_with_address_sanitizer() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

}  // namespace

bool default_report_path(const char* program_path, char* out, size_t size) {
  if (!program_path || !out || size == 0) return false;
  const char* slash = strrchr(program_path, '/');
  // The dot is looked for in the file name only, so that one in a directory name is not taken for
  // an extension: /a.dir/tool becomes /a.dir/tool.RPT.
  const char* file_name = slash ? slash + 1 : program_path;
  const char* dot = strrchr(file_name, '.');
  int length = 0;
  // Only an extension of three or more characters is replaced: tool.exe becomes tool.RPT, but
  // tool.so becomes tool.so.RPT. The precision counts up to and including the dot.
  if (dot && strlen(dot + 1) >= 3) {
    length = snprintf(out, size, "%.*sRPT", static_cast<int>(dot + 1 - program_path), program_path);
  } else {
    // No extension to replace: the report must not take the program's own
    // name, so it gets one of its own.
    length = snprintf(out, size, "%s.RPT", program_path);
  }
  // A path that did not fit is emptied, so that a cut-off name is never used as a file.
  if (length < 0 || static_cast<size_t>(length) >= size) {
    out[0] = '\0';
    return false;
  }
  return true;
}

bool crash_reporter_wanted_at_startup() {
  if (const char* setting = getenv("QUARLO_CRASH_REPORTER")) {
    const int value = switch_value(setting);
    // A recognised setting wins in both directions; any other text falls through to the default,
    // as if unset.
    if (value >= 0) return value == 1;
  }
  // AddressSanitizer reports faults through handlers of its own, so in such builds the reporter
  // stays off unless asked for.
  return !built_with_address_sanitizer();
}

CrashReporter::CrashReporter() {
  if (quarlo_platform::executable_path(program_path_, sizeof program_path_)) {
    default_report_path(program_path_, report_path_, sizeof report_path_);
  }
  // Comes after the paths are set, as a fault may strike as soon as the handler is in place.
  if (crash_reporter_wanted_at_startup()) enable();
}

// Keeps the handler from reaching a destroyed object through active_reporter.
CrashReporter::~CrashReporter() { disable(); }

bool CrashReporter::setReportPath(const char* path) {
  if (!path) return false;
  const size_t length = strnlen(path, kReportPathSize);
  // The longest path taken is kReportPathSize - 1 characters, which leaves room for the NUL copied
  // with it. A refused path leaves the old one in force; an empty one is accepted and turns the
  // report file off.
  if (length >= kReportPathSize) return false;
  memcpy(report_path_, path, length + 1);
  return true;
}

bool CrashReporter::enable() {
  // The walker is resolved here, never from inside the fault handler, where
  // the loader may be the code that faulted.
  stack_walker_ready = quarlo_platform::prepare_stack_walk();
  // Set before the handler is installed, so that a fault right afterwards finds its reporter.
  active_reporter = this;
  quarlo_platform::install_fault_handler(&CrashReporter::filter);
  // False means only that the unwinder is unavailable: the handler is installed all the same, and
  // reports use the frame-pointer walk.
  return stack_walker_ready;
}

void CrashReporter::disable() {
  // A reporter that another has since replaced must not take away the newer one's handler. The
  // handler goes before the pointer is cleared.
  if (active_reporter == this) {
    quarlo_platform::remove_fault_handler();
    active_reporter = nullptr;
  }
}

bool CrashReporter::enabled() const {
  return active_reporter == this && quarlo_platform::fault_handler_installed();
}

void CrashReporter::useFramePointerWalk(bool on) { frame_pointer_walk_forced = on; }

void CrashReporter::filter(const FaultRecord& fault) {
  // The crash path logs without the heap or stdio: the fault may have
  // struck inside either.
  dprintf_raw_write_main_log("Intercepting an unhandled exception.\n", nullptr, 0);
  const CrashReporter* reporter = active_reporter;
  // Without a reporter or a path no file is written, but the fault is still logged and passed on.
  if (reporter && reporter->report_path_[0]) {
    // O_TRUNC leaves only the latest report in the file, and O_SYNC has each write reach the disk
    // before the process goes on towards its end. Mode 0600 lets only the owner read a newly
    // created file.
    const int fd =
        open(reporter->report_path_, O_WRONLY | O_CREAT | O_TRUNC | O_SYNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      dprintf_raw_write_main_log("Dropping a core file.\n", nullptr, 0);
      reporter->writeReport(fd, fault);
      close(fd);
    }
  }
  // Reached whether or not the report could be written, so the fault is not swallowed here.
  quarlo_platform::pass_fault_on(fault);
}

void CrashReporter::writeReport(int fd, const FaultRecord& fault) const {
  const Exception exception = exception_from_fault(fault);
  const quarlo_platform::FaultRegisters& r = fault.registers;

  report_text(fd, "//=====================================================\n");
  report_text(fd, "PID: %d\n", report_pid_);
  char description[256];
  describe_exception(exception, description, sizeof description);
  report_text(fd, "Exception code: %08X %s\n", exception.code, description);
  const Place fault_place = place_of(static_cast<uintptr_t>(r.rip), program_path_);
  report_text(fd, "Fault address:  " REPORT_POINTER " %02X:" REPORT_POINTER " %s\n",
              static_cast<uintptr_t>(r.rip), fault_place.segment, fault_place.offset,
              fault_place.module);

  report_text(fd, "\nRegisters:\n");
  // The labels are the 32-bit names, but the values are the full 64-bit registers: EAX shows rax.
  report_text(fd,
              "EAX: " REPORT_POINTER "\nEBX: " REPORT_POINTER "\nECX: " REPORT_POINTER
              "\nEDX: " REPORT_POINTER "\nESI: " REPORT_POINTER "\nEDI: " REPORT_POINTER "\n",
              static_cast<uintptr_t>(r.rax), static_cast<uintptr_t>(r.rbx),
              static_cast<uintptr_t>(r.rcx), static_cast<uintptr_t>(r.rdx),
              static_cast<uintptr_t>(r.rsi), static_cast<uintptr_t>(r.rdi));
  report_text(fd,
              "R8:  " REPORT_POINTER "\nR9:  " REPORT_POINTER "\nR10: " REPORT_POINTER
              "\nR11: " REPORT_POINTER "\nR12: " REPORT_POINTER "\nR13: " REPORT_POINTER
              "\nR14: " REPORT_POINTER "\nR15: " REPORT_POINTER "\n",
              static_cast<uintptr_t>(r.r8), static_cast<uintptr_t>(r.r9),
              static_cast<uintptr_t>(r.r10), static_cast<uintptr_t>(r.r11),
              static_cast<uintptr_t>(r.r12), static_cast<uintptr_t>(r.r13),
              static_cast<uintptr_t>(r.r14), static_cast<uintptr_t>(r.r15));
  report_text(fd, "CS:EIP: %04X:" REPORT_POINTER "\n", r.cs, static_cast<uintptr_t>(r.rip));
  report_text(fd, "SS:ESP: %04X:" REPORT_POINTER "  EBP:" REPORT_POINTER "\n", r.ss,
              static_cast<uintptr_t>(r.rsp), static_cast<uintptr_t>(r.rbp));
  report_text(fd, "DS:%04X  ES:%04X  FS:%04X  GS:%04X\n", r.ds, r.es, r.fs, r.gs);
  report_text(fd, "Flags: %08X\n", static_cast<unsigned>(r.eflags));

  quarlo_platform::StackFrame frames[kMaxFrames];
  // A count of 0 covers three cases: no unwinder, the frame-pointer walk forced, or an unwind that
  // found nothing. All of them fall back to the frame-pointer walk below.
  const size_t count = stack_walker_ready && !frame_pointer_walk_forced
                           ? quarlo_platform::walk_fault_stack(fault.context, frames, kMaxFrames)
                           : 0;
  if (count > 0) {
    write_unwound_stack(fd, frames, count, program_path_);
  } else {
    write_frame_pointer_stack(fd, fault, program_path_);
  }

  // Written last, so a report without this closing rule was cut short.
  report_text(fd, "\n//=====================================================\n");
}

}  // namespace quarlo
