// The host's file status and flushing.
//
// FileStat is the status record the runtime reads: sizes and times are 64-bit
// everywhere. The mode keeps the host's bits, which agree with the ones the
// runtime tests (0x4000 directory, 0x40 owner execute).
#pragma once

#include <cstddef>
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

// ---- Descriptors and names of log and lock files ----------------------------
// Small calls the logging and lock units make; each is 0 (or the new offset)
// on success and -1 with errno set on failure.

enum class SeekFrom { Start, Current, End };

// Moves the descriptor's file position; the new offset from the start.
int64_t seek_descriptor(int descriptor, int64_t offset, SeekFrom from);

// Closes a descriptor. A close interrupted by a signal counts as done: the
// host has released the descriptor either way.
int close_descriptor(int descriptor);

// Writes all of size bytes, repeating after signals and short writes.
// The bytes written, or -1 with errno set.
int64_t write_descriptor_fully(int descriptor, const void* data, size_t size);

// Renames a file, replacing an existing target on the same file system.
int rename_file(const char* from, const char* to);

// Renames a file unless the target exists (then -1 with errno EEXIST). On a
// file system that cannot promise that, an ordinary rename.
int rename_file_no_replace(const char* from, const char* to);

// Sets the access and modification times of a path to now.
int touch_file_times(const char* path);

// Replaces the process's file-creation mask; the previous mask.
int set_file_creation_mask(int mask);

// How a descriptor was opened: not open, for reading, for writing, or both.
enum class DescriptorAccess { NotOpen, Read, Write, ReadWrite };
DescriptorAccess descriptor_access(int descriptor);

}  // namespace quarlo_platform
