/*
 * Keeps small files in private directories under the state root. Reading checks the opened file
 * before taking its bytes, and hands them over once the whole file is in. Writing fills a
 * temporary file beside the target and renames it into place as the last step.
 */
#include "quarlo_platform/accounts/private_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "quarlo_platform/files/state_root.h"

namespace quarlo_platform {

bool private_store_directory(const char* name, std::string* path, std::string* problem) {
  std::string root;
  if (!state_root(&root, problem)) return false;
  const std::string directory = root + "/" + name;
  if (!make_private_directory(directory, 0700, problem)) return false;
  *path = directory;
  return true;
}

int read_private_file(const std::string& path, std::string* bytes) {
  // O_NONBLOCK keeps open from hanging on a FIFO before its type is checked. The checks use the
  // descriptor, so they concern the very file that is read.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return errno;
  struct stat status {};
  int error = 0;
  if (fstat(fd, &status) != 0) {
    error = errno;
  } else if (S_ISDIR(status.st_mode)) {
    error = EISDIR;
  } else if (!S_ISREG(status.st_mode)) {
    error = EINVAL;
  } else if (status.st_uid != geteuid()) {
    error = EACCES;
  }
  std::string contents;
  char block[8192];
  while (error == 0) {
    const ssize_t n = read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    if (n <= 0) break;
    contents.append(block, static_cast<size_t>(n));
  }
  close(fd);
  if (error == 0) {
    bytes->swap(contents);
  }
  // After the swap this holds the caller's previous bytes; after an error, the partial read.
  wipe_text(&contents);
  return error;
}

int replace_private_file(const std::string& path, const std::string& bytes) {
  static std::atomic<unsigned> serial{0};
  // Process id and serial keep concurrent writers on different names.
  const std::string temporary =
      path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(serial++);
  const int fd =
      open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno;
  int error = 0;
  // The umask can remove bits from the mode given to open.
  if (fchmod(fd, 0600) != 0) error = errno;
  size_t done = 0;
  while (error == 0 && done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename makes it the current file.
  if (error == 0 && fsync(fd) != 0) error = errno;
  if (close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  if (error == 0 && rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) unlink(temporary.c_str());
  return error;
}

void wipe_text(std::string* text) {
  if (text->empty()) return;
  // Volatile keeps the compiler from dropping stores to text about to be cleared.
  volatile char* p = text->data();
  for (size_t i = 0; i < text->size(); ++i) p[i] = 0;
  text->clear();
}

}  // namespace quarlo_platform
