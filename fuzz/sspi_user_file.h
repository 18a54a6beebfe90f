// The NTLM user file of the SSPI fuzz targets: one user, in a directory of
// the process's own, named to the mechanism through the environment once.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/scratch_dir.h"

namespace fuzz_sspi {

// Made on first use, removed at exit.
inline void use_user_file() {
  static const bool done = [] {
    const std::string path = fuzz_scratch::make_dir("sspi_fuzz_") + "/ntlm_users";
    FILE* file = fopen(path.c_str(), "w");
    if (!file) abort();
    fputs("TESTDOM:alice:Secret-1\n", file);
    fclose(file);
    setenv("NTLM_USER_FILE", path.c_str(), 1);
    setenv("NTLMUSER", "alice", 1);
    return true;
  }();
  (void)done;
}

}  // namespace fuzz_sspi
