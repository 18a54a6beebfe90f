// The operating system's version record: version numbers, build, platform
// and service pack.
//
// This host keeps no such record, so the query is not answered and callers
// take their own way for an unknown version. Tests may put a source of
// their own in its place to describe a system that answers.
#pragma once

#include <cstdint>

namespace quarlo_platform {

// Platform identifiers of the record.
constexpr uint32_t kPlatformWin32s = 0;
constexpr uint32_t kPlatformWin32Windows = 1;
constexpr uint32_t kPlatformWin32Nt = 2;

struct OsVersionRecord {
  uint32_t major_version = 0;
  uint32_t minor_version = 0;
  uint32_t build_number = 0;
  uint32_t platform_id = 0;
  uint16_t service_pack_major = 0;
  uint16_t service_pack_minor = 0;
};

// Fills `record`; false (errno ENOSYS on this host) when there is no answer.
bool query_os_version(OsVersionRecord& record);

// For tests: answers come from `source` until it is replaced again; nullptr
// goes back to the host.
using OsVersionSource = bool (*)(OsVersionRecord& record);
void replace_os_version_source(OsVersionSource source);

}  // namespace quarlo_platform
