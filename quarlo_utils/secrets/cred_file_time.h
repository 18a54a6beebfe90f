// When a credential file or a credential monitor's completion file was last
// written: the stores answer queries and waits with these times.
#pragma once

#include <string>

namespace quarlo {

// The file's modification time, looked up as root (the credential
// directories are root's); false when it is missing or cannot be examined.
bool cred_file_mtime(const std::string& path, long long* mtime);

}  // namespace quarlo
