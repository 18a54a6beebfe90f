/*
 * Keeps one error record for each thread and translates between host errno values and runtime
 * codes by scanning constant tables from the top. Both setters replace the whole record, so a code
 * is not left beside an errno from an earlier failure. Several errnos may share one code, so going
 * to a code and back can give a different errno.
 */
#include "quarlo_platform/identity/last_error.h"

#include <cerrno>
#include <cstddef>

namespace quarlo_platform {

namespace {

struct LastError {
  uint32_t code = kErrorSuccess;
  int host_errno = 0;
};
thread_local LastError current;

// Host errno to code; the first row of a code gives the errno it stands for.
struct ErrnoRow {
  int host_errno;
  uint32_t code;
};
// EACCES must stay above EPERM: both map to kErrorAccessDenied (5), and errno_for_error_code(5)
// stops at the first match, giving EACCES.
constexpr ErrnoRow kErrnoRows[] = {
    {ENOENT, kErrorFileNotFound},
    {ENOTDIR, kErrorPathNotFound},
    {EMFILE, kErrorTooManyOpenFiles},
    {ENFILE, kErrorTooManyOpenFiles},
    {EACCES, kErrorAccessDenied},
    {EPERM, kErrorAccessDenied},
    {EBADF, kErrorInvalidHandle},
    {ENOMEM, kErrorNotEnoughMemory},
    {EXDEV, kErrorNotSameDevice},
    {EROFS, kErrorWriteProtect},
    {EOPNOTSUPP, kErrorNotSupported},
    {ENOSYS, kErrorNotSupported},
    {EEXIST, kErrorFileExists},
    {EINVAL, kErrorInvalidParameter},
    {EPIPE, kErrorBrokenPipe},
    {ENOSPC, kErrorDiskFull},
    {EDQUOT, kErrorDiskFull},
    {ERANGE, kErrorInsufficientBuffer},
    {ENOTEMPTY, kErrorDirNotEmpty},
    {EBUSY, kErrorBusy},
    {ENAMETOOLONG, kErrorFilenameTooLong},
    {EIO, kErrorIoDevice},
};

struct EmulatedRow {
  uint32_t code;
  const char* text;
};
constexpr EmulatedRow kEmulatedRows[] = {
    {kErrorNoToken, "No impersonation token exists for this thread"},
    {kErrorPrivilegeNotHeld, "A required privilege is not held"},
    {kErrorNoneMapped, "No account matches this name or identifier"},
    {kErrorTimeout, "The operation did not finish within its time limit"},
    {kErrorLogonFailure, "The user name or password is incorrect"},
    {kErrorLogonTypeNotGranted, "The user has not been granted the requested logon type"},
    {kErrorAccountExpired, "The account has expired"},
    {kErrorPasswordExpired, "The account's password has expired"},
};

}  // namespace

uint32_t last_error() { return current.code; }
int last_error_errno() { return current.host_errno; }

void set_last_error(uint32_t code) { current = LastError{code, 0}; }

uint32_t set_last_error_from_errno(int host_errno) {
  const uint32_t code = error_code_for_errno(host_errno);
  current = LastError{code, host_errno};
  return code;
}

uint32_t error_code_for_errno(int host_errno) {
  // Zero has no row, so without this test success would end up as kErrorGenFailure.
  if (host_errno == 0) return kErrorSuccess;
  for (const ErrnoRow& row : kErrnoRows) {
    if (row.host_errno == host_errno) return row.code;
  }
  // This code has no row either, so the way back loses the errno: ECHILD becomes 31, and
  // errno_for_error_code(31) is 0. After set_last_error_from_errno, last_error_errno still gives
  // ECHILD.
  return kErrorGenFailure;
}

int errno_for_error_code(uint32_t code) {
  for (const ErrnoRow& row : kErrnoRows) {
    if (row.code == code) return row.host_errno;
  }
  return 0;
}

const char* emulated_error_text(uint32_t code) {
  for (const EmulatedRow& row : kEmulatedRows) {
    if (row.code == code) return row.text;
  }
  return nullptr;
}

}  // namespace quarlo_platform
