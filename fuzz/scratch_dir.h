// A private directory for a fuzz target's files, made under TMPDIR (or /tmp)
// and removed with everything in it when the process exits, so neither the
// fuzzer nor a corpus replay leaves one behind per run.
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace fuzz_scratch {

// The directories made so far; never destroyed, so the exit handler that
// removes them still finds every path after static objects are gone.
inline std::vector<std::string>& made_dirs() {
  static auto* made = [] {
    auto* dirs = new std::vector<std::string>;
    std::atexit([] {
      for (const std::string& dir : made_dirs()) {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
      }
    });
    return dirs;
  }();
  return *made;
}

// Aborts when the directory cannot be made: the target cannot run without it.
inline std::string make_dir(const char* prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  made_dirs().push_back(pattern);
  return pattern;
}

}  // namespace fuzz_scratch
