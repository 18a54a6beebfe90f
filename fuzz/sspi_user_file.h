// The NTLM user file of the SSPI fuzz targets: one user, in a directory of
// the process's own, named to the mechanism through the environment once.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz_sspi {

// Made on first use, removed at exit.
class UserFile {
 public:
  UserFile() {
    char directory[] = "/tmp/sspi_fuzz_XXXXXX";
    if (!mkdtemp(directory)) abort();
    directory_ = directory;
    path_ = directory_ + "/ntlm_users";
    FILE* file = fopen(path_.c_str(), "w");
    if (!file) abort();
    fputs("TESTDOM:alice:Secret-1\n", file);
    fclose(file);
    setenv("NTLM_USER_FILE", path_.c_str(), 1);
    setenv("NTLMUSER", "alice", 1);
  }
  ~UserFile() {
    unlink(path_.c_str());
    rmdir(directory_.c_str());
  }

 private:
  std::string directory_;
  std::string path_;
};

inline void use_user_file() { static UserFile file; }

}  // namespace fuzz_sspi
