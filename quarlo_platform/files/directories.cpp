/*
 * Lists directories, creates files along with their missing parents, and wraps the host's path
 * calls. A DirectoryListing holds one open handle and its path between open and close, and next
 * joins that path with each name to fetch the entry's status. File creation instead descends one
 * descriptor at a time, so every component is resolved relative to the directory just checked.
 */
#include "quarlo_platform/files/directories.h"

#include <fcntl.h>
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

// Entries come unfiltered, "." and ".." included. False means the end or an error: readdir leaves
// errno alone at the end, so a caller that clears errno first can tell them apart.
bool DirectoryListing::next(DirectoryEntry* entry) {
  if (handle_ == nullptr) return false;
  const int saved = errno;
  struct dirent* d = readdir(handle_);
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
    // The entry may have vanished since it was read. The type then comes from the directory
    // record, and when that holds no type both flags are false.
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

namespace {

// A directory on the way to a file that other accounts must not control.
bool is_trusted_directory(const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  const bool owner_ok = st.st_uid == 0 || st.st_uid == geteuid();
  // The sticky bit stops accounts from renaming or deleting each other's entries, so mode 01777
  // passes while 0777 is refused.
  const bool open_to_all = (st.st_mode & S_IWOTH) && !(st.st_mode & S_ISVTX);
  if (!owner_ok || open_to_all) {
    errno = EACCES;
    return false;
  }
  return true;
}

}  // namespace

int create_file_with_directories(const char* path, int file_mode, int dir_mode,
                                 std::string* failed_at) {
  if (failed_at) failed_at->clear();
  const std::string text = path ? path : "";
  if (text.empty() || text.back() == '/') {
    errno = text.empty() ? ENOENT : EISDIR;
    return -1;
  }
  int directory = open(text[0] == '/' ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory < 0) return -1;
  // errno is taken first because close may change it. For /var/log/a.log, a failure at the second
  // directory reports "/var/log".
  auto give_up = [&](size_t end) {
    const int error = errno;
    if (failed_at) *failed_at = text.substr(0, end);
    close(directory);
    errno = error;
    return -1;
  };
  size_t start = 0;
  for (;;) {
    while (start < text.size() && text[start] == '/') ++start;
    const size_t end = text.find('/', start);
    if (end == std::string::npos) break;
    const std::string name = text.substr(start, end - start);
    // An existing name is accepted for now; the open and the checks below decide whether it is a
    // usable directory.
    if (mkdirat(directory, name.c_str(), static_cast<mode_t>(dir_mode)) != 0 && errno != EEXIST) {
      return give_up(end);
    }
    const int next =
        openat(directory, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return give_up(end);
    struct stat st {};
    if (fstat(next, &st) != 0 || !is_trusted_directory(st)) {
      const int error = errno;
      close(next);
      errno = error;
      return give_up(end);
    }
    close(directory);
    directory = next;
    start = end + 1;
  }
  // Without O_EXCL or O_TRUNC an existing file is opened with its contents kept. A failure here
  // leaves failed_at empty, since every directory was passed.
  const int fd = openat(directory, text.c_str() + start, O_CREAT | O_RDWR | O_NOFOLLOW | O_CLOEXEC,
                        static_cast<mode_t>(file_mode));
  const int error = errno;
  close(directory);
  errno = error;
  return fd;
}

int make_directory(const char* path, int mode) { return mkdir(path, static_cast<mode_t>(mode)); }
int remove_directory(const char* path) { return rmdir(path); }
int change_mode(const char* path, int mode) { return chmod(path, static_cast<mode_t>(mode)); }
int change_directory(const char* path) { return chdir(path); }

int change_owner_nofollow(const char* path, uint32_t uid, uint32_t gid) {
  return lchown(path, static_cast<uid_t>(uid), static_cast<gid_t>(gid));
}

bool real_path(const char* path, std::string* result) {
  if (path == nullptr) {
    errno = EINVAL;
    return false;
  }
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
    // readlink cuts a long target silently, so a completely full buffer may be incomplete. A
    // 256-byte target is read again with 512 bytes.
    if (static_cast<size_t>(n) < buffer.size()) {
      target->assign(buffer.data(), static_cast<size_t>(n));
      return true;
    }
    buffer.resize(buffer.size() * 2);
  }
}

char* current_directory(char* buffer, size_t size) { return getcwd(buffer, size); }

// Returns the length without the terminator on success, but the size needed with it when the
// buffer is null or too small. For "/tmp/", size 6 gives 5 and size 5 gives 6.
int temporary_path(char* buffer, int size) {
  const char* dir = getenv("TMPDIR");
  if (dir == nullptr || dir[0] != '/') dir = "/tmp";
  std::string path = dir;
  if (path.back() != '/') path += '/';
  const int needed = static_cast<int>(path.size()) + 1;
  if (buffer == nullptr || size < needed) return needed;
  std::memcpy(buffer, path.c_str(), path.size() + 1);
  return needed - 1;
}

}  // namespace quarlo_platform
