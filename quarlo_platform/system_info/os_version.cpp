/*
 * Zeroes the record, then lets the replacement source fill it; with none set, the query fails with
 * ENOSYS and the record stays zeroed.
 */
#include "quarlo_platform/system_info/os_version.h"

#include <cerrno>

namespace quarlo_platform {

namespace {
OsVersionSource replaced_os_version_source = nullptr;
}  // namespace

bool query_os_version(OsVersionRecord& record) {
  record = OsVersionRecord{};
  if (replaced_os_version_source) return replaced_os_version_source(record);
  errno = ENOSYS;
  return false;
}

void replace_os_version_source(OsVersionSource source) { replaced_os_version_source = source; }

}  // namespace quarlo_platform
