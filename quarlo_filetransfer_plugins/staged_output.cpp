#include "quarlo_filetransfer_plugins/staged_output.h"

#include <errno.h>

#include <atomic>
#include <cinttypes>

#include "quarlo_filetransfer_plugins/file_kinds.h"
#include "quarlo_platform/files/directories.h"
#include "quarlo_platform/files/file_protection.h"
#include "quarlo_platform/files/files.h"
#include "quarlo_utils/files/opening/fsync_if_enabled.h"
#include "quarlo_utils/secrets/get_random_num_secure.h"

namespace quarlo {
namespace {

// What of DEST's mode the new file takes (see the header).
constexpr uint32_t kPermissionBits = 0777;
// A DEST the run creates gets what an open for writing gives a new file.
constexpr int kNewFilePermission = 0666;
constexpr uint32_t kKeepId = 0xFFFFFFFF;
// As many links as the host follows in one path.
constexpr int kMostLinks = 40;
// So much of DEST's name goes into the staged file's, which stays within
// the 255 bytes of a name with the run's part added.
constexpr size_t kNameBytesKept = 200;
// A name that is taken (64 random bits met by chance) is drawn again.
constexpr int kNameDraws = 4;

// The folder part of a path, its last '/' included ("" for a bare name).
std::string folder_of(const std::string& path) { return path.substr(0, path.rfind('/') + 1); }

// DEST's links followed to the name they end at, whatever is there; false
// with errno set when a link cannot be read or the chain does not end.
bool follow_links(const char* dest, std::string& target) {
  target = dest;
  for (int links = 0;; ++links) {
    quarlo_platform::FileStat status;
    if (quarlo_platform::link_status(target.c_str(), &status) != 0) return errno == ENOENT;
    if (!is_symbolic_link_mode(status.mode)) return true;
    std::string next;
    if (links == kMostLinks) {
      errno = ELOOP;
      return false;
    }
    if (!quarlo_platform::read_link(target.c_str(), &next)) return false;
    if (next.empty() || next[0] != '/') next.insert(0, folder_of(target));
    target = next;
  }
}

// ".NAME.pellimar-" and 16 random hex digits, in the target's folder.
std::string staged_name(const std::string& target) {
  const size_t folder_length = folder_of(target).size();
  char unique[32];
  snprintf(unique, sizeof unique, ".pellimar-%08" PRIx32 "%08" PRIx32, secure_random_uint(),
           secure_random_uint());
  std::string name(target, 0, folder_length);
  name.push_back('.');
  name.append(target, folder_length, kNameBytesKept);
  name.append(unique);
  return name;
}

void disarm(StagedOutput& staged) {
  staged.armed = false;
  std::atomic_signal_fence(std::memory_order_release);
}

// Makes the staged file under a fresh name. The name is the run's from the
// moment it is drawn (nobody else can hold it), so the ending-signal handler
// may remove it before the open has returned: a signal never leaves it.
int make_staged_file(StagedOutput& staged, int permission) {
  for (int draws = 1;; ++draws) {
    staged.path = staged_name(staged.target);
    std::atomic_signal_fence(std::memory_order_release);
    staged.armed = true;
    // With _O_EXCL the open makes a new file or fails; it follows no link.
    const int descriptor = quarlo_platform::open_with_flags(
        staged.path.c_str(),
        quarlo_platform::_O_WRONLY | quarlo_platform::_O_CREAT | quarlo_platform::_O_EXCL,
        permission);
    if (descriptor >= 0) return descriptor;
    const int error = errno;
    disarm(staged);
    if (error != EEXIST || draws == kNameDraws) {
      errno = error;
      return -1;
    }
  }
}

// Gives the staged file DEST's owner and group where the run may (else the
// group alone, else neither) and DEST's permission bits.
bool take_protection(int descriptor, const quarlo_platform::FileStat& dest) {
  quarlo_platform::FileStat made;
  if (quarlo_platform::stat_descriptor(descriptor, &made) != 0) return false;
  if ((made.owner_uid != dest.owner_uid || made.owner_gid != dest.owner_gid) &&
      quarlo_platform::set_descriptor_owner(descriptor, dest.owner_uid, dest.owner_gid) != 0) {
    quarlo_platform::set_descriptor_owner(descriptor, kKeepId, dest.owner_gid);
  }
  return quarlo_platform::set_descriptor_mode(descriptor,
                                              static_cast<int>(dest.mode & kPermissionBits)) == 0;
}

}  // namespace

FILE* open_staged_output(const char* dest, StagedOutput& staged, StageFailure& failure) {
  if (staged.file) return staged.file;
  failure = StageFailure{};
  const auto refuse = [&](int error) -> FILE* {
    failure.error = error;
    return nullptr;
  };
  if (!follow_links(dest, staged.target)) return refuse(errno);
  quarlo_platform::FileStat before;
  staged.target_existed = quarlo_platform::stat_path(staged.target.c_str(), &before) == 0;
  if (staged.target_existed) {
    // Written in place it would have to open; replaced, it must be as
    // writable, so a DEST the run could not write is never replaced.
    if (!is_regular_file_mode(before.mode)) {
      return refuse(is_directory_mode(before.mode) ? EISDIR : EEXIST);
    }
    if (quarlo_platform::check_effective_access(staged.target.c_str(), 2) != 0) {
      return refuse(errno);
    }
  } else if (staged.target.empty()) {
    return refuse(ENOENT);
  } else if (staged.target.back() == '/') {
    return refuse(EISDIR);
  }
  const int descriptor = make_staged_file(
      staged,
      staged.target_existed ? static_cast<int>(before.mode & kPermissionBits) : kNewFilePermission);
  const auto beside = [&]() {
    failure.beside = staged.target_existed;
    failure.folder = folder_of(staged.target);
    if (failure.folder.empty()) {
      failure.folder.push_back('.');
    } else if (failure.folder.size() > 1) {
      failure.folder.pop_back();  // the '/'
    }
  };
  if (descriptor < 0) {
    const int error = errno;
    beside();
    return refuse(error);
  }
  FILE* file = nullptr;
  if (!staged.target_existed || take_protection(descriptor, before)) {
    file = quarlo_platform::open_descriptor_stream(descriptor, "w");
  }
  if (!file) {
    const int error = errno;
    quarlo_platform::close_descriptor(descriptor);
    discard_staged_output(staged);
    beside();
    return refuse(error);
  }
  staged.file = file;
  return file;
}

bool commit_staged_output(StagedOutput& staged) {
  FILE* file = staged.file;
  staged.file = nullptr;
  const auto reason = []() { return errno != 0 ? errno : EIO; };
  errno = 0;
  int error = fflush(file) == 0 ? 0 : reason();
  // The rename must never put in DEST's place what a crash could still lose.
  if (error == 0 && fsync_if_enabled(quarlo_platform::stream_descriptor(file)) != 0) {
    error = reason();
  }
  if (fclose(file) != 0 && error == 0) error = reason();
  if (error == 0 && quarlo_platform::rename_file(staged.path.c_str(), staged.target.c_str()) != 0) {
    error = reason();
  }
  if (error != 0) quarlo_platform::remove_file(staged.path.c_str());
  disarm(staged);
  errno = error;
  return error == 0;
}

void discard_staged_output(StagedOutput& staged) {
  if (staged.file) fclose(staged.file);
  staged.file = nullptr;
  if (staged.armed) quarlo_platform::remove_file(staged.path.c_str());
  disarm(staged);
}

void remove_staged_file(const StagedOutput& staged) {
  if (!staged.armed) return;
  std::atomic_signal_fence(std::memory_order_acquire);
  quarlo_platform::remove_file(staged.path.c_str());
}

}  // namespace quarlo
