// Stored file descriptors are outside input: whatever bytes a file's
// descriptor attribute holds, the access check reads them through the same
// path as any file's. Storing takes the superuser; elsewhere the bytes go
// straight to the parser the read path uses.
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/scratch_dir.h"
#include "quarlo_platform/security/file_security.h"
#include "quarlo_utils/accounts/perm.h"
#include "quarlo_utils/logging/dprintf.h"

namespace {

// One scratch file for the whole run, removed with its directory at exit.
const std::string& scratch_file() {
  static const std::string path = [] {
    std::string name = fuzz_scratch::make_dir("quarlo-descriptor-") + "/file";
    const int fd = open(name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0) __builtin_trap();
    close(fd);
    return name;
  }();
  return path;
}

quarlo::perm& checker() {
  static quarlo::perm* p = [] {
    quarlo::dprintf_install_outputs(nullptr, 0);  // messages dropped, not queued
    auto* made = new quarlo::perm;
    made->init("root", nullptr);
    return made;
  }();
  return *p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& file = scratch_file();
  if (setxattr(file.c_str(), quarlo_platform::kSecurityAttributeName, data, size, 0) == 0) {
    uint32_t mask = 0;
    const int answer = checker().get_permissions(file.c_str(), &mask);
    if (answer != 1 && answer != -1) __builtin_trap();
    checker().read_access(file.c_str());
  } else {
    quarlo_platform::SecurityDescriptor descriptor;
    if (descriptor.parse(data, size)) (void)descriptor.bytes();
  }
  return 0;
}
