// The running process and its children: the executable's path, the process
// environment, and running a program without a command interpreter.
#pragma once

#include <string>

namespace quarlo_platform {

// The absolute path of the running executable; false with errno set when
// the host cannot tell.
bool executable_path(std::string* result);

// The process id.
int process_id();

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
