// One status call on a path or a descriptor, kept with its result.
#pragma once

#include "quarlo_platform/files/files.h"
#include "quarlo_utils/strings/MyString.h"

namespace quarlo {

class FileStatus {
 public:
  FileStatus() = default;
  // Examines the path at once unless it is empty. link_mode asks for a link
  // itself; this platform examines the target either way.
  explicit FileStatus(const char* path, bool link_mode = false);
  explicit FileStatus(const MyString& path, bool link_mode = false);
  // Examines the descriptor at once when it is greater than 0.
  explicit FileStatus(int fd);
  ~FileStatus();
  FileStatus(const FileStatus&) = delete;
  FileStatus& operator=(const FileStatus&) = delete;

  // Chooses what the next Stat() examines and forgets the last result.
  void SetPath(const char* path, bool link_mode = false);
  void SetFD(int fd);

  // Examines the descriptor when one is set, else the path. 0 on success;
  // the call's result (errno in GetErrno) on failure; -3 when there is
  // nothing to examine.
  int Stat();
  int Stat(const char* path, bool link_mode = false);
  int Stat(const MyString& path, bool link_mode = false);
  int Stat(int fd);

  // The name of the status call for messages; NULL when there is no target.
  const char* GetStatFn() const;
  bool HasTarget() const { return fd_ >= 0 || (path_ && path_[0]); }
  bool IsValid() const { return valid_; }
  const quarlo_platform::FileStat& GetBuf() const { return buffer_; }
  int GetRc() const { return result_; }
  int GetErrno() const { return error_; }
  const char* GetPath() const { return path_ ? path_ : ""; }
  int GetFD() const { return fd_; }

 private:
  quarlo_platform::FileStat buffer_{};
  char* path_ = nullptr;
  int result_ = 0;
  int error_ = 0;
  int fd_ = -1;
  bool link_mode_ = false;
  bool valid_ = false;
};

}  // namespace quarlo
