/*
 * Answers operating-system version queries through one replaceable source function; while none is
 * installed, a query clears the record and fails with ENOSYS.
 */
#include "quarlo_platform/os_version.h"

#include <cerrno>

namespace quarlo_platform {

namespace {
OsVersionSource replaced_source = nullptr;
}  // namespace

bool query_os_version(OsVersionRecord& record) {
  record = OsVersionRecord{};
  if (replaced_source) return replaced_source(record);
  errno = ENOSYS;
  return false;
}

void replace_os_version_source(OsVersionSource source) { replaced_source = source; }

}  // namespace quarlo_platform
