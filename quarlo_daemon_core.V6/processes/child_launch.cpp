// The child's environment and the choice of what program runs with which
// arguments (Create_Process).
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "quarlo_daemon_core.V6/children/inherit_variables.h"
#include "quarlo_daemon_core.V6/processes/create_process_steps.h"
#include "quarlo_platform/files/files.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/process/env.h"
#include "quarlo_utils/process/process_control.h"
#include "quarlo_utils/process/quarlo_arglist.h"
#include "quarlo_utils/settings/param_lookup.h"
#include "quarlo_utils/strings/MyString.h"
#include "quarlo_utils/strings/ascii_compare.h"

namespace quarlo {

namespace {

// The system's variables every child gets from the daemon when they are set.
constexpr const char* kSystemVariables[] = {"SystemDrive",
                                            "SystemRoot",
                                            "COMPUTERNAME",
                                            "NUMBER_OF_PROCESSORS",
                                            "OS",
                                            "COMSPEC",
                                            "PROCESSOR_ARCHITECTURE",
                                            "PROCESSOR_IDENTIFIER",
                                            "PROCESSOR_LEVEL",
                                            "PROCESSOR_REVISION",
                                            "PROGRAMFILES",
                                            "WINDIR"};

// A variable that is unset or empty in the daemon is skipped, so a value already placed in env
// under that name stays.
void copy_if_set(Env& env, const char* name) {
  const char* value = std::getenv(name);
  if (value && *value) env.SetEnv(name, value);
}

// An ELF image begins with these four bytes.
bool is_elf_file(const char* path) {
  // A file that cannot be opened or is shorter than four bytes counts as not ELF, so
  // choose_program goes on to treat it as a possible script.
  const int fd = quarlo_platform::open_regular_file_to_read(path);
  if (fd < 0) return false;
  char magic[4] = {};
  const bool elf =
      quarlo_platform::read_descriptor(fd, magic, sizeof magic) == 4 && std::memcmp(magic,
                                                                                    "\x7f"
                                                                                    "ELF",
                                                                                    4) == 0;
  quarlo_platform::close_descriptor(fd);
  return elf;
}

// Copies the arguments from index from to the end; from 1 leaves out argument 0, and a start past
// the end gives an empty list.
std::vector<std::string> whole_list(const ArgList& args, int from) {
  std::vector<std::string> argv;
  for (int i = from; i < args.Count(); ++i) argv.emplace_back(args.ArgAt(i));
  return argv;
}

}  // namespace

// Builds the environment in layers, where a later layer replaces an earlier one: the daemon's own
// (or just PATH and TEMP), the caller's, the system variables, then the inheritance texts. The
// result is "name=value" strings sorted by name.
std::vector<std::string> build_child_environment(bool minimal, const Env* caller_env,
                                                 bool set_inherit_vars,
                                                 const std::string& public_text,
                                                 const std::string& private_text) {
  Env env;
  if (minimal) {
    copy_if_set(env, "PATH");
    copy_if_set(env, "TEMP");
  } else {
    env.ImportProcessEnvironment();
  }
  if (caller_env) env.AddFromEnv(*caller_env);
  // These come after the caller's entries, so the daemon's non-empty value wins over one the
  // caller gave.
  for (const char* name : kSystemVariables) copy_if_set(env, name);
  if (set_inherit_vars) {
    // Set last, so neither an imported value nor the caller's can stand in for the texts made for
    // this child. The private variable is left alone when its text is empty.
    env.SetEnv(inherit_variable_name(), public_text.c_str());
    if (!private_text.empty()) env.SetEnv(private_inherit_variable_name(), private_text.c_str());
  }
  std::vector<std::string> entries;
  // The array and each string in it are heap blocks owned here: every string is copied, then
  // freed, and the array itself goes last.
  char** array = env.ToStringArray();
  for (char** entry = array; entry && *entry; ++entry) {
    entries.emplace_back(*entry);
    std::free(*entry);
  }
  std::free(array);
  // Comparing names without the '=' matters: as whole strings "A1=x" would sort before "A=y",
  // because '1' is below '=', while by name A comes before A1. Names that differ just in case keep
  // their relative order.
  std::stable_sort(entries.begin(), entries.end(), [](const std::string& a, const std::string& b) {
    const std::string name_a = a.substr(0, a.find('='));
    const std::string name_b = b.substr(0, b.find('='));
    return stricmp_ascii(name_a.c_str(), name_b.c_str()) < 0;
  });
  return entries;
}

// Fills program and argv for the spawn. It returns false in one case, a non-ELF file while scripts
// are disallowed; a missing extension or interpreter falls back to running the file itself.
bool choose_program(const char* executable, const ArgList& args, std::string& program,
                    std::vector<std::string>& argv) {
  program = executable;
  const bool allow_scripts = config_bool("ALLOW_SCRIPTS_TO_RUN_AS_EXECUTABLES", true);
  dprintf(D_FULLDEBUG, "Create_Process(): executable: '%s'\n", executable);
  if (is_elf_file(executable)) {
    argv = whole_list(args, 0);
    return true;
  }
  if (!allow_scripts) {
    dprintf(D_ALWAYS, "ERROR: failed to produce Win32 argument string from CreateProcess: %s\n",
            "");
    return false;
  }
  // The dot is searched for in the last path component, so "/opt/v1.2/run" has no extension
  // although its directory has a dot.
  const char* base = std::strrchr(executable, '/');
  base = base ? base + 1 : executable;
  const char* dot = std::strrchr(base, '.');
  if (!dot) {
    dprintf(D_ALWAYS, "Create_Process(): Failed to extract the extension from file %s.\n",
            executable);
    argv = whole_list(args, 0);
    return true;
  }
  std::string interpreter;
  if (!GetExecutableAndArgumentsByExtention(dot, interpreter, nullptr)) {
    dprintf(D_ALWAYS, "Create_Process(): Failed to find an executable for extension *%s\n", dot);
    argv = whole_list(args, 0);
    return true;
  }
  program = interpreter;
  // The script path takes the place of argument 0: for "/x/job.py" with arguments {job, a}, argv
  // becomes {interpreter, "/x/job.py", "a"}.
  argv = {interpreter, executable};
  for (const std::string& arg : whole_list(args, 1)) argv.push_back(arg);
  MyString line;
  // This joined line serves the log message; the spawn uses argv.
  args.ToWindowsCommandLine(&line, 1);
  dprintf(D_FULLDEBUG, "Executable is a *%s script, running: \"%s\" \"%s\" %s\n", dot,
          interpreter.c_str(), executable, line.c_str());
  return true;
}

// Demands a regular file, since directories can also carry execute permission, and checks access
// with the effective ids. The answer therefore depends on the identity in force when it is called.
bool is_executable_file(const char* path) {
  quarlo_platform::FileStat status{};
  return quarlo_platform::stat_path(path, &status) == 0 && (status.mode & 0170000) == 0100000 &&
         quarlo_platform::check_effective_access(path, 1) == 0;
}

}  // namespace quarlo
