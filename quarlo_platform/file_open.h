// Opening files with the runtime's open flags, and the small descriptor and
// path calls that go with it.
//
// The runtime states its open requests in its own flag word (the values
// below); open_with_flags translates them to the host's. Flags the host has
// no use for (text and binary mode, the short-lived hint) are accepted and
// have no effect. A file opened with _O_TEMPORARY is unlinked as soon as it
// is open, so it disappears when the last descriptor closes.
#pragma once

#include <cstdint>

namespace quarlo_platform {

constexpr int _O_RDONLY = 0;
constexpr int _O_WRONLY = 0x1;
constexpr int _O_RDWR = 0x2;
constexpr int _O_APPEND = 0x8;
constexpr int _O_RANDOM = 0x10;
constexpr int _O_SEQUENTIAL = 0x20;
constexpr int _O_TEMPORARY = 0x40;
constexpr int _O_NOINHERIT = 0x80;
constexpr int _O_CREAT = 0x100;
constexpr int _O_TRUNC = 0x200;
constexpr int _O_EXCL = 0x400;
constexpr int _O_SHORT_LIVED = 0x1000;
constexpr int _O_TEXT = 0x4000;
constexpr int _O_BINARY = 0x8000;
constexpr int _O_WTEXT = 0x10000;
// Fails (ELOOP) rather than follow a symbolic link at the path's last
// component: for files such as lock files that live in directories every
// account can write to.
constexpr int _O_NOFOLLOW = 0x100000;

// Opens path with the runtime's flags; the permission is used only when the
// file is created. A descriptor, or -1 with errno set.
int open_with_flags(const char* path, int flags, int permission);

// Sets the size of an open file. 0, or -1 with errno set.
int resize_descriptor(int descriptor, int64_t length);

// Removes a file name (not a directory). 0, or -1 with errno set.
int remove_file(const char* path);

// Adds the owner's write permission to a file (not following a final
// symbolic link). 0, or -1 with errno set.
int make_writable(const char* path);

}  // namespace quarlo_platform
