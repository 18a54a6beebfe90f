// Steps of Create_Process that stand on their own: the child's environment
// and the decision how its program is run.
#pragma once

#include <string>
#include <vector>

namespace quarlo {

class ArgList;
class Env;

// The environment a child gets (NAME=value texts, sorted by name without
// regard to case): the daemon's own (only PATH and TEMP with minimal), the
// caller's over it, the fixed system variables, then the two inheritance
// texts unless left out (an empty private text is not set).
std::vector<std::string> build_child_environment(bool minimal, const Env* caller_env,
                                                 bool set_inherit_vars,
                                                 const std::string& public_text,
                                                 const std::string& private_text);

// What runs: the program file and its argument vector. An ELF file runs
// with the whole argument list; any other file takes the script branch
// (the program registered for its extension, else the whole list, the
// kernel running "#!"), which ALLOW_SCRIPTS_TO_RUN_AS_EXECUTABLES false
// refuses. False when no command line results (logged).
bool choose_program(const char* executable, const ArgList& args, std::string& program,
                    std::vector<std::string>& argv);

// Whether path is a regular file the calling thread's identity may execute.
bool is_executable_file(const char* path);

}  // namespace quarlo
