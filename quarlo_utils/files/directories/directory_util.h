// Creating a file together with its missing directories, and removing a
// file with its now-empty parent directories.
#pragma once

namespace quarlo::directory_util {

// Opens or creates path (read-write), creating missing directories on the
// way; retries when another process removes them meanwhile. A descriptor,
// or -1. No symbolic link on the way is followed, and a directory another
// account owns (or anyone may write to without the sticky bit) is refused.
// dir_mode is kept for callers: directories made here are open to every
// account as far as the umask allows, with the sticky bit.
int rec_touch_file(const char* path, int file_mode, int dir_mode);

// With a negative position: removes the file, then up to depth parent
// directories. With a position: removes the directory formed by the first
// position characters of path, then up to depth of its parents. 0 when the
// steps are done, -1 at the first failure.
int rec_clean_up(const char* path, int depth = 3, int position = -1);

}  // namespace quarlo::directory_util
