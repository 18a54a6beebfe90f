// StatInfo: the status of one file together with its directory, name and
// full path, as directory walks and the configuration reader use it.
//
// State: 0 good, 1 no such file (ENOENT or EBADF), 2 any other failure. A
// record that was never examined successfully has state 2, zero times and
// size, no flags and no mode.
#pragma once

#include <cstdint>

#include "quarlo_utils/strings/MyString.h"

namespace quarlo {

enum StatStructType { SIGood = 0, SINoFile = 1, SIFailure = 2 };

class StatInfo {
 public:
  explicit StatInfo(int fd);
  explicit StatInfo(const char* path);
  StatInfo(const char* dirpath, const char* filename);
  // The values of a directory listing, without any status call.
  StatInfo(const char* dirpath, const char* filename, int64_t time_access, int64_t time_create,
           int64_t time_modify, int64_t fsize, bool is_dir, bool is_symlink);
  ~StatInfo();
  StatInfo(const StatInfo&) = delete;
  StatInfo& operator=(const StatInfo&) = delete;

  StatStructType Error() const { return static_cast<StatStructType>(si_error_); }
  int Errno() const { return si_errno_; }
  bool IsDirectory() const { return is_directory_; }
  bool IsExecutable() const { return is_executable_; }
  bool IsSymlink() const { return is_symlink_; }
  int64_t GetAccessTime() const { return access_time_; }
  int64_t GetModifyTime() const { return modify_time_; }
  int64_t GetCreateTime() const { return create_time_; }
  int64_t GetFileSize() const { return file_size_; }
  const char* FullPath() const { return fullpath_; }
  const char* BaseName() const { return filename_; }
  const char* DirPath() const { return dirpath_; }

  // The mode bits; reads the status again when they are not known yet.
  // 0 (with errno set) when the file can no longer be examined.
  uint16_t file_mode();

 private:
  void clear();
  void examine(const char* path, int fd);

  int si_error_ = SIFailure;
  int si_errno_ = 0;
  bool is_directory_ = false;
  bool is_executable_ = false;
  bool is_symlink_ = false;
  int64_t access_time_ = 0;
  int64_t modify_time_ = 0;
  int64_t create_time_ = 0;
  bool valid_mode_ = false;
  uint16_t file_mode_ = 0;
  int64_t file_size_ = 0;
  char* dirpath_ = nullptr;
  char* filename_ = nullptr;
  char* fullpath_ = nullptr;
};

// Appends "died with signal <code>" for an exception exit code, else
// "exited with status <code>" (the code read as signed 32-bit).
void append_exit_status_text(uint32_t exit_code, MyString& text);

}  // namespace quarlo
