// File names and paths.
#pragma once

namespace quarlo {

// The other name under which an executable may exist: the path with every
// '\' turned into '/' (this platform names executables without a suffix, so
// none is added). NULL when that name is the path itself, or for NULL or "".
// The caller frees the result.
char* exe_suffixed_path(const char* path);

// access() that, for a missing file asked for reading, also tries the other
// name of an executable (exe_suffixed_path).
int access_with_exe_suffix(const char* path, int mode);

}  // namespace quarlo
