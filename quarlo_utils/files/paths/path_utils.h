// File names and paths: the parts of a path, the absolute-path test,
// separator normalisation, the split at the last separator, the parts of a
// method://host:port/path text, rule-based remapping, the null device, the
// current directory and full read and write loops.
//
// Paths are formed with '/'. The operations that read a path's parts
// (basename, dirname, extension, absolute test) also accept '\' as a
// separator, since paths arrive from peers written either way.
// The alternate executable name is in filename_tools.h.
#pragma once

#include <cstddef>
#include <string>

#include "quarlo_utils/files/paths/filename_tools.h"
#include "quarlo_utils/strings/MyString.h"

namespace quarlo {

// The part after the last '/' or '\'; the whole text when there is none;
// "" for NULL.
const char* path_basename(const char* path);
// From the last '.' that is not the first character to the end (directory
// parts included); the terminating NUL when there is none; NULL for NULL.
const char* path_extension(const char* path);
// The part before the last '/' or '\' ("/" or "\" alone when that is the
// first character); "." when there is none or for NULL. The caller frees it.
char* path_dirname(const char* path);
// True for "/x", "\x", "C:/x", "C:\x"; false for NULL, "", "C:x", "x".
bool path_is_absolute(const char* path);

// Either separator: paths arrive written both ways.
inline bool is_path_separator(char c) { return c == '/' || c == '\\'; }

// Turns every '\' into '/'.
void canonicalize_path_separators(char* path);
void canonicalize_path_separators(MyString& path);

// Splits at the last '/': 1 with the directory before it and the file name
// after it; 0 with directory "." and the whole path as file name.
// The buffer form copies into buffers the caller sized for the path; the
// std::string form appends the directory to dir and sets file; the MyString
// form replaces both.
int split_path(const char* path, char* dir, char* file);
int split_path(const char* path, std::string& dir, std::string& file);
int split_path(const char* path, MyString& dir, MyString& file);

// Splits method://host:port/path. Absent parts are NULL (or empty for the
// MyString form), the port -1. A bracketed IPv6 host ("[::1]") stays whole,
// brackets included; a port follows its closing bracket. The malloc'd
// outputs belong to the caller.
void parse_url_parts(const char* text, char** method, char** host, int* port, char** path);
void parse_url_parts(const char* text, MyString& method, MyString& host, int& port, MyString& path);

// Rewrites path by the rules "name=value;name=value" ('\' before '=' or ';'
// makes it literal), following a match again and trying the directory part
// when the path itself has no rule. 1 remapped into out, 0 no rule applies
// (out untouched), -1 the chain of rules did not end within the limit (out
// then shows the chain). level is 0 for the caller.
int remap_path(const char* rules, const char* path, MyString& out, int level = 0);

// "NUL" in any case, or exactly "/dev/null".
bool is_null_device(const char* path);

// The current directory into out, whatever its length.
bool quarlo_getcwd(MyString& out);

// Loops until length bytes are read (or end of file) / written. The count,
// or -1 with errno set. A write that makes no progress is a failure (EIO).
ptrdiff_t read_fully(int fd, void* buffer, size_t length);
ptrdiff_t write_fully(int fd, const void* data, size_t length);
ptrdiff_t read_fully_fd(int fd, void* buffer, size_t length);
ptrdiff_t write_fully_fd(int fd, const void* data, size_t length);

}  // namespace quarlo
