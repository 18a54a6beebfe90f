/*
 * Lists directories and wraps the host's path calls. A DirectoryListing owns one open handle: open
 * drops any earlier one, next joins the path with the entry's name to fetch its status, and close
 * can be repeated. The thin wrappers return the host call's result and leave errno as it set it.
 */
#include "quarlo_platform/directories.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace quarlo_platform {

bool DirectoryListing::open(const char* path) {
  close();
  if (path == nullptr) {
    errno = EINVAL;
    return false;
  }
  handle_ = opendir(path);
  if (handle_ == nullptr) return false;
  path_ = path;
  return true;
}

bool DirectoryListing::next(DirectoryEntry* entry) {
  if (handle_ == nullptr) return false;
  const int saved = errno;
  struct dirent* d = readdir(handle_);
  // readdir leaves errno alone at the end and sets it on an error, so a caller that zeroes errno
  // before the call can tell them apart.
  if (d == nullptr) return false;
  errno = saved;
  entry->name = d->d_name;
  std::string full = path_;
  if (full.empty() || full.back() != '/') full += '/';
  full += d->d_name;
  entry->status_valid = link_status(full.c_str(), &entry->status) == 0;
  if (entry->status_valid) {
    entry->is_directory = S_ISDIR(entry->status.mode);
    entry->is_symlink = S_ISLNK(entry->status.mode);
  } else {
    // The entry may have vanished since readdir. Its type then comes from d_type, and DT_UNKNOWN
    // leaves both flags false.
    entry->status = FileStat{};
    entry->is_directory = d->d_type == DT_DIR;
    entry->is_symlink = d->d_type == DT_LNK;
  }
  return true;
}

void DirectoryListing::close() {
  if (handle_ != nullptr) closedir(handle_);
  handle_ = nullptr;
  path_.clear();
}

bool mode_is_directory(uint32_t mode) { return S_ISDIR(mode); }
bool mode_is_symlink(uint32_t mode) { return S_ISLNK(mode); }

int make_directory(const char* path, int mode) { return mkdir(path, static_cast<mode_t>(mode)); }
int remove_directory(const char* path) { return rmdir(path); }
int change_mode(const char* path, int mode) { return chmod(path, static_cast<mode_t>(mode)); }

int change_owner_nofollow(const char* path, uint32_t uid, uint32_t gid) {
  return lchown(path, static_cast<uid_t>(uid), static_cast<gid_t>(gid));
}

bool real_path(const char* path, std::string* result) {
  if (path == nullptr) {
    errno = EINVAL;
    return false;
  }
  // Given a null buffer, realpath allocates the result, which must be freed here.
  char* resolved = realpath(path, nullptr);
  if (resolved == nullptr) return false;
  *result = resolved;
  free(resolved);
  return true;
}

bool read_link(const char* path, std::string* target) {
  if (path == nullptr) {
    errno = EINVAL;
    return false;
  }
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t n = readlink(path, buffer.data(), buffer.size());
    if (n < 0) return false;
    // readlink cuts a long target without an error, so a full buffer may be incomplete: 255 bytes
    // are accepted, 256 are read again with 512.
    if (static_cast<size_t>(n) < buffer.size()) {
      target->assign(buffer.data(), static_cast<size_t>(n));
      return true;
    }
    buffer.resize(buffer.size() * 2);
  }
}

char* current_directory(char* buffer, size_t size) { return getcwd(buffer, size); }

int temporary_path(char* buffer, int size) {
  const char* dir = getenv("TMPDIR");
  if (dir == nullptr || dir[0] != '/') dir = "/tmp";
  std::string path = dir;
  if (path.back() != '/') path += '/';
  const int needed = static_cast<int>(path.size()) + 1;
  // Failure returns the size needed with the NUL, success the length without it. For /tmp/ a size
  // of 5 returns 6, and a size of 6 returns 5.
  if (buffer == nullptr || size < needed) return needed;
  std::memcpy(buffer, path.c_str(), path.size() + 1);
  return needed - 1;
}

}  // namespace quarlo_platform
