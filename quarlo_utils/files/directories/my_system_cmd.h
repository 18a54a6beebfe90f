// Runs a program without a command interpreter and waits for it: the
// removal tool a directory may be removed with (directory.h).
#pragma once

namespace quarlo {

// argv[0] is the program (looked up along PATH when it holds no '/'), the
// vector ends with NULL. The child's exit status (128 + the signal number
// for a child killed by a signal), or -1 when it could not be started or
// waited for.
int my_system_cmd(const char* const argv[]);

}  // namespace quarlo
