/*
 * Thin wrappers over host calls, plus two stamp readers that share fill_stamp, so a stamp taken
 * from a descriptor and one taken from a path can be compared with same_as.
 */
#include "quarlo_platform/files/file_protection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quarlo_platform {

int set_descriptor_mode(int descriptor, int mode) {
  return fchmod(descriptor, static_cast<mode_t>(mode));
}

int set_descriptor_owner(int descriptor, uint32_t uid, uint32_t gid) {
  return fchown(descriptor, static_cast<uid_t>(uid), static_cast<gid_t>(gid));
}

int start_writeback(int descriptor, int64_t offset) {
  // A length of 0 means through the end of the file. This flag alone neither waits nor writes
  // metadata, so success does not mean the data is durable.
  return sync_file_range(descriptor, static_cast<off_t>(offset), 0, SYNC_FILE_RANGE_WRITE);
}

namespace {

void fill_stamp(const struct stat& status, FileChangeStamp* stamp) {
  stamp->modification_seconds = status.st_mtim.tv_sec;
  stamp->modification_nanoseconds = status.st_mtim.tv_nsec;
  stamp->change_seconds = status.st_ctim.tv_sec;
  stamp->change_nanoseconds = status.st_ctim.tv_nsec;
  stamp->size = status.st_size;
  stamp->is_regular_file = S_ISREG(status.st_mode);
}

}  // namespace

// On -1 the stamp keeps whatever it held before, so check the result before comparing.
int file_change_stamp(int descriptor, FileChangeStamp* stamp) {
  struct stat status {};
  if (fstat(descriptor, &status) != 0) return -1;
  fill_stamp(status, stamp);
  return 0;
}

int path_change_stamp(const char* path, FileChangeStamp* stamp) {
  struct stat status {};
  if (stat(path, &status) != 0) return -1;
  fill_stamp(status, stamp);
  return 0;
}

}  // namespace quarlo_platform
