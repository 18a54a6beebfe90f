// The running process and its children: the executable's path, the process
// environment, and running a program without a command interpreter.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quarlo_platform {

// Process and thread ids are 32-bit, as everywhere in the runtime.
using ProcessId = uint32_t;
using ThreadId = uint32_t;

// The calling process and its parent.
ProcessId current_process_id();
ProcessId current_parent_process_id();

// The calling thread's kernel id.
ThreadId current_thread_id();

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

}  // namespace quarlo_platform
