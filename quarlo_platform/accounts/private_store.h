// Root-only files under the state root, for the emulated stores that hold
// secrets or account data (the account database, LSA private data, the
// machine key of protected data).
//
// A store is a directory <state root>/<name>, mode 0700. Its files are
// mode 0600, never read or written through a symbolic link, refused when
// another account owns them, and replaced whole through a temporary file in
// the same directory and a rename, so a reader sees the old or the new
// contents, never a part of them.
#pragma once

#include <string>

namespace quarlo_platform {

// The store's directory, made when missing. False with errno set (and
// *problem, when given, saying why) when it cannot be made or is refused.
bool private_store_directory(const char* name, std::string* path, std::string* problem = nullptr);

// Reads a whole store file. 0, or the errno: ENOENT when missing, EACCES
// when another account owns it, EISDIR or EINVAL when it is not a regular
// file, ELOOP for a link.
int read_private_file(const std::string& path, std::string* bytes);

// Replaces the file with bytes (mode 0600). 0, or the errno of the step
// that failed; the old contents stay then.
int replace_private_file(const std::string& path, const std::string& bytes);

// Overwrites a text with zeros before it is dropped.
void wipe_text(std::string* text);

}  // namespace quarlo_platform
