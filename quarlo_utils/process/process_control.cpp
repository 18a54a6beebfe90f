/*
 * Suspends, resumes and ends processes by pid, and finds the program registered for a file
 * extension. windows_suspend_process enters the pid in a process-wide table and runs suspend_pass
 * until the threads stay still; windows_continue_process undoes this from the table through
 * release_threads, and is also the way back when suspending fails. windows_soft_kill needs
 * set_windows_soft_kill_program to have been called first, while windows_hard_kill needs no
 * preparation. The extension lookup stands apart and goes through the registry in two steps, from
 * extension to file type and from file type to command.
 */
#include "quarlo_utils/process/process_control.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "quarlo_platform/files/files.h"
#include "quarlo_platform/identity/last_error.h"
#include "quarlo_platform/processes/process_signals.h"
#include "quarlo_platform/processes/process_table.h"
#include "quarlo_platform/processes/processes.h"
#include "quarlo_platform/registry/registry.h"
#include "quarlo_utils/containers/HashTable.h"
#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/param_lookup.h"

namespace quarlo {
namespace {

using quarlo_platform::last_error;

// One record per thread, owned by the thread table through a raw pointer and deleted in
// release_threads.
struct SuspendedThread {
  int handle;           // opened on the thread, kept while it is suspended
  int num_suspensions;  // suspensions made through this table
};

using ThreadTable = HashTable<unsigned int, SuspendedThread*>;
using ProcessTable = HashTable<unsigned int, ThreadTable*>;

// A pass that still finds running threads is repeated; a thread that can
// never be opened or suspended would repeat it for ever.
constexpr int kMaxSuspendPasses = 100;

// Maps a pid to its thread table, which the entry owns; it is created on first use.
ProcessTable& suspended_processes() {
  static ProcessTable* table = new ProcessTable(hash_uint);  // lives until exit
  return *table;
}

// A strdup copy owned here, null until a program has been set.
char* soft_kill_binary = nullptr;

// Resumes every thread of the table as often as it was suspended, closes
// the handles and frees the records and the table.
void release_threads(ThreadTable* threads) {
  // Suspensions add up, and a thread runs again only when its count is back at zero. A thread
  // suspended in two passes therefore needs two resumes; suspensions made by others are left in
  // place.
  unsigned int tid = 0;
  SuspendedThread* st = nullptr;
  threads->startIterations();
  while (threads->iterate(tid, st)) {
    for (int i = 0; i < st->num_suspensions; ++i) {
      if (quarlo_platform::resume_thread(st->handle) == -1) {
        dprintf(D_FULLDEBUG, "windows_continue_process: ResumeThread error: %u\n", last_error());
      }
    }
    if (const int error = quarlo_platform::close_thread_handle(st->handle)) {
      dprintf(D_ALWAYS, "windows_continue_process: CloseHandle error: %u\n",
              quarlo_platform::error_code_for_errno(error));
    }
    // The table still holds this pointer afterwards, which is harmless only because the table
    // itself is deleted right after the loop.
    delete st;
  }
  delete threads;
}

// One pass over the pid's threads: suspends each once more. 1 when every
// thread was found suspended already, 0 when the pass must be repeated, -1
// when the threads cannot be listed.
int suspend_pass(uint32_t pid, ThreadTable* sp) {
  std::vector<quarlo_platform::ThreadId> tids;
  if (!quarlo_platform::list_thread_ids(pid, tids)) return -1;
  bool complete = true;
  for (const quarlo_platform::ThreadId tid : tids) {
    SuspendedThread* st = nullptr;
    // -1 means the thread is new to the table; a thread known from an earlier pass keeps its
    // handle and its count.
    if (sp->findValue(tid, st) == -1) {
      const int handle = quarlo_platform::open_thread_handle(tid);
      if (handle < 0) {
        // The thread ended between the listing and now.
        quarlo_platform::set_last_error(quarlo_platform::kErrorInvalidParameter);
        dprintf(D_FULLDEBUG, "windows_suspend_process: OpenThread error: %u\n", last_error());
        // The listing is out of date, so another pass with a fresh one is needed.
        complete = false;
        continue;
      }
      // The record enters the table with 0 suspensions before the first attempt, so even if
      // suspending fails, its handle is closed later and no resume too many is made.
      st = new (std::nothrow) SuspendedThread{handle, 0};
      ASSERT(st != 0);
      const int ret = sp->insert(tid, st);
      ASSERT(ret != -1);
    }
    // The result is the suspend count from before this call, so 0 means that the thread was still
    // running.
    const int32_t previous = quarlo_platform::suspend_thread(st->handle);
    if (previous == -1) {
      dprintf(D_FULLDEBUG, "windows_suspend_process: SuspendThread error: %u\n", last_error());
      complete = false;
      continue;
    }
    ++st->num_suspensions;
    // A running thread may have started another one after the listing was made, so only a pass
    // that finds none running proves that the list was complete.
    if (previous == 0) complete = false;  // it was running
  }
  return complete ? 1 : 0;
}

// The cast is needed because isspace is undefined for negative char values.
bool is_white(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The default value of a key under the classes root, at most 260 bytes; the
// registry's error number.
uint32_t read_class_default(const std::string& subkey, std::string& value) {
  quarlo_platform::RegistryKey key;
  uint32_t result = quarlo_platform::registry_open_key(quarlo_platform::RegistryRoot::classes_root,
                                                       subkey.c_str(), false, &key);
  if (result != quarlo_platform::REGISTRY_OK) return result;
  uint32_t type = 0;
  // The null name asks for the key's default value.
  result = quarlo_platform::registry_query_value(key, nullptr, &type, &value, 260);
  // A value of another type is reported as not found, so its bytes are never used as text.
  if (result == quarlo_platform::REGISTRY_OK && type != quarlo_platform::REGISTRY_SZ) {
    value.clear();
    return quarlo_platform::REGISTRY_NOT_FOUND;
  }
  return result;
}

}  // namespace

bool windows_suspend_process(uint32_t pid) {
  ProcessTable& table = suspended_processes();
  ThreadTable* sp = nullptr;
  int ret = table.findValue(pid, sp);
  // -1 is the answer for a pid not in the table. A second entry would mix up the suspension
  // counts, so this is checked before anything changes.
  ASSERT(ret == -1);
  sp = new (std::nothrow) ThreadTable(hash_uint);
  ASSERT(sp != 0);
  // The entry is made before the first pass, because the failure paths below undo their work
  // through windows_continue_process, which finds the threads by this entry.
  ret = table.insert(pid, sp);
  ASSERT(ret != -1);

  // For a running process success takes at least two passes: the first stops the threads and
  // reports 0, the second finds them all stopped and reports 1.
  for (int pass = 0; pass < kMaxSuspendPasses; ++pass) {
    const int outcome = suspend_pass(pid, sp);
    if (outcome == 1) return true;
    if (outcome == -1) {
      // It exited: an ordinary race, not a reason to end the daemon.
      dprintf(D_ALWAYS, "windows_suspend_process failed: can't get threads for pid %u\n", pid);
      windows_continue_process(pid);
      return false;
    }
  }
  dprintf(D_ALWAYS,
          "windows_suspend_process failed: pid %u still has running threads after %d passes\n", pid,
          kMaxSuspendPasses);
  // Resumes whatever was stopped and removes the pid, so that a failed attempt leaves no
  // half-suspended process behind.
  windows_continue_process(pid);
  return false;
}

bool windows_continue_process(uint32_t pid) {
  ProcessTable& table = suspended_processes();
  ThreadTable* threads = nullptr;
  if (table.findValue(pid, threads) == -1) return false;
  // This frees the table that the entry points to, so the entry has to be removed straight after.
  // Resume errors are only logged and do not change the result.
  release_threads(threads);
  const int ret = table.remove(pid);
  ASSERT(ret != -1);
  return true;
}

// Asks only the table, not the system: suspensions made elsewhere are not seen, and a process that
// has ended stays listed until it is continued.
bool windows_process_is_suspended(uint32_t pid) {
  ThreadTable* threads = nullptr;
  return suspended_processes().findValue(pid, threads) != -1;
}

bool windows_hard_kill(uint32_t pid) {
  const int process = quarlo_platform::open_process_handle(pid);
  if (process < 0) {
    // Opening a process that does not exist is an invalid parameter there.
    if (errno == ESRCH) {
      quarlo_platform::set_last_error(quarlo_platform::kErrorInvalidParameter);
    } else {
      quarlo_platform::set_last_error_from_errno(errno);
    }
    dprintf(D_ALWAYS, "windows_hard_kill: OpenProcess error: %u\n", last_error());
    return false;
  }
  const bool terminated = quarlo_platform::terminate_process(process);
  // Saved before the handle is closed, as closing may change the last error that the message
  // reports.
  const uint32_t error = last_error();
  quarlo_platform::close_process_handle(process);
  if (!terminated) {
    dprintf(D_ALWAYS, "windows_hard_kill: TerminateProcess error: %u\n", error);
    return false;
  }
  return true;
}

bool windows_soft_kill(uint32_t pid) {
  if (soft_kill_binary == nullptr) {
    dprintf(D_ALWAYS, "windows_soft_kill error: softkill binary not set\n");
    return false;
  }
  // The command line the program is known by must fit its 1,024 bytes.
  char command_line[1024];
  // This string serves only to check the length; the program is started from argv below. For pid
  // 1234 the quotes, spaces, pid and file name take 17 characters, which leaves 1,006 for the
  // path.
  const int length =
      snprintf(command_line, sizeof command_line, "\"%s\" %u debug.txt", soft_kill_binary, pid);
  if (length < 0 || static_cast<size_t>(length) >= sizeof command_line) {
    const int error = length < 0 ? errno : ENAMETOOLONG;
    dprintf(D_ALWAYS, "windows:soft_kill: snprintf error: %s (%d)\n", strerror(error), error);
    return false;
  }
  // A 32-bit pid has at most 10 digits, so it fits with its NUL.
  char pid_text[16];
  snprintf(pid_text, sizeof pid_text, "%u", pid);
  // Each argument is passed as a word of its own, so a path with spaces needs no quotes here.
  const char* const argv[] = {soft_kill_binary, pid_text, "debug.txt", nullptr};
  quarlo_platform::Child child;
  if (!quarlo_platform::start_child(argv, quarlo_platform::ChildStdio{}, &child)) {
    dprintf(D_ALWAYS, "windows_soft_kill: CreateProcess error: %u\n", last_error());
    return false;
  }
  uint32_t exit_code = 0;
  if (quarlo_platform::wait_child(&child, -1, &exit_code) != 1) {
    // wait_child does both the waiting and the fetching of the exit code, so one error stands for
    // both messages.
    const uint32_t error = quarlo_platform::set_last_error_from_errno(errno);
    dprintf(D_ALWAYS, "windows_soft_kill: WaitForSingleObject error: %u\n", error);
    dprintf(D_ALWAYS, "windows_soft_kill: GetExitCodeProcess error: %u\n", error);
    quarlo_platform::abandon_child(&child);
    return false;
  }
  if (exit_code != 0) {
    dprintf(D_ALWAYS, "windows_soft_kill: error code from quarlo_softkill: %u\n", exit_code);
    return false;
  }
  return true;
}

void set_windows_soft_kill_program(const char* path) {
  // free accepts null, so the first call needs no special case.
  free(soft_kill_binary);
  soft_kill_binary = strdup(path ? path : "");
  ASSERT(soft_kill_binary != 0);
}

int GetExecutableAndArgumentsByExtention(const char* extension, std::string& executable,
                                         std::string* arguments) {
  // Both results are emptied first and filled only at the very end, so a failure never leaves half
  // an answer.
  executable.clear();
  if (arguments) arguments->clear();
  if (extension == nullptr) extension = "";

  std::string file_type;
  uint32_t error = read_class_default(extension, file_type);
  if (error != quarlo_platform::REGISTRY_OK) {
    dprintf(D_ALWAYS,
            "GetExecutableAndArgumentsByExtention: failed to find extension *%s in the registry "
            "(last-error = %d).\n",
            extension, static_cast<int>(error));
    quarlo_platform::set_last_error(error);
    return 0;
  }

  // The first character is dropped as the dot, so ".py" leads to the setting
  // OPEN_VERB_FOR_PY_FILES.
  std::string upper = extension[0] ? extension + 1 : "";
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string knob = "OPEN_VERB_FOR_" + upper + "_FILES";
  std::string verb;
  // setting: OPEN_VERB_FOR_<EXT>_FILES
  config_string_into(knob.c_str(), verb, "Open");

  std::string command;
  // With file type T and the verb "Open" the key is T\Shell\Open\Command.
  error = read_class_default(file_type + "\\Shell\\" + verb + "\\Command", command);
  if (error != quarlo_platform::REGISTRY_OK) {
    dprintf(D_ALWAYS,
            "GetExecutableAndArgumentsByExtention: failed to find a suitable handler for files "
            "with extension '*%s'. (last-error = %d)\n",
            extension, static_cast<int>(error));
    quarlo_platform::set_last_error(error);
    return 0;
  }

  // The program is the first word, or the quoted text when it starts with a
  // quote; whatever follows is the argument pattern ("%1" and kin kept).
  size_t start = 0;
  while (start < command.size() && is_white(command[start])) ++start;
  size_t end;
  size_t rest;
  // For "/opt/my tools/run" "%1" the program is /opt/my tools/run and the pattern is "%1" with its
  // quotes. Without the first pair of quotes the program would end at the space, as /opt/my.
  if (start < command.size() && command[start] == '"') {
    ++start;
    end = command.find('"', start);
    // With the closing quote absent, everything up to the end is the program and no arguments
    // remain.
    if (end == std::string::npos) end = command.size();
    rest = end < command.size() ? end + 1 : end;
  } else {
    end = start;
    while (end < command.size() && !is_white(command[end])) ++end;
    rest = end;
  }
  const std::string program = command.substr(start, end - start);

  quarlo_platform::FileStat status;
  if (quarlo_platform::stat_path(program.c_str(), &status) != 0) {
    error = quarlo_platform::set_last_error_from_errno(errno);
    dprintf(D_ALWAYS,
            "GetExecutableAndArgumentsByExtention: failed to locate the executable, %s, to handle "
            "files with extension '*%s'. (last-error = %d)\n",
            program.c_str(), extension, static_cast<int>(error));
    return 0;
  }

  executable = program;
  if (arguments && rest < command.size()) {
    while (rest < command.size() && is_white(command[rest])) ++rest;
    *arguments = command.substr(rest);
  }
  // Earlier calls may have left an error behind, and callers are promised 0 on success.
  quarlo_platform::set_last_error(quarlo_platform::kErrorSuccess);
  return 1;
}

}  // namespace quarlo
