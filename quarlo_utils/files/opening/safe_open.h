// The runtime's only way to open or create files.
//
// Opening an existing file, creating a new one, and creating-or-opening are
// kept apart, so that a file is never created by accident and never
// truncated before it is known to be the file meant. When two creators race
// on one path, one creates the file and the other's next attempt opens it;
// the attempts are bounded (50), after which the call fails with EAGAIN.
//
// Descriptor forms take the flags of quarlo_platform/files/files.h; FILE forms
// take an fopen-style mode. Failures give -1 or NULL with errno set; the
// forms noted as keeping errno leave it as it was on entry when they succeed.
#pragma once

#include <cstdio>

#include "quarlo_platform/files/files.h"

namespace quarlo {

using quarlo_platform::_O_APPEND;
using quarlo_platform::_O_BINARY;
using quarlo_platform::_O_CREAT;
using quarlo_platform::_O_EXCL;
using quarlo_platform::_O_NOFOLLOW;
using quarlo_platform::_O_NOINHERIT;
using quarlo_platform::_O_RANDOM;
using quarlo_platform::_O_RDONLY;
using quarlo_platform::_O_RDWR;
using quarlo_platform::_O_SEQUENTIAL;
using quarlo_platform::_O_SHORT_LIVED;
using quarlo_platform::_O_TEMPORARY;
using quarlo_platform::_O_TEXT;
using quarlo_platform::_O_TRUNC;
using quarlo_platform::_O_WRONLY;
using quarlo_platform::_O_WTEXT;

// Creates a new file; EEXIST when the path exists.
int safe_create_exclusive(const char* path, int flags, int permission = 0644);
// Opens an existing file (no _O_CREAT or _O_EXCL allowed); _O_TRUNC empties
// it only after it is open. The checking form reads the status of what it
// opened and keeps errno.
int safe_open_existing(const char* path, int flags);
int safe_open_existing_nocheck(const char* path, int flags);
// Opens the file, or creates it when missing; keeps errno.
int safe_create_or_open(const char* path, int flags, int permission = 0644);
int safe_create_or_open_nocheck(const char* path, int flags, int permission = 0644);
// Removes whatever is at path and creates a new file; keeps errno.
int safe_create_replace_if_exists(const char* path, int flags, int permission = 0644);
// Dispatches on _O_CREAT and _O_EXCL to the forms above.
int safe_open_wrapper(const char* path, int flags, int permission = 0644);
int safe_open_wrapper_checked(const char* path, int flags, int permission = 0644);

// A hook asked (with the path) before every retry; nonzero stops retrying.
using SafeOpenRetryHook = int (*)(const char* path);
SafeOpenRetryHook safe_open_set_retry_hook(SafeOpenRetryHook hook);
int safe_open_retry_hook(const char* path);

FILE* safe_fcreate_exclusive(const char* path, const char* mode, int permission = 0644);
FILE* safe_fcreate_or_open(const char* path, const char* mode, int permission = 0644);
FILE* safe_fcreate_or_open_nocheck(const char* path, const char* mode, int permission = 0644);
FILE* safe_fcreate_replace_if_exists(const char* path, const char* mode, int permission = 0644);
FILE* safe_fopen_existing(const char* path, const char* mode);
FILE* safe_fopen_existing_nocheck(const char* path, const char* mode);
FILE* safe_fopen(const char* path, const char* mode, int permission = 0644);
FILE* safe_fopen_checked(const char* path, const char* mode, int permission = 0644);
// Opens a regular file to read ("r" or "rb"): a directory, device, FIFO or
// socket fails (EISDIR, EINVAL) without blocking or reading. For sources
// that must end, such as configuration and map files.
FILE* safe_fopen_regular(const char* path, const char* mode = "r");

// The open flags of an fopen-style mode. With creation required an 'r' mode
// is refused and _O_CREAT always set. 0, or -1 with errno EINVAL.
int safe_parse_fopen_mode(const char* mode, int* flags, bool create_required);
// Wraps a descriptor in a stream; closes it when that fails.
FILE* safe_fdopen(int fd, const char* mode);
// The mode for fdopen: the mode without 'N'; NULL (EINVAL) for "ccs=".
char* safe_fdopen_mode(const char* mode);

}  // namespace quarlo
