// The running process and its children: the executable's path, the process
// environment, and running a program without a command interpreter.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace quarlo_platform {

// Process and thread ids are 32-bit, as everywhere in the runtime.
using ProcessId = uint32_t;
using ThreadId = uint32_t;

// The calling process and its parent.
ProcessId current_process_id();
ProcessId current_parent_process_id();

// The calling thread's kernel id.
ThreadId current_thread_id();

// Raises the soft limit on open descriptors to the hard limit, but not above
// cap. The soft limit in force afterwards, or -1 with errno set when the
// host would not tell it.
int64_t raise_descriptor_limit(uint64_t cap);
// The soft limit on open descriptors in force now (INT64_MAX when there is
// none), or -1 with errno set when the host would not tell it.
int64_t descriptor_limit();

// Opens /dev/null onto each of the descriptors 0, 1 and 2 that is closed, so
// that nothing the process opens later takes their numbers (a library's
// socket or an output file written to as standard output). Standard input is
// opened for writing only and standard output and error for reading only: a
// write to a standard stream that was closed still fails, with EBADF. False
// when one of them could not be filled.
bool hold_standard_descriptors();

// Replaces the running program with the one at path, run with no argument
// but its own name. Returns only on failure: -1 with errno set.
int replace_process_image(const char* path);

// A number that changes in a child made by fork after the first call:
// state a parent and its child must not share (a random stream) notes it
// and starts afresh when it differs. No system call.
unsigned long fork_generation();

// The full path of the running program's file into buffer; false with errno
// set when the host cannot tell or it does not fit with its terminator
// (ENAMETOOLONG). Uses a system call only, so a fault handler may call it.
bool executable_path(char* buffer, size_t size);

// Reads a variable. When it is set and its value with the NUL fits in size
// bytes, copies it and returns its length; when it does not fit, returns the
// size it needs including the NUL; returns 0 when the variable is not set
// (errno ENOENT) or its value is empty (errno 0).
int get_variable(const char* name, char* buffer, int size);
// Sets or removes a variable. True on success; false with errno set.
bool set_variable(const char* name, const char* value);
bool remove_variable(const char* name);
// The process's environment array (name=value texts, NULL last), live.
char** environment_array();

// Runs argv[0] (looked up along PATH when it holds no '/') with the
// argument vector and waits for it. The exit status of a child that exited,
// 128 + the signal number of one that was killed, or -1 with errno set when
// it could not be started or waited for.
int run_program_and_wait(const char* const argv[]);

// ---- Children through pipes ----------------------------------------------
//
// A child started here belongs to whoever started it: only its owner reaps
// it, by its own pid or pidfd, and nothing here waits for "any child", so a
// daemon's reaper and these calls never take each other's exits. A child its
// owner gives up on (abandon_child) is reaped by the layer when it ends.
//
// Exit codes: a normal exit gives its status; a fault signal gives the
// exception code of that fault (SIGSEGV 0xC0000005, SIGBUS 0xC0000006,
// SIGILL 0xC000001D, SIGFPE 0xC0000094, SIGTRAP 0x80000003); any other
// signal 128 + its number. A hard kill is SIGKILL, so it reads as 137.

// A running child: its pid and, where the host gives one, a pidfd (-1 when
// not). Both are -1 once it has been reaped or abandoned.
struct Child {
  pid_t pid = -1;
  int pidfd = -1;
};

// The child's standard descriptors; -1 keeps the parent's.
struct ChildStdio {
  int in = -1;
  int out = -1;
  int err = -1;
};

// The exit code of a child that ended with wait status `how` (CLD_EXITED,
// CLD_KILLED or CLD_DUMPED) and `status` (exit status or signal number).
uint32_t child_exit_code(int how, int status);

// A pipe whose two ends are close-on-exec; the copies a child gets as its
// standard descriptors are the only ones it keeps. False with errno set.
bool make_pipe(int ends[2]);
// Closes one end of a pipe; an interrupted close has still released it.
void close_pipe_end(int fd);

// Forks and execs argv[0] (looked up along PATH when it holds no '/') with
// the argument vector, the process environment and the given standard
// descriptors; never through a command interpreter. True with *child set;
// false with errno set, to the exec's own error when the program could not
// be run (ENOENT for a missing program or directory), and the thread's last
// error made from it (2 file not found, 3 path not found, ...).
bool start_child(const char* const argv[], const ChildStdio& stdio, Child* child);

