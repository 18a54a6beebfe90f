/*
 * Finds files along the search path and reports the path of the running executable. find_in_path
 * builds a list of directories from PATH and the extra ones, then returns the first joined path
 * that StatInfo can read. For names ending in .dll the current directory is put in front.
 */
#include "quarlo_utils/process/program_lookup.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quarlo_platform/files/directories.h"
#include "quarlo_platform/processes/processes.h"
#include "quarlo_utils/files/directories/directory.h"
#include "quarlo_utils/files/directories/stat_info.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/settings/product_word.h"
#include "quarlo_utils/strings/ascii_compare.h"
#include "quarlo_utils/strings/string_list.h"

namespace quarlo {

namespace {

// Index of PATH in the runtime's table of environment variable names.
constexpr int kPathVariable = 5;

}  // namespace

MyString find_in_path(const char* filename, const char* extra_dirs) {
  return find_in_path(MyString(filename), MyString(extra_dirs));
}

MyString find_in_path(const MyString& filename, const MyString& extra_dirs) {
  const char* path = std::getenv(EnvGetName(kPathVariable));
  dprintf(D_FULLDEBUG, "Path: %s\n", path ? path : "");
  StringList dirs(path ? path : "", ":");

  const int length = filename.length();
  // The length test keeps the pointer from going before the start of a short name; case is
  // ignored, so "a.DLL" counts too.
  if (length >= 4 && stricmp_ascii(filename.c_str() + length - 4, ".dll") == 0) {
    // Libraries are looked for where the program runs first. This host has
    // no system or system-root directory of the kind that comes next.
    StringList in_front(nullptr, ":");
    // A current directory that does not fit in 260 bytes is logged and left out; the search goes
    // on without it.
    char cwd[260];
    if (quarlo_platform::current_directory(cwd, sizeof cwd) != nullptr) {
      in_front.append(cwd);
    } else {
      dprintf(D_FULLDEBUG, "_getcwd() failed, err=%d\n", errno);
    }
    dirs.rewind();
    while (const char* dir = dirs.next()) in_front.append(dir);
    dirs.removeAll();
    // append adds at the end, so putting a directory first means emptying the list and filling it
    // again in the new order.
    in_front.rewind();
    while (const char* dir = in_front.next()) dirs.append(dir);
  }

  if (!extra_dirs.isEmpty()) {
    StringList extra(extra_dirs.c_str(), ":");
    extra.rewind();
    while (const char* dir = extra.next()) {
      // Directories already listed are not searched twice and keep their earlier place.
      if (!dirs.hasString(dir)) dirs.append(dir);
    }
  }

  dirs.rewind();
  while (const char* dir = dirs.next()) {
    dprintf(D_FULLDEBUG, "Checking dir: %s\n", dir);
    MyString candidate;
    join_path(dir, filename.c_str(), candidate);
    StatInfo info(candidate.c_str());
    // Existence is the only test; file type and execute permission are not looked at.
    if (info.Error() == SIGood) return candidate;
  }
  return MyString();
}

// The result is a strdup copy that the caller must free, or null on failure.
char* getExecPath() {
  char path[4096];
  if (!quarlo_platform::executable_path(path, sizeof path)) {
    dprintf(D_ALWAYS,
            "getExecPath: unable to find full path from GetModuleFileNameEx() (err=%li)\n",
            static_cast<long>(errno));
    return nullptr;
  }
  return strdup(path);
}

char* get_exec_path() { return getExecPath(); }

}  // namespace quarlo
