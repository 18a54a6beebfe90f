// Files that other programs read while their writer runs (a daemon's pid
// and address files, its record file) are replaced whole or not at all: the
// content goes to "<path>.new", made anew and never through a link, and a
// rename puts it in place. A reader sees the old file or the new one, never
// an empty or cut one, and any failure (a full disk, a folder that is
// missing or not ours) leaves the old file as it was.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quarlo {

struct WholeFileReplacement {
  int permission = 0644;
  // Run on the written copy just before the rename; false (with errno)
  // stops the replacement. The pid file takes its lock here, so that the
  // file appears at its name already held.
  std::function<bool(int descriptor)> before_rename;
  // Where the written copy's descriptor is kept open for the caller after
  // a replacement that succeeded; closed when null.
  int* kept_descriptor = nullptr;
  // The file's log names it as opened at its own name (the pid file): a
  // name that cannot become the file (a folder there) reads as
  // "Can't open <what> <path>", not as a failed rename of the copy, and the
  // copy is removed.
  bool reported_as_opened = false;
};

// What failed: "Can't write <what> <path> (<the host's reason>)". A copy
// that could not be renamed stays beside the file for inspection, unless
// the file is reported as opened in place (then it is removed).
struct WholeFileFailure {
  std::string text;
  int error = 0;
};

// Replaces path's content; true on success, else *failure says why.
bool replace_whole_file(const std::string& path, std::string_view content, const char* what,
                        WholeFileFailure* failure, const WholeFileReplacement& how = {});

}  // namespace quarlo
