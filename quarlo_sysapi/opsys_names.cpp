/*
 * Forms a set of operating system names and numbers from one platform version record and keeps it
 * in a file-level cache. The getters fill the cache on first use and then read from it, while the
 * logging function prints it as it stands. Forming the names is kept apart from querying the
 * platform, so a given record can be turned into names without touching the cache.
 */
#include "quarlo_sysapi/opsys_names.h"

#include <algorithm>
#include <climits>
#include <cstdarg>

#include "quarlo_utils/logging/dprintf.h"
#include "quarlo_utils/strings/stl_string_utils.h"

namespace quarlo {

namespace {

OpSysNames cached;
bool names_computed = false;

const char* version_name_of(uint32_t major, uint32_t minor) {
  if (major == 10) return "10";
  if (major == 6) {
    if (minor == 0) return "Vista";
    if (minor == 1) return "7";
    if (minor == 2) return "8";
  }
  if (major == 5) {
    if (minor == 1) return "XP";
    if (minor == 2) return "Server2003";
  }
  return "Unknown";
}

// The legacy name's prefix by platform; null for a platform it has none for.
const char* legacy_prefix_of(uint32_t platform_id) {
  switch (platform_id) {
    case quarlo_platform::kPlatformWin32Nt: return "WINNT";
    case quarlo_platform::kPlatformWin32Windows: return "WIN32";
    case quarlo_platform::kPlatformWin32s: return "WIN32s";
    default: return nullptr;
  }
}

// The format attribute needs a declaration of its own here; it lets the compiler check the
// arguments against the format string.
std::string text_of(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string text_of(const char* format, ...) {
  std::string text;
  va_list args;
  va_start(args, format);
  vsprintf_into(text, format, args);
  va_end(args);
  return text;
}

// sysapi_init_opsys_names sets the flag, so after the first getter the platform is not asked again
// until the names are forgotten.
void ensure_computed() {
  if (!names_computed) sysapi_init_opsys_names();
}

// Texts not computed yet log as the platform's printf shows a null text.
const char* shown(const std::string& text) { return names_computed ? text.c_str() : "(null)"; }

}  // namespace

// With an NT record of 6.1 and service pack 1, legacy becomes "WINNT61", version_name "7",
// short_name "Win7", ver 6 * 100 + 1 = 601, long_name "Windows 7 SP1" and and_ver "WINDOWS601".
OpSysNames form_opsys_names(const quarlo_platform::OsVersionRecord* record) {
  const quarlo_platform::OsVersionRecord version =
      record ? *record : quarlo_platform::OsVersionRecord{};
  OpSysNames names;
  // The platform number counts only when a record was given; the default record standing in for a
  // missing one must not pick a prefix.
  const char* legacy_prefix = record ? legacy_prefix_of(version.platform_id) : nullptr;
  names.legacy =
      legacy_prefix ? text_of("%s%u%u", legacy_prefix, version.major_version, version.minor_version)
                    : "UNKNOWN";
  names.opsys = "WINDOWS";
  names.version_name = version_name_of(version.major_version, version.minor_version);
  names.short_name = text_of("Win%s", names.version_name.c_str());
  // Absurd version numbers saturate rather than wrap.
  names.ver = static_cast<int>(
      std::min<int64_t>(int64_t{version.major_version} * 100 + version.minor_version, INT_MAX));
  names.major_ver = names.ver;
  names.name = text_of("Windows%s", names.version_name.c_str());
  names.long_name = text_of("Windows %s SP%d", names.version_name.c_str(),
                            static_cast<int>(version.service_pack_major));
  // Built from opsys and ver, so both must be set before this line.
  names.and_ver = text_of("%s%d", names.opsys.c_str(), names.ver);
  return names;
}

bool sysapi_init_opsys_names() {
  quarlo_platform::OsVersionRecord record;
  const bool answered = quarlo_platform::query_os_version(record);
  cached = form_opsys_names(answered ? &record : nullptr);
  // form_opsys_names fills opsys even without a record, so an unanswered query also counts as
  // computed and its "Unknown" names are kept rather than asked for again.
  names_computed = !cached.opsys.empty();
  return names_computed;
}

// The pointer leads into the cached string, so its text holds as long as the cache is neither
// formed again nor forgotten.
const char* get_OpSys() {
  ensure_computed();
  return cached.opsys.c_str();
}
const char* get_OpSysLegacy() {
  ensure_computed();
  return cached.legacy.c_str();
}
const char* get_OpSysLongName() {
  ensure_computed();
  return cached.long_name.c_str();
}
const char* get_OpSysName() {
  ensure_computed();
  return cached.name.c_str();
}
const char* get_OpSysShortName() {
  ensure_computed();
  return cached.short_name.c_str();
}
const char* get_OpSysAndVer() {
  ensure_computed();
  return cached.and_ver.c_str();
}
int get_OpSysMajorVer() {
  ensure_computed();
  return cached.major_ver;
}
int get_OpSysVer() {
  ensure_computed();
  return cached.ver;
}

// Before the first computation the two numbers log as 0 and the texts as "(null)".
void log_opsys_names(uint32_t category) {
  dprintf(category, "OpSysMajorVer:  %d \n", cached.major_ver);
  dprintf(category, "OpSysShortName:  %s \n", shown(cached.short_name));
  dprintf(category, "OpSysLongName:  %s \n", shown(cached.long_name));
  dprintf(category, "OpSysAndVer:  %s \n", shown(cached.and_ver));
  dprintf(category, "OpSysLegacy:  %s \n", shown(cached.legacy));
  dprintf(category, "OpSysName:  %s \n", shown(cached.name));
  dprintf(category, "OpSysVer:  %d \n", cached.ver);
  dprintf(category, "OpSys:  %s \n", shown(cached.opsys));
}

void sysapi_forget_opsys_names() {
  cached = OpSysNames{};
  names_computed = false;
}

}  // namespace quarlo
