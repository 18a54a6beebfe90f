// Directories on the host: listing with the status of each entry, creation
// and removal, status without following links, ownership and permission
// changes, full and current paths, and the temporary directory.
#pragma once

#include <dirent.h>

#include <string>

#include "quarlo_platform/files/files.h"

namespace quarlo_platform {

// One entry of a listing. The status is that of the entry itself: a
// symbolic link is reported as a link, never as what it points at.
struct DirectoryEntry {
  std::string name;
  FileStat status{};
  bool status_valid = false;  // false when the entry vanished before its status was read
  bool is_directory = false;
  bool is_symlink = false;
};

// Reads the entries of one directory in the host's order, "." and ".."
// included (callers skip them).
class DirectoryListing {
 public:
  DirectoryListing() = default;
  ~DirectoryListing() { close(); }
  DirectoryListing(const DirectoryListing&) = delete;
  DirectoryListing& operator=(const DirectoryListing&) = delete;

  // Starts a listing of path. False with errno set when it cannot be read.
  bool open(const char* path);
  // The next entry; false at the end (or when no listing is open).
  bool next(DirectoryEntry* entry);
  bool is_open() const { return handle_ != nullptr; }
  void close();

 private:
  DIR* handle_ = nullptr;
  std::string path_;
};

bool mode_is_directory(uint32_t mode);
bool mode_is_symlink(uint32_t mode);

// 0, or -1 with errno set.
int make_directory(const char* path, int mode);
int remove_directory(const char* path);
int change_mode(const char* path, int mode);
// Makes path the process's current directory.
int change_directory(const char* path);
// Changes owner and group of the path itself (a link, not its target).
int change_owner_nofollow(const char* path, uint32_t uid, uint32_t gid);

// Opens or creates the file at path for reading and writing, making its
// missing directories (dir_mode, within the creation mask) on the way. Each
// directory is made and entered relative to the one before it, never
// through a symbolic link, and must belong to root or to the caller's
// effective user and not be writable by every account unless it is sticky:
// a directory or link another account planted on the way is refused
// (ELOOP, ENOTDIR or EACCES), and nothing is made through it. The file
// itself is never reached through a link. A close-on-exec descriptor, or
// -1 with errno set and *failed_at naming the directory at fault (empty
// when the file itself failed).
int create_file_with_directories(const char* path, int file_mode, int dir_mode,
                                 std::string* failed_at);

// The absolute path with every symbolic link, "." and ".." resolved.
// False with errno set when the path does not exist.
bool real_path(const char* path, std::string* result);

// The target text of a symbolic link; false with errno set when the path
// is not a link.
bool read_link(const char* path, std::string* target);

// The current directory into buffer; NULL with errno set (ERANGE when the
// buffer is too small).
char* current_directory(char* buffer, size_t size);

// The temporary directory with a trailing '/': TMPDIR when set, else /tmp.
// Written into buffer when it fits (size includes the NUL); the length
// without the NUL when it fit, else the size it needs including the NUL.
int temporary_path(char* buffer, int size);

}  // namespace quarlo_platform
