// The host's files: status, flushing, and opening with the runtime's open
// flags together with the small descriptor and path calls that go with it.
//
// FileStat is the status record the runtime reads: sizes and times are 64-bit
// everywhere. The mode keeps the host's bits, which agree with the ones the
// runtime tests (0x4000 directory, 0x40 owner execute).
// The runtime states its open requests in its own flag word (the _O_ values
// below); open_with_flags translates them to the host's. Flags the host has
// no use for (text and binary mode, the short-lived hint) are accepted and
// have no effect. A file opened with _O_TEMPORARY is unlinked as soon as it
// is open, so it disappears when the last descriptor closes. Every
// descriptor is opened close-on-exec (_O_NOINHERIT or not): no child
// inherits a file the runtime opened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace quarlo_platform {

struct FileStat {
  uint64_t device;
  uint64_t inode;
  uint32_t mode;
  uint32_t link_count;
  uint32_t owner_uid;
  uint32_t owner_gid;
  int64_t size;         // bytes
  int64_t access_time;  // seconds since 1970-01-01 00:00:00 UTC
  int64_t modification_time;
  int64_t change_time;  // status change (the nearest the host has to creation time)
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

// ---- opening files ----

constexpr int _O_RDONLY = 0;
constexpr int _O_WRONLY = 0x1;
constexpr int _O_RDWR = 0x2;
constexpr int _O_APPEND = 0x8;
constexpr int _O_RANDOM = 0x10;
constexpr int _O_SEQUENTIAL = 0x20;
constexpr int _O_TEMPORARY = 0x40;
constexpr int _O_NOINHERIT = 0x80;
constexpr int _O_CREAT = 0x100;
constexpr int _O_TRUNC = 0x200;
constexpr int _O_EXCL = 0x400;
constexpr int _O_SHORT_LIVED = 0x1000;
constexpr int _O_TEXT = 0x4000;
constexpr int _O_BINARY = 0x8000;
constexpr int _O_WTEXT = 0x10000;
// Fails (ELOOP) rather than follow a symbolic link at the path's last
// component: for files such as lock files that live in directories every
// account can write to.
constexpr int _O_NOFOLLOW = 0x100000;

// Opens path with the runtime's flags; the permission is used only when the
// file is created. A descriptor, or -1 with errno set.
int open_with_flags(const char* path, int flags, int permission);

// Opens a file this process writes in a directory another account may own
// or write to (a daemon's logs, pid and address files): never through a
// symbolic link at the last component, and never into another account's
// file. A file or link there that belongs to neither the calling thread's
// effective account nor root, or a regular file with a second name (a hard
// link planted to a file elsewhere), is removed and a new one created in its
// place (with _O_CREAT; EACCES without), so nothing another account planted
// is written, emptied or followed; a link of ours or root's fails (ELOOP).
// _O_TRUNC empties only a file found to be ours; with _O_EXCL the file is
// made new or not at all. The open never blocks on a FIFO. As open_with_flags.
int open_own_file(const char* path, int flags, int permission);

// Opens path for reading only if it is a regular file. The open itself
// cannot block (a FIFO nobody writes to), and anything that is no regular
// file (a directory, a device that never ends, a FIFO, a socket) fails with
// EISDIR for a directory and EINVAL otherwise before a byte is read.
// Without follow_links a symbolic link at the last component fails (ELOOP).
// A close-on-exec descriptor in blocking mode, or -1 with errno set.
int open_regular_file_to_read(const char* path, bool follow_links = true);

// Sets the size of an open file. 0, or -1 with errno set.
int resize_descriptor(int descriptor, int64_t length);

// Removes a file name (not a directory). 0, or -1 with errno set.
int remove_file(const char* path);

// One read or write call: the bytes moved (0 at the end of input), or -1
// with errno set; an interrupted call is not retried.
int64_t read_descriptor(int descriptor, void* buffer, size_t length);
int64_t write_descriptor(int descriptor, const void* data, size_t length);

// Whether the caller may use path as mode asks (4 read, 2 write, 1 execute,
// 0 exists). 0, or -1 with errno set.
int check_access(const char* path, int mode);
// The same for the calling thread's effective identity (what it acts as
// under a privilege state), not the process's real one.
int check_effective_access(const char* path, int mode);

// A stdio stream over an open descriptor (the stream owns it from then on),
// or null with errno set; and the descriptor under a stream.
FILE* open_descriptor_stream(int descriptor, const char* mode);
int stream_descriptor(FILE* stream);

// Adds the owner's write permission to a file (not following a final
// symbolic link). 0, or -1 with errno set.
int make_writable(const char* path);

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
