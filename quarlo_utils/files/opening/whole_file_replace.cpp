#include "quarlo_utils/files/opening/whole_file_replace.h"

#include <cerrno>
#include <cstring>

#include "quarlo_platform/files/files.h"
#include "quarlo_utils/files/opening/safe_open.h"

namespace quarlo {

namespace {

bool failed(WholeFileFailure* failure, const std::string& text, int error) {
  failure->error = error;
  failure->text = text + " (" + std::strerror(error) + ")";
  return false;
}

}  // namespace

bool replace_whole_file(const std::string& path, std::string_view content, const char* what,
                        WholeFileFailure* failure, const WholeFileReplacement& how) {
  const std::string fresh = path + ".new";
  // A stale copy is removed first, never followed: the folder may be
  // another account's, and what it planted there is never written.
  const int fd = safe_create_replace_if_exists(
      fresh.c_str(), quarlo_platform::_O_WRONLY | quarlo_platform::_O_CREAT, how.permission);
  if (fd < 0) return failed(failure, "Can't open " + std::string(what) + " " + path, errno);
  const int64_t size = static_cast<int64_t>(content.size());
  int error = 0;
  errno = 0;
  if (quarlo_platform::write_descriptor_fully(fd, content.data(), content.size()) != size) {
    // A short write reports no error of its own: it is a full disk.
    error = errno != 0 ? errno : ENOSPC;
  } else if (how.before_rename && !how.before_rename(fd)) {
    error = errno;
  }
  if (error != 0) {
    quarlo_platform::close_descriptor(fd);
    quarlo_platform::remove_file(fresh.c_str());
    return failed(failure, "Can't write " + std::string(what) + " " + path, error);
  }
  if (!how.kept_descriptor && quarlo_platform::close_descriptor(fd) != 0) {
    error = errno;
    quarlo_platform::remove_file(fresh.c_str());
    return failed(failure, "Can't write " + std::string(what) + " " + path, error);
  }
  if (quarlo_platform::rename_file(fresh.c_str(), path.c_str()) != 0) {
    error = errno;
    if (how.kept_descriptor) quarlo_platform::close_descriptor(fd);
    if (how.reported_as_opened) {
      // Opened in place as far as its readers know: no copy may be left
      // holding content nobody stands behind (a dead daemon's pid).
      quarlo_platform::remove_file(fresh.c_str());
      return failed(failure, "Can't open " + std::string(what) + " " + path, error);
    }
    return failed(failure, "failed to rotate " + fresh + " to " + path, error);
  }
  if (how.kept_descriptor) *how.kept_descriptor = fd;
  return true;
}

}  // namespace quarlo
