/*
 * Fetches a file's modification time by path while a RootScope is held.
 */
#include "quarlo_utils/secrets/cred_file_time.h"

#include "quarlo_utils/files/directories/stat_info.h"
#include "quarlo_utils/secrets/root_scope.h"

namespace quarlo {

bool cred_file_mtime(const std::string& path, long long* mtime) {
  RootScope root(true);
  StatInfo status(path.c_str());
  // A failed stat leaves *mtime as the caller set it.
  if (status.Error() != SIGood) return false;
  *mtime = status.GetModifyTime();
  return true;
}

}  // namespace quarlo
