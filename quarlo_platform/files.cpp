/*
 * Reads file status by path, by descriptor or for a link itself, and converts the host's record to
 * the fixed-width FileStat through one shared helper; flushing is passed straight to fsync.
 */
#include "quarlo_platform/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quarlo_platform {

namespace {
void fill(const struct stat& st, FileStat* status) {
  status->device = static_cast<uint64_t>(st.st_dev);
  status->inode = static_cast<uint64_t>(st.st_ino);
  status->mode = static_cast<uint32_t>(st.st_mode);
  status->link_count = static_cast<uint32_t>(st.st_nlink);
  status->owner_uid = static_cast<uint32_t>(st.st_uid);
  status->owner_gid = static_cast<uint32_t>(st.st_gid);
  status->size = static_cast<int64_t>(st.st_size);
  status->access_time = static_cast<int64_t>(st.st_atime);
  status->modification_time = static_cast<int64_t>(st.st_mtime);
  status->change_time = static_cast<int64_t>(st.st_ctime);
}
}  // namespace

// A null argument gives EFAULT here, before fill would write through it. The record is filled only
// after the host call succeeds, so on failure the caller's old contents remain.
int stat_path(const char* path, FileStat* status) {
  if (!path || !status) {
    errno = EFAULT;
    return -1;
  }
  struct stat st {};
  if (stat(path, &st) != 0) return -1;
  fill(st, status);
  return 0;
}

int stat_descriptor(int descriptor, FileStat* status) {
  if (!status) {
    errno = EFAULT;
    return -1;
  }
  struct stat st {};
  if (fstat(descriptor, &st) != 0) return -1;
  fill(st, status);
  return 0;
}

int link_status(const char* path, FileStat* status) {
  if (!path || !status) {
    errno = EFAULT;
    return -1;
  }
  struct stat st {};
  if (lstat(path, &st) != 0) return -1;
  fill(st, status);
  return 0;
}

int flush_to_disk(int descriptor) { return fsync(descriptor); }

}  // namespace quarlo_platform
