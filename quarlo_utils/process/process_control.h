// Process control by process id: suspend, continue, soft kill and hard kill;
// and the interpreter registered for a script's extension.
//
// Suspending a process suspends every thread of it and remembers each thread
// with the number of suspensions made, in a process-wide table keyed by pid;
// a pid is in that table exactly while it counts as suspended. Continuing
// resumes each remembered thread that many times. The table is unlocked:
// suspend and continue run on the daemon's main thread.
//
// A soft kill runs the configured soft-kill program with the target's pid and
// "debug.txt" and waits for it without limit; a hard kill ends the process at
// once.
#pragma once

#include <cstdint>
#include <string>

namespace quarlo {

// Suspends every thread of the process, repeating passes over its thread
// list until one pass finds every thread already suspended, so threads
// started meanwhile are caught too. True then. Suspending a pid that is
// suspended already ends the process (assertion "ret == -1"). A process
// whose threads cannot be listed (it has exited), or that still has running
// threads after the last pass, gives false with its suspensions undone.
bool windows_suspend_process(uint32_t pid);

// Resumes the threads remembered for the pid; false when it is not
// suspended (nothing changes).
bool windows_continue_process(uint32_t pid);

// Whether the pid is suspended: suspended by windows_suspend_process and not
// continued since.
bool windows_process_is_suspended(uint32_t pid);

// True when the process was terminated.
bool windows_hard_kill(uint32_t pid);

// True when the soft-kill program ran and exited with 0.
bool windows_soft_kill(uint32_t pid);

// Keeps a copy of path as the soft-kill program, replacing a previous one.
void set_windows_soft_kill_program(const char* path);

// The program and its argument pattern that open files of the extension
// (with its leading dot), from the classes root of the registry: the file
// type under the extension's key, then its "Shell\<verb>\Command" value,
// the verb being OPEN_VERB_FOR_<EXT>_FILES or "Open". The executable must
// exist. 1 when both were found; else 0 with the reason logged. The thread's
// last error holds the reason (0 on success). arguments may be null.
int GetExecutableAndArgumentsByExtention(const char* extension, std::string& executable,
                                         std::string* arguments);

}  // namespace quarlo
