// The local file a file URL names, and whether it is the download's own
// destination.
#pragma once

#include <string>

namespace quarlo {

// The local path of a file URL (percent-decoded, as libcurl reads it), or ""
// when libcurl reads none from it.
std::string file_url_path(const char* url);

// True when `url` is a file URL whose path (percent-decoded, as libcurl
// reads it) and the path `dest` are one existing file: the same device and
// inode, links followed. Opening `dest` for writing would then destroy the
// source before it is read.
bool file_url_names(const char* url, const char* dest);

}  // namespace quarlo
