// The operating system's names and version numbers, formed once per process
// from the platform's version record.
//
// Without a version record (this host keeps none) the legacy name is
// "UNKNOWN" and the others are formed from version 0.0 without a service
// pack: "Unknown" as the version name, 0 as the version numbers.
#pragma once

#include <cstdint>
#include <string>

#include "quarlo_platform/system_info/os_version.h"

namespace quarlo {

struct OpSysNames {
  std::string opsys;         // "WINDOWS"
  std::string legacy;        // "WINNT61", "WIN3240", "WIN32s31" or "UNKNOWN"
  std::string version_name;  // "10", "Vista", "7", "8", "XP", "Server2003", "Unknown"
  std::string short_name;    // "Win7"
  std::string name;          // "Windows7"
  std::string long_name;     // "Windows 7 SP1"
  std::string and_ver;       // "WINDOWS601"
  int ver = 0;               // major × 100 + minor
  int major_ver = 0;         // the same number as ver
};

// Forms the names from a version record; null stands for a query that gave
// no answer.
OpSysNames form_opsys_names(const quarlo_platform::OsVersionRecord* record);

// Computes the names (asking the platform once); true when OpSys exists.
bool sysapi_init_opsys_names();

// Each computes the names when they are not computed yet. The texts belong
// to the cache and live as long as the process.
const char* get_OpSys();
const char* get_OpSysLegacy();
const char* get_OpSysLongName();
const char* get_OpSysName();
const char* get_OpSysShortName();
const char* get_OpSysAndVer();
int get_OpSysMajorVer();
int get_OpSysVer();

// Logs the eight values under the given category, as they stand: nothing
// is computed first.
void log_opsys_names(uint32_t category);

// For tests: the next request forms the names again.
void sysapi_forget_opsys_names();

}  // namespace quarlo