// Waits up to timeout_ms (negative: without limit) for the child to end.
// 1: it ended, *exit_code is set and the child is reaped; 0: still running;
// -1: error, errno set.
int wait_child(Child* child, int64_t timeout_ms, uint32_t* exit_code);

// Hard kill: SIGKILL, then the child is reaped (left to the layer's reaper
// should it not die within a moment). The child is released either way.
bool kill_child(Child* child);

// Gives a running child to the layer, which reaps it when it ends, so that it
// never stays a zombie. The child is released.
void abandon_child(Child* child);

// ---- Children with options -----------------------------------------------
//
// What a daemon sets up for a child before its program runs. The child keeps
// its standard slots and the descriptors in `inherit` (at their numbers);
// every other descriptor is closed at exec whatever its flag said.
struct SpawnOptions {
  // NAME=value texts, NULL last; null: the process's own environment.
  const char* const* environment = nullptr;
  // Null or "": the parent's working directory.
  const char* working_directory = nullptr;
  ChildStdio stdio;
  std::vector<int> inherit;
  // The child leads a process group of its own (setpgid).
  bool new_process_group = false;
  // The child runs at nice 19.
  bool low_priority = false;
  // setgroups, setgid and setuid to these before exec (needs root).
  bool switch_ids = false;
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<uint32_t> groups;
  // sched_setaffinity before exec; an empty set is refused by the host and
  // reported through affinity_error, and the child runs on.
  bool set_affinity = false;
  std::vector<int> cpus;
  // An entry of `environment` the child completes with its own pid before
  // exec: pid_entry_slot (pid_entry_size writable bytes) becomes
  // pid_entry_head, the pid in decimal and pid_entry_tail, cut to fit.
  char* pid_entry_slot = nullptr;
  size_t pid_entry_size = 0;
  const char* pid_entry_head = "";
  const char* pid_entry_tail = "";
  // The child waits before exec until release_child (run_suspended_child);
  // when the release pipe closes unreleased it exits 127, never running.
  bool suspended = false;
};

// A child started by spawn_child. exec_report is the read end on which a
// suspended child reports a failed exec once released; -1 otherwise.
struct SpawnedChild {
  Child child;
  int release_fd = -1;
  int exec_report = -1;
  // The errno of a failed sched_setaffinity in the child, 0 when none.
  int affinity_error = 0;
};

// Forks and execs path (as given: no PATH search) with argv and the options.
// A child not started suspended has exec'd or failed when this returns:
// false with errno set to the exec's error (the child is reaped). A
// suspended child reports the exec only at its release.
bool spawn_child(const char* path, const char* const argv[], const SpawnOptions& options,
                 SpawnedChild* spawned);

// Lets a suspended child exec; false with errno set to the exec's error (the
// child is then reaped) or to why it could not be released.
bool release_child(SpawnedChild* spawned);

// Closes a suspended child's release pipe unreleased: it exits 127.
void abandon_suspended_child(SpawnedChild* spawned);

// Reaps a child once through its pidfd (never "any child"): 1 with
// *exit_code set, 0 when it is still running (no_wait), -1 with errno
// (ECHILD: not this process's child).
int reap_child_handle(int pidfd, bool no_wait, uint32_t* exit_code);

// Splits a command line into arguments, the inverse of the Windows-style
// quoting the argument lists write: white space (blank, tab, CR, LF) outside
// double quotes separates arguments; a double quote opens or closes a quoted
// run; 2n backslashes before a quote stand for n backslashes and the quote
// is a delimiter, 2n+1 for n backslashes and a literal quote; other
// backslashes are themselves. "" is an empty argument; an unclosed quote runs
// to the end of the line.
std::vector<std::string> split_command_line(const char* line);

// A buffered stream over one end of a pipe, with fopen's mode (a first 'r'
// reads). A write to a pipe whose reader is gone fails with EPIPE instead of
// raising SIGPIPE in the process. Null with errno set on failure; the
// descriptor is then still the caller's.
FILE* open_pipe_stream(int fd, const char* mode);

// Reads what is there, waiting at most timeout_ms for something to come.
// Bytes read; 0 at the end of the data; -1 with errno ETIMEDOUT when nothing
// came in time, or with the read's own error.
int64_t read_with_timeout(int fd, void* buffer, size_t size, int64_t timeout_ms);

}  // namespace quarlo_platform
