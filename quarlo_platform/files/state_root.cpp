#include "quarlo_platform/files/state_root.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quarlo_platform {

namespace {

void set_problem(std::string* problem, const std::string& text) {
  if (problem) *problem = text;
}

std::string quoted(const std::string& path) { return "\"" + path + "\""; }

}  // namespace

std::string account_text(unsigned uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buffer[4096];
  const std::string number = std::to_string(uid);
  if (getpwuid_r(static_cast<uid_t>(uid), &pw, buffer, sizeof buffer, &found) == 0 && found &&
      found->pw_name) {
    return std::string(found->pw_name) + " (uid " + number + ")";
  }
  return "uid " + number;
}

std::string default_state_root() {
  if (geteuid() == 0) return "/run/quarlo";
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') return std::string(runtime) + "/quarlo";
  const char* tmp = getenv("TMPDIR");
  std::string base = (tmp && tmp[0] == '/') ? tmp : "/tmp";
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/quarlo-" + std::to_string(geteuid());
}

namespace {

// The status of an existing path that must be a real directory; false with
// errno and *problem set otherwise.
bool read_directory_status(const std::string& path, struct stat* st, std::string* problem) {
  if (lstat(path.c_str(), st) != 0) {
    const int error = errno;
    set_problem(problem, "Cannot read the status of " + quoted(path) + ": " + strerror(error));
    errno = error;
    return false;
  }
  if (!S_ISDIR(st->st_mode)) {
    set_problem(problem, "Refusing " + quoted(path) + ": it is not a directory");
    errno = ENOTDIR;
    return false;
  }
  return true;
}

bool refuse_foreign_owner(const std::string& path, unsigned owner, std::string* problem) {
  set_problem(problem, "Refusing directory " + quoted(path) + ": it belongs to " +
                           account_text(owner) + ", not to this account (" +
                           account_text(geteuid()) + ")");
  errno = EACCES;
  return false;
}

bool refuse_writable_by_others(const std::string& path, std::string* problem) {
  set_problem(problem, "Refusing directory " + quoted(path) + ": other accounts may write to it");
  errno = EACCES;
  return false;
}

// A state root named by QUARLO_STATE_ROOT, as a root process must find it:
// a real directory of root's that no other account may write to, since
// what it holds (registry values naming the configuration, secrets) is
// trusted as root's own.
bool check_configured_root(const std::string& path, std::string* problem) {
  struct stat st {};
  if (!read_directory_status(path, &st, problem)) return false;
  if (st.st_uid != geteuid() && st.st_uid != 0)
    return refuse_foreign_owner(path, st.st_uid, problem);
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return refuse_writable_by_others(path, problem);
  return true;
}

}  // namespace

bool make_private_directory(const std::string& path, int mode, std::string* problem) {
  if (mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0) {
    // The process's creation mask must not narrow the mode, nor widen it.
    if (chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) {
      const int error = errno;
      set_problem(problem, "Cannot set the mode of " + quoted(path) + ": " + strerror(error));
      errno = error;
      return false;
    }
    return true;
  }
  if (errno != EEXIST) {
    const int error = errno;
    set_problem(problem, "Cannot create directory " + quoted(path) + ": " + strerror(error));
    errno = error;
    return false;
  }
  struct stat st {};
  if (!read_directory_status(path, &st, problem)) return false;
  if (st.st_uid != geteuid()) return refuse_foreign_owner(path, st.st_uid, problem);
  const mode_t unwanted = (S_IWGRP | S_IWOTH) & ~static_cast<mode_t>(mode);
  if (st.st_mode & unwanted) return refuse_writable_by_others(path, problem);
  return true;
}

bool state_root(std::string* path, std::string* problem) {
  const char* configured = getenv("QUARLO_STATE_ROOT");
  if (configured && *configured) {
    // Chosen by whoever runs us: made when missing. Another account's
    // choice is taken as it is; root takes only a root's own directory.
    *path = configured;
    if (mkdir(configured, 0700) != 0 && errno != EEXIST) {
      const int error = errno;
      set_problem(problem, "Cannot create directory " + quoted(*path) + ": " + strerror(error));
      errno = error;
      return false;
    }
    return geteuid() != 0 || check_configured_root(*path, problem);
  }
  *path = default_state_root();
  return make_private_directory(*path, geteuid() == 0 ? 0755 : 0700, problem);
}

bool untrusted_root_state_root(std::string* problem) {
  if (geteuid() != 0) return false;
  std::string path;
  std::string why;
  if (state_root(&path, &why) || (errno != EACCES && errno != ENOTDIR)) return false;
  set_problem(problem, why);
  return true;
}

}  // namespace quarlo_platform
