/*
 * Holds one target, a path or a descriptor, together with the outcome of the last status call on
 * it. Choosing a target drops the other kind and marks the old result invalid until Stat()
 * succeeds.
 */
#include "quarlo_utils/files/opening/file_status.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quarlo {

FileStatus::FileStatus(const char* path, bool link_mode) {
  SetPath(path, link_mode);
  if (path_ && path_[0]) Stat();
}

FileStatus::FileStatus(const MyString& path, bool link_mode)
    : FileStatus(path.c_str(), link_mode) {}

FileStatus::FileStatus(int fd) {
  SetFD(fd);
  // Descriptor 0 is stored but not examined here; a later Stat() does examine it.
  if (fd > 0) Stat();
}

FileStatus::~FileStatus() { std::free(path_); }

void FileStatus::SetPath(const char* path, bool link_mode) {
  std::free(path_);
  // An empty path is kept as null, so HasTarget() is false and Stat() gives -3.
  path_ = (path && path[0]) ? strdup(path) : nullptr;
  link_mode_ = link_mode;
  fd_ = -1;
  valid_ = false;
}

void FileStatus::SetFD(int fd) {
  std::free(path_);
  path_ = nullptr;
  fd_ = fd;
  valid_ = false;
}

int FileStatus::Stat() {
  // No call is made here, so result_ and error_ keep their earlier values.
  if (fd_ < 0 && !(path_ && path_[0])) return -3;
  result_ = fd_ >= 0 ? fstat_tz(fd_, &buffer_) : stat_tz(path_, &buffer_);
  if (result_ != 0) {
    valid_ = false;
    error_ = errno;
    return result_;
  }
  valid_ = true;
  error_ = 0;
  return 0;
}

int FileStatus::Stat(const char* path, bool link_mode) {
  SetPath(path, link_mode);
  return Stat();
}

int FileStatus::Stat(const MyString& path, bool link_mode) { return Stat(path.c_str(), link_mode); }

int FileStatus::Stat(int fd) {
  SetFD(fd);
  return Stat();
}

const char* FileStatus::GetStatFn() const {
  if (fd_ >= 0) return "_fstati64";
  if (!(path_ && path_[0])) return nullptr;
  return "_stati64";
}

}  // namespace quarlo
