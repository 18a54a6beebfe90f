#include "quarlo_utils/files/directories/directory_util.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "quarlo_platform/files/directories.h"
#include "quarlo_platform/files/files.h"
#include "quarlo_utils/files/opening/safe_open.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo::directory_util {

int rec_touch_file(const char* path, int file_mode, int dir_mode) {
  (void)dir_mode;
  constexpr int kPasses = 4;
  for (int pass = 0; pass < kPasses; ++pass) {
    if (pass > 1) {
      dprintf(D_ALWAYS,
              "directory_util::rec_touch_file: Directory creation completed successfully but "
              "\t\t\t\t\tstill cannot touch file. Likely another process deleted parts of the "
              "directory structure. \t\t\t\t\tWill retry now to recover (retry attempt %i)\n",
              pass - 1);
    }
    // Lock files live in directories that every account may write to: each
    // directory is made and entered without following a link, and one that
    // another account planted or controls is refused. Shared by every
    // account (within the umask), so sticky: no account can remove or
    // replace another's files here.
    std::string failed_at;
    const int fd =
        quarlo_platform::create_file_with_directories(path, file_mode, 01777, &failed_at);
    if (fd >= 0) return fd;
    if (errno == ENOENT) continue;  // removed by another process meanwhile
    if (failed_at.empty()) {
      dprintf(D_ALWAYS, "directory_util::rec_touch_file: File %s cannot be created (%s) \n", path,
              strerror(errno));
    } else {
      dprintf(D_ALWAYS, "directory_util::rec_touch_file: Directory %s cannot be created (%s) \n",
              failed_at.c_str(), strerror(errno));
    }
    return -1;
  }
  dprintf(D_ALWAYS,
          "Tried to recover from problems but failed. Path to lock file %s cannot be created. "
          "Giving up.\n",
          path);
  return -1;
}

namespace {

bool remove_dir_logged(const std::string& dir) {
  if (quarlo_platform::remove_directory(dir.c_str()) == 0) return true;
  dprintf(D_FULLDEBUG,
          "directory_util::rec_clean_up: directory %s cannot be deleted -- it may not \t\t\t\tbe "
          "empty and therefore this is not necessarily an error or problem. (Error: %s) \n",
          dir.c_str(), strerror(errno));
  return false;
}

// The position of the separator before position (a run counts as one);
// -1 when there is none after the first character.
int previous_separator(const char* path, int position) {
  int p = position - 1;
  while (p > 0 && path[p] != '/') --p;
  while (p > 0 && path[p - 1] == '/') --p;
  return p > 0 ? p : -1;
}

}  // namespace

int rec_clean_up(const char* path, int depth, int position) {
  if (path == nullptr) return -1;
  if (position < 0) {
    if (quarlo_platform::remove_file(path) != 0) {
      dprintf(D_FULLDEBUG, "directory_util::rec_clean_up: file %s cannot be deleted. \n", path);
      return -1;
    }
    dprintf(D_FULLDEBUG, "directory_util::rec_clean_up: file %s has been deleted. \n", path);
    if (depth == 0) return 0;
    position = static_cast<int>(std::strlen(path));
  } else {
    const int length = static_cast<int>(std::strlen(path));
    if (position > length) position = length;
    if (!remove_dir_logged(std::string(path, static_cast<size_t>(position)))) return -1;
    if (depth == 0) return 0;
  }
  for (int step = 0; step < depth; ++step) {
    position = previous_separator(path, position);
    if (position < 0) return 0;
    if (!remove_dir_logged(std::string(path, static_cast<size_t>(position)))) return -1;
  }
  return 0;
}

}  // namespace quarlo::directory_util
