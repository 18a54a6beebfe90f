// Whether a file URL names the download's own destination.
#pragma once

namespace quarlo {

// True when `url` is a file URL whose path (percent-decoded, as libcurl
// reads it) and the path `dest` are one existing file: the same device and
// inode, links followed. Opening `dest` for writing would then destroy the
// source before it is read.
bool file_url_names(const char* url, const char* dest);

}  // namespace quarlo
