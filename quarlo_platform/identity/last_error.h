// The calling thread's last error, in the error numbers the runtime tests.
//
// Every platform call that fails leaves one code here for its thread, the
// way the runtime's callers expect to read it after the fact. A code that
// came from a host call is kept together with the host errno it was made
// from, so its text is the host's own; a code an emulated service produces
// has errno 0 and a short text of this layer's.
#pragma once

#include <cstdint>

namespace quarlo_platform {

// The numbers the runtime's messages and decisions use.
constexpr uint32_t kErrorSuccess = 0;
constexpr uint32_t kErrorFileNotFound = 2;
constexpr uint32_t kErrorPathNotFound = 3;
constexpr uint32_t kErrorTooManyOpenFiles = 4;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorNotEnoughMemory = 8;
constexpr uint32_t kErrorNotSameDevice = 17;
constexpr uint32_t kErrorWriteProtect = 19;
constexpr uint32_t kErrorGenFailure = 31;
constexpr uint32_t kErrorNotSupported = 50;
constexpr uint32_t kErrorFileExists = 80;
constexpr uint32_t kErrorInvalidParameter = 87;
constexpr uint32_t kErrorBrokenPipe = 109;
constexpr uint32_t kErrorDiskFull = 112;
constexpr uint32_t kErrorInsufficientBuffer = 122;
constexpr uint32_t kErrorDirNotEmpty = 145;
constexpr uint32_t kErrorBusy = 170;
constexpr uint32_t kErrorFilenameTooLong = 206;
constexpr uint32_t kErrorIoDevice = 1117;
constexpr uint32_t kErrorNoToken = 1008;
constexpr uint32_t kErrorPrivilegeNotHeld = 1314;
constexpr uint32_t kErrorNoneMapped = 1332;
constexpr uint32_t kErrorTimeout = 1460;
// What a logon can be refused with (the accounts room's results too).
constexpr uint32_t kErrorLogonFailure = 1326;
constexpr uint32_t kErrorPasswordExpired = 1330;
constexpr uint32_t kErrorLogonTypeNotGranted = 1385;
constexpr uint32_t kErrorAccountExpired = 1793;

// The calling thread's last error and the host errno it came from (0 when
// an emulated service set it).
uint32_t last_error();
int last_error_errno();

// Sets the calling thread's last error from an emulated service.
void set_last_error(uint32_t code);
// Sets it from a host errno and returns the code it maps to. errno itself is
// left as it was.
uint32_t set_last_error_from_errno(int host_errno);

// The code a host errno maps to (kErrorGenFailure when none fits).
uint32_t error_code_for_errno(int host_errno);
// The errno a code stands for when it is one made from a host errno; 0 when
// the code is not (emulated, or unknown).
int errno_for_error_code(uint32_t code);
// This layer's own short text for a code its emulated services produce;
// NULL for any other code.
const char* emulated_error_text(uint32_t code);

}  // namespace quarlo_platform
