#include "quarlo_utils/log_files/log_rotate.h"

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "quarlo_platform/files/directories.h"
#include "quarlo_platform/files/files.h"
#include "quarlo_utils/accounts/uids.h"
#include "quarlo_utils/files/directories/directory.h"
#include "quarlo_utils/files/opening/safe_open.h"
#include "quarlo_utils/files/paths/path_utils.h"
#include "quarlo_utils/log_files/dprintf_internal.h"
#include "quarlo_utils/logging/dprintf.h"

namespace quarlo {

namespace {

struct RotationBase {
  bool set = false;
  std::string path;
  std::string dir;
  std::string name;  // the part of path after dir
};
RotationBase& base() {
  static auto* b = new RotationBase;
  return *b;
}

std::string suffix_text;

bool is_stamp(const char* s) {
  if (strlen(s) != 15) return false;
  for (int i = 0; i < 15; ++i) {
    const bool digit = s[i] >= '0' && s[i] <= '9';
    if (i == 8 ? s[i] != 'T' : !digit) return false;
  }
  return true;
}

// Every rotated file of the base: how many, and the suffix that sorts
// first (time stamps sort before "old"). With newest, the largest stamp.
int find_rotated(std::string* oldest_suffix, std::string* newest_stamp) {
  const RotationBase& b = base();
  int count = 0;
  Directory dir(b.dir.c_str());
  while (const char* name = dir.Next()) {
    if (strncmp(name, b.name.c_str(), b.name.size()) != 0) continue;
    if (name[b.name.size()] != '.') continue;
    const char* rest = name + b.name.size() + 1;
    const bool stamp = is_stamp(rest);
    if (!stamp && strcmp(rest, "old") != 0) continue;
    ++count;
    const std::string suffix = name + b.name.size();
    if (oldest_suffix && (count == 1 || suffix < *oldest_suffix)) *oldest_suffix = suffix;
    if (newest_stamp && stamp && rest > *newest_stamp) *newest_stamp = rest;
  }
  return count;
}

// Copies a file's content over another's (replacing it). 0 or an error
// number. Neither name is followed if it is a link, nor another account's
// file written (the log directory may be that account's).
int copy_file(const char* from, const char* to) {
  const int in = safe_open_wrapper(from, _O_RDONLY | _O_NOINHERIT | _O_NOFOLLOW);
  if (in < 0) return errno;
  const int out =
      quarlo_platform::open_own_file(to, _O_WRONLY | _O_CREAT | _O_TRUNC | _O_NOINHERIT, 0644);
  if (out < 0) {
    const int saved = errno;
    quarlo_platform::close_descriptor(in);
    return saved;
  }
  char buffer[65536];
  int error = 0;
  for (;;) {
    const ptrdiff_t n = read_fully(in, buffer, sizeof buffer);
    if (n <= 0) {
      if (n < 0) error = errno;
      break;
    }
    if (write_fully(out, buffer, static_cast<size_t>(n)) < 0) {
      error = errno;
      break;
    }
  }
  if (quarlo_platform::flush_to_disk(out) != 0 && !error) error = errno;
  if (quarlo_platform::close_descriptor(out) != 0 && !error) error = errno;
  quarlo_platform::close_descriptor(in);
  return error;
}

// Moves a file, replacing the target, copying across file systems and
// writing through. 0 or an error number.
int move_file(const char* from, const char* to) {
  if (quarlo_platform::rename_file(from, to) == 0) return 0;
  if (errno != EXDEV) return errno;
  const int error = copy_file(from, to);
  if (error) return error;
  return quarlo_platform::remove_file(from) == 0 ? 0 : errno;
}

}  // namespace

std::string rotation_stamp(int64_t time) {
  const time_t t = static_cast<time_t>(time);
  struct tm tm {};
  char text[32] = "";
  if (localtime_r(&t, &tm)) strftime(text, sizeof text, "%Y%m%dT%H%M%S", &tm);
  return text;
}

int64_t next_free_rotation_time(int64_t time) {
  std::string newest;
  find_rotated(nullptr, &newest);
  // A clock set far back must not make this walk for ever: beyond a day the
  // stamp is simply made unique by existence.
  for (int step = 0; step < 86400 && !newest.empty() && rotation_stamp(time) <= newest; ++step) {
    ++time;
  }
  quarlo_platform::FileStat status{};
  while (quarlo_platform::link_status((base().path + "." + rotation_stamp(time)).c_str(),
                                      &status) == 0) {
    ++time;
  }
  return time;
}

int64_t align_rotation_time(int64_t time, int64_t interval) {
  if (interval == 0) return time;
  return time - (time % interval);
}

const char* rotation_suffix(const char* text, int max_num, int64_t time) {
  if (max_num <= 1) {
    suffix_text = "old";
  } else if (!text) {
    suffix_text = rotation_stamp(time);
  } else {
    suffix_text = text;
  }
  return suffix_text.c_str();
}

void set_rotation_base(const char* path) {
  RotationBase& b = base();
  if (b.set && b.path == path) return;
  b.path = path;
  char* dir = path_dirname(path);
  b.dir = dir;
  free(dir);
  b.name = path_basename(path);
  b.set = true;
}

int rotate_log_to_suffix(const char* text, int max_num, int64_t time) {
  const std::string rotated = base().path + "." + rotation_suffix(text, max_num, time);
  return rotate_file_with_retry(base().path.c_str(), rotated.c_str(), true);
}

int rotate_log_to_old() { return rotate_log_to_suffix("old", 1, 0); }

int cleanup_rotated_logs(int max_num) {
  if (max_num <= 0) return 0;
  const RotationBase& b = base();
  const std::string old_name = b.path + ".old";
  std::string oldest;
  int count = find_rotated(&oldest, nullptr);
  const int first_count = count;
  int attempts = 0;
  while (count > max_num) {
    const std::string oldest_path = b.path + oldest;
    if (oldest_path == old_name) break;
    if (rotate_file(oldest_path.c_str(), old_name.c_str()) != 0) {
      dprintf(D_ALWAYS, "Rotation cleanup of old file %s failed.\n", oldest_path.c_str());
    }
    count = find_rotated(&oldest, nullptr);
    ++attempts;
    if (attempts > (first_count < 10 ? first_count : 10)) {
      dprintf(D_ALWAYS | D_FAILURE,
              "Giving up on rotation cleanup of old files after %d attempts. Something is very "
              "wrong!\n",
              attempts);
      break;
    }
  }
  return 0;
}

int rotate_file_with_retry(const char* old_name, const char* new_name, bool retry) {
  int error = move_file(old_name, new_name);
  if (error == 0) return 0;
  if (!retry) {
    dprintf(D_ALWAYS, "MoveFileEx(%s,%s) failed with error %d\n", old_name, new_name, error);
    return -1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  if (move_file(old_name, new_name) == 0) return 0;
  error = copy_file(old_name, new_name);
  return error == 0 ? -2 : error;
}

int rotate_file(const char* old_name, const char* new_name) {
  return rotate_file_with_retry(old_name, new_name, false);
}

// ---- rotating one output -----------------------------------------------------

FILE* DebugOutput::rotate(bool dont_panic_here, int64_t time) {
  {
    QuietPrivScope as_daemon(PRIV_QUARLO);
    // A writer without the lock may find the file rotated by another since
    // it measured it: that rotation is the one due. Go on in the new file.
    if (!stream_is_current_file() && !is_null_device(path.c_str())) {
      close_file();
      if (!open_file("aN", dont_panic_here)) {
        char message[64];
        snprintf(message, sizeof message, "Can't open file for debug level %d\n",
                 static_cast<int>(categories));
        dprintf_fatal(errno, message);
      }
      return fp;
    }
    set_rotation_base(path.c_str());
    // Two rotations within one second must not share a name.
    if (max_num > 1) time = next_free_rotation_time(time);
    std::string suffix = rotation_suffix(nullptr, max_num, time);
    std::string rotated = path + "." + suffix;

    dprintf_to_output(this, "Saving log file to \"%s\"\n", rotated.c_str());
    close_file();

    int rc = -1;
    if (max_num > 1) {
      // A time-stamped file is never replaced: a writer rotating at the same
      // moment without the lock may have taken the name just now.
      for (int attempt = 0; attempt < 100; ++attempt) {
        rc =
            quarlo_platform::rename_file_no_replace(path.c_str(), rotated.c_str()) == 0 ? 0 : errno;
        if (rc != EEXIST) break;
        time = next_free_rotation_time(time + 1);
        suffix = rotation_suffix(nullptr, max_num, time);
        rotated = path + "." + suffix;
      }
      // Gone: another writer moved it away first. Nothing is left to move.
      if (rc == ENOENT) rc = 0;
    }
    if (rc != 0) rc = rotate_log_to_suffix(suffix.c_str(), max_num, time);
    bool fresh_file = true;
    if (rc == 0) {
      open_file("aN", dont_panic_here);
    } else if (rc == -2) {
      // The lines are safe in the copy: start the log afresh.
      if (!open_file("wN", dont_panic_here)) {
        fresh_file = false;
        open_file("aN", dont_panic_here);
      }
    } else {
      // Neither moved nor copied: the log keeps its lines.
      fresh_file = false;
      open_file("aN", dont_panic_here);
    }
    if (!fp) {
      char message[64];
      snprintf(message, sizeof message, "Can't open file for debug level %d\n",
               static_cast<int>(categories));
      dprintf_fatal(errno, message);
    }
    if (fresh_file) dprintf_to_output(this, "Now in new log file %s\n", path.c_str());
    if (rc != 0) {
      dprintf_to_output(this, "WARNING: Failed to rotate old log into file %s!\n       %s\n",
                        rotated.c_str(), "Perhaps another process is keeping log files open?");
    }
  }
  cleanup_rotated_logs(max_num);
  return fp;
}

}  // namespace quarlo
