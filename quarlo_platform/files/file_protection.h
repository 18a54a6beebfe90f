// Guarding files that hold secrets: setting the permission bits and the
// owner of an open file, and the stamp that tells whether an open file
// changed meanwhile; and starting the write of a file to its device ahead
// of the flush that waits for it.
#pragma once

#include <cstdint>

namespace quarlo_platform {

// Sets the permission bits of the open file, whoever created it.
// 0, or -1 with errno set.
int set_descriptor_mode(int descriptor, int mode);

// Sets the owner and group of the open file (0xFFFFFFFF keeps that one),
// through its descriptor, never through a name another account could have
// swapped meanwhile. 0, or -1 with errno set.
int set_descriptor_owner(int descriptor, uint32_t uid, uint32_t gid);

// Starts writing what the open file holds from `offset` to its end to the
// device, without waiting for it: a flush_to_disk later finds less left to
// wait for. 0, or -1 with errno set (a file system that cannot say).
int start_writeback(int descriptor, int64_t offset);

// What changes whenever a file's contents or status change: modification
// and status-change times to the nanosecond, and the size.
struct FileChangeStamp {
  int64_t modification_seconds;
  int64_t modification_nanoseconds;
  int64_t change_seconds;
  int64_t change_nanoseconds;
  int64_t size;
  bool is_regular_file;

  bool same_as(const FileChangeStamp& other) const {
    return modification_seconds == other.modification_seconds &&
           modification_nanoseconds == other.modification_nanoseconds &&
           change_seconds == other.change_seconds &&
           change_nanoseconds == other.change_nanoseconds && size == other.size;
  }
};

// The stamp of an open file. 0, or -1 with errno set.
int file_change_stamp(int descriptor, FileChangeStamp* stamp);
// The stamp of a path (following links). 0, or -1 with errno set.
int path_change_stamp(const char* path, FileChangeStamp* stamp);

}  // namespace quarlo_platform
