// The host's file status and flushing.
//
// FileStat is the status record the runtime reads: sizes and times are 64-bit
// everywhere. The mode keeps the host's bits, which agree with the ones the
// runtime tests (0x4000 directory, 0x40 owner execute).
#pragma once

#include <cstdint>

namespace quarlo_platform {

struct FileStat {
  uint64_t device;
  uint64_t inode;
  uint32_t mode;
  uint32_t link_count;
  uint32_t owner_uid;
  uint32_t owner_gid;
  int64_t size;               // bytes
  int64_t access_time;        // seconds since 1970-01-01 00:00:00 UTC
  int64_t modification_time;
  int64_t change_time;        // status change (the nearest the host has to creation time)
};

// Status of a path (following links) or of an open descriptor.
// 0 on success; -1 with errno set on failure.
int stat_path(const char* path, FileStat* status);
int stat_descriptor(int descriptor, FileStat* status);
// Status of a path without following a final symbolic link.
int link_status(const char* path, FileStat* status);

// Writes the descriptor's data and metadata through to the device.
// 0 on success; -1 with errno set on failure.
int flush_to_disk(int descriptor);

}  // namespace quarlo_platform
