/*
 * Gathers the status of one file into a record, either through a FileStatus call or from values a
 * directory listing already holds. The examining constructors set whatever path text they have and
 * then use examine(), which resets the record first, so a failed call leaves zeros and an error
 * state. After construction only the mode can still be fetched, by file_mode(), for a record that
 * has a path but no mode yet. The record owns its three path strings and frees them in the
 * destructor.
 */
#include "quarlo_utils/files/directories/stat_info.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "quarlo_utils/errors/except.h"
#include "quarlo_utils/files/directories/directory.h"
#include "quarlo_utils/files/opening/file_status.h"
#include "quarlo_utils/files/paths/path_utils.h"
#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/strings/stl_string_utils.h"

namespace quarlo {

namespace {

// Parts of the POSIX mode word: the directory file type (octal 040000) and the owner's execute
// permission (octal 0100).
constexpr uint16_t kDirectoryBit = 0x4000;
constexpr uint16_t kOwnerExecuteBit = 0x40;

// Stores a copy of text (or none for NULL) into *place.
void store_text_copy(char** place, const char* text) {
  // The old text is freed before the new one is copied, so text must not point into *place.
  std::free(*place);
  *place = text ? strdup(text) : nullptr;
}

}  // namespace

StatInfo::StatInfo(int fd) { examine(nullptr, fd); }

// Splits at the last separator: /a/b gives directory /a/ and name b, while /a/b/ is kept whole as
// the directory and has no name. A null path leaves all three strings null and ends up examining
// descriptor -1.
StatInfo::StatInfo(const char* path) {
  store_text_copy(&fullpath_, path);
  const char* last = nullptr;
  for (const char* p = path; p && *p; ++p) {
    if (is_path_separator(*p)) last = p;
  }
  if (last != nullptr && last[1] != '\0') {
    dirpath_ = strndup(path, static_cast<size_t>(last - path + 1));
    store_text_copy(&filename_, last + 1);
  } else {
    store_text_copy(&dirpath_, path);
  }
  // /a/b/ is examined as /a/b. The root "/" is left alone, because cutting its only character
  // would leave an empty path.
  if (path && last != nullptr && last[1] == '\0' && last != path) {
    // The directory itself, not an entry below it.
    const std::string trimmed(path, static_cast<size_t>(last - path));
    examine(trimmed.c_str(), -1);
  } else {
    examine(path, -1);
  }
}

StatInfo::StatInfo(const char* dirpath, const char* filename) {
  ASSERT(dirpath);
  store_text_copy(&filename_, filename);
  std::string dir = dirpath;
  if (dir.empty() || dir.back() != '/') dir += '/';
  store_text_copy(&dirpath_, dir.c_str());
  std::string full;
  join_path_std(dirpath, filename ? filename : "", full);
  store_text_copy(&fullpath_, full.c_str());
  examine(fullpath_, -1);
}

// No mode is stored, so valid_mode_ stays false and file_mode() asks for the status on first use.
// Unlike the constructor above, this one keeps the directory text as given and adds no slash.
StatInfo::StatInfo(const char* dirpath, const char* filename, int64_t time_access,
                   int64_t time_create, int64_t time_modify, int64_t fsize, bool is_dir,
                   bool is_symlink) {
  store_text_copy(&dirpath_, dirpath);
  store_text_copy(&filename_, filename);
  std::string full;
  join_path_std(dirpath ? dirpath : "", filename ? filename : "", full);
  store_text_copy(&fullpath_, full.c_str());
  si_error_ = SIGood;
  si_errno_ = 0;
  access_time_ = time_access;
  create_time_ = time_create;
  modify_time_ = time_modify;
  file_size_ = fsize;
  is_directory_ = is_dir;
  is_symlink_ = is_symlink;
}

StatInfo::~StatInfo() {
  std::free(dirpath_);
  std::free(filename_);
  std::free(fullpath_);
}

// Leaves the path strings alone, since examine() may be about to read the path from fullpath_.
void StatInfo::clear() {
  si_error_ = SIFailure;
  si_errno_ = 0;
  is_directory_ = is_executable_ = is_symlink_ = false;
  access_time_ = modify_time_ = create_time_ = 0;
  valid_mode_ = false;
  file_mode_ = 0;
  file_size_ = 0;
}

void StatInfo::examine(const char* path, int fd) {
  clear();
  FileStatus status;
  if (path) {
    status.SetPath(path);
  } else {
    status.SetFD(fd);
  }
  if (status.Stat() != 0) {
    si_errno_ = status.GetErrno();
    // A missing file is an ordinary answer and is not logged. Other failures are logged and keep
    // the SIFailure that clear() set.
    if (si_errno_ == ENOENT || si_errno_ == EBADF) {
      si_error_ = SINoFile;
    } else {
      const char* fn = status.GetStatFn() ? status.GetStatFn() : "stat";
      if (path) {
        dprintf(D_FULLDEBUG, "StatInfo::%s(%s) failed, errno: %d = %s\n", fn, path, si_errno_,
                strerror(si_errno_));
      } else {
        dprintf(D_FULLDEBUG, "StatInfo::%s(fd=%d) failed, errno: %d = %s\n", fn, fd, si_errno_,
                strerror(si_errno_));
      }
    }
    return;
  }
  const quarlo_platform::FileStat& buf = status.GetBuf();
  si_error_ = SIGood;
  si_errno_ = 0;
  access_time_ = buf.access_time;
  modify_time_ = buf.modification_time;
  create_time_ = buf.change_time;
  file_size_ = buf.size;
  file_mode_ = static_cast<uint16_t>(buf.mode);
  valid_mode_ = true;
  // The whole type field has to match, because other types share the bit: 0x41ED (octal 040755) is
  // a directory, but 0x6000, a block device, is not.
  is_directory_ = (file_mode_ & kDirectoryBit) && (file_mode_ & 0xF000) == kDirectoryBit;
  is_executable_ = (file_mode_ & kOwnerExecuteBit) != 0;
  // An examined record never reports a link; only the listing constructor can set this flag.
  is_symlink_ = false;
}

// Fills in the mode alone; times, size and flags keep their earlier values. A failure leaves
// valid_mode_ false, so the next call tries again. A record made from a descriptor has no path to
// read again.
uint16_t StatInfo::file_mode() {
  if (!valid_mode_ && fullpath_ != nullptr) {
    // Re-examining forgets the listing's values only when it succeeds.
    FileStatus status(fullpath_);
    if (status.IsValid()) {
      file_mode_ = static_cast<uint16_t>(status.GetBuf().mode);
      valid_mode_ = true;
    } else {
      errno = status.GetErrno();
    }
  }
  return valid_mode_ ? file_mode_ : 0;
}

// The cast makes large codes print as negative numbers: 0xFFFFFFFF appears as -1.
void append_exit_status_text(uint32_t exit_code, MyString& text) {
  if (exit_code_is_exception(exit_code)) {
    text.appendFormatted("died with signal %d", static_cast<int32_t>(exit_code));
  } else {
    text.appendFormatted("exited with status %d", static_cast<int32_t>(exit_code));
  }
}

}  // namespace quarlo
