/*
 * Builds, parses and compares version and platform stamps, and finds them inside other files. A
 * VersionStamp fills myversion when it is constructed, from a text, from numbers or from this
 * program's own stamps, and the ordering comparisons then look only at Scalar. Texts and numbers
 * pass through the same number rule, so a triple refused in one form is refused in the other. The
 * file readers return the raw stamp, which parseVersion or parsePlatform can take apart.
 */
#include "quarlo_utils/version/version_stamp.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quarlo_utils/files/opening/safe_open.h"
#include "quarlo_utils/files/paths/filename_tools.h"
#include "quarlo_utils/settings/subsystem_info.h"

namespace quarlo {

namespace {

const char kVersionStamp[] = "$QuarloVersion: 9.0.20 Nov 15 2023 BuildID: 690225 $";
const char kPlatformStamp[] = "$QuarloPlatform: x86_64_Windows10 $";
// The prefixes are read from the stamps themselves, so that the only texts
// in this program that a file scan can find are whole stamps.
constexpr size_t kVersionPrefixLength = 16;   // "$QuarloVersion: "
constexpr size_t kPlatformPrefixLength = 17;  // "$QuarloPlatform: "

// Computed wide: the numbers of a peer's stamp can be anything.
int64_t wide_scalar_of(int major, int minor, int sub) {
  return static_cast<int64_t>(major) * 1000000 + static_cast<int64_t>(minor) * 1000 + sub;
}

// A scalar that does not fit the field is refused like any other bad number.
bool number_rule_holds(int major, int minor, int sub) {
  // For example, 2147.99.99 gives 2147099099 and fits, while 2148.0.0 gives 2148000000, which is
  // above INT32_MAX.
  const int64_t scalar = wide_scalar_of(major, minor, sub);
  return major >= 6 && minor <= 99 && sub <= 99 && scalar >= INT32_MIN && scalar <= INT32_MAX;
}

// The narrowing loses nothing only once number_rule_holds has accepted the triple, so callers test
// that first.
int scalar_of(int major, int minor, int sub) {
  return static_cast<int>(wide_scalar_of(major, minor, sub));
}

// Scans the file for prefix and copies the stamp, from its '$' up to and
// including the closing '$'.
char* read_stamp_from_file(const char* path, char* buffer, int length, const char* prefix,
                           int prefix_length) {
  // A buffer of 40 bytes or more has room for the whole prefix, so the matching loop below can
  // store prefix characters without a bounds check.
  if (path == nullptr || (buffer != nullptr && length < 40)) return nullptr;
  // Binary mode matters on Windows, where a text stream ends at a 0x1A byte, which an executable
  // may well contain.
  FILE* fp = safe_fopen(path, "rb", 0644);
  if (fp == nullptr) {
    char* alternate = exe_suffixed_path(path);
    if (alternate) {
      fp = safe_fopen(alternate, "rb", 0644);
      std::free(alternate);
    }
    if (fp == nullptr) return nullptr;
  }
  char* own_block = nullptr;
  if (buffer == nullptr) {
    length = 100;
    own_block = static_cast<char*>(std::malloc(static_cast<size_t>(length)));
    if (own_block == nullptr) {
      std::fclose(fp);
      return nullptr;
    }
    buffer = own_block;
  }
  // One byte is kept for the terminating NUL, so the 100-byte block takes stamps of up to 99
  // characters.
  const int room = length - 1;
  // Counts the matched prefix characters and is also the write position, so the prefix is already
  // in the buffer when the free text begins.
  int matched = 0;
  int c;
  while ((c = std::getc(fp)) != EOF) {
    if (matched < prefix_length) {
      if (c == prefix[matched]) {
        buffer[matched++] = static_cast<char>(c);
      } else {
        // A '$' occurs in the prefix only as its first character, so a failed match can restart
        // only at the current byte. In "$$QuarloVersion: " the second '$' breaks the first match
        // and begins the next.
        matched = 0;
        if (c == '$') buffer[matched++] = '$';
      }
      continue;
    }
    // A stamp too long for the buffer ends the search with NULL, and a caller's buffer is then
    // left holding unterminated text.
    if (matched >= room) break;
    buffer[matched++] = static_cast<char>(c);
    if (c == '$') {
      buffer[matched] = '\0';
      std::fclose(fp);
      return buffer;
    }
  }
  std::fclose(fp);
  std::free(own_block);
  return nullptr;
}

}  // namespace

const char* own_version_string() { return kVersionStamp; }
const char* own_platform_string() { return kPlatformStamp; }

VersionStamp::VersionStamp(const char* version_string, const char* subsystem,
                           const char* platform_string) {
  // A given text that fails to parse is not replaced by the own stamp: major stays 0 and
  // isWellFormed() answers false.
  parseVersion(version_string ? version_string : own_version_string(), myversion);
  parsePlatform(platform_string ? platform_string : own_platform_string(), myversion);
  setSubsystem(subsystem);
}

VersionStamp::VersionStamp(int major, int minor, int sub, const char* rest, const char* subsystem,
                           const char* platform_string) {
  setFromNumbers(major, minor, sub, rest);
  parsePlatform(platform_string ? platform_string : own_platform_string(), myversion);
  setSubsystem(subsystem);
}

VersionStamp::VersionStamp(const VersionStamp& other) : myversion(other.myversion) {
  mySubsys = other.mySubsys ? strdup(other.mySubsys) : nullptr;
}

VersionStamp::~VersionStamp() { std::free(mySubsys); }

void VersionStamp::setSubsystem(const char* subsystem) {
  if (subsystem == nullptr) {
    SubsystemInfo* me = get_mySubSystem();
    subsystem = me->localNameOr(me->getName());
  }
  // Only the constructors call this, while mySubsys is still null, so there is no earlier name to
  // free.
  mySubsys = subsystem ? strdup(subsystem) : nullptr;
}

bool VersionStamp::setFromNumbers(int major, int minor, int sub, const char* rest) {
  myversion.MajorVer = major;
  myversion.MinorVer = minor;
  myversion.SubMinorVer = sub;
  if (!number_rule_holds(major, minor, sub)) {
    myversion.MajorVer = 0;
    return false;
  }
  myversion.Scalar = scalar_of(major, minor, sub);
  myversion.Rest = rest ? rest : "";
  return true;
}

bool VersionStamp::parseVersion(const char* text, VersionData& target) const {
  if (text == nullptr) {
    target = myversion;
    return true;
  }
  if (std::strncmp(text, kVersionStamp, kVersionPrefixLength) != 0) return false;
  const char* numbers = std::strchr(text, ' ') + 1;
  int major = 0, minor = 0, sub = 0;
  int consumed = 0;
  // The %n conversion is not counted in the result, so three numbers read give 3.
  if (std::sscanf(numbers, "%d.%d.%d%n", &major, &minor, &sub, &consumed) != 3 ||
      !number_rule_holds(major, minor, sub)) {
    target.MajorVer = 0;
    return false;
  }
  // The rest begins after the blank that follows the numbers, not after a
  // second blank that may stand before them.
  const char* blank = std::strchr(numbers + consumed, ' ');
  if (blank == nullptr) {
    target.MajorVer = 0;
    return false;
  }
  target.MajorVer = major;
  target.MinorVer = minor;
  target.SubMinorVer = sub;
  target.Scalar = scalar_of(major, minor, sub);
  // For "9.0.20 Nov 15 2023 BuildID: 690225 $" the rest is "Nov 15 2023 BuildID: 690225"; without
  // a closing " $" everything to the end is kept.
  const char* rest = blank + 1;
  const char* end = std::strstr(rest, " $");
  target.Rest.assign(rest, end ? static_cast<size_t>(end - rest) : std::strlen(rest));
  return true;
}

bool VersionStamp::parsePlatform(const char* text, VersionData& target) const {
  if (text == nullptr) {
    target.Arch = myversion.Arch;
    target.OpSys = myversion.OpSys;
    return true;
  }
  if (std::strncmp(text, kPlatformStamp, kPlatformPrefixLength) != 0) return false;
  const char* p = std::strchr(text, ' ') + 1;
  // The architecture ends at the '-' before the system, or at the end of
  // the stamp when it names no system.
  const size_t arch_length = std::strcspn(p, "- $");
  // This program's own stamp has no '-', so the architecture becomes "x86_64_Windows10" and OpSys
  // is not touched. An empty part leaves the old value in target.
  if (arch_length > 0) target.Arch.assign(p, arch_length);
  p += arch_length;
  if (*p == '-') {
    ++p;
    const size_t opsys_length = std::strcspn(p, " $");
    if (opsys_length > 0) target.OpSys.assign(p, opsys_length);
  }
  return true;
}

bool VersionStamp::isAtLeast(int major, int minor, int sub) const {
  return myversion.Scalar >= wide_scalar_of(major, minor, sub);
}

int VersionStamp::compareTo(const VersionStamp& other) const {
  if (myversion.Scalar > other.myversion.Scalar) return -1;
  if (myversion.Scalar < other.myversion.Scalar) return 1;
  return 0;
}

int VersionStamp::compareToString(const char* version_string) const {
  if (version_string == nullptr) return 0;
  VersionData other;
  parseVersion(version_string, other);
  if (myversion.Scalar > other.Scalar) return -1;
  if (myversion.Scalar < other.Scalar) return 1;
  return 0;
}

bool VersionStamp::isCompatibleWith(const char* version_string) const {
  VersionData other;
  if (version_string == nullptr || !parseVersion(version_string, other)) return false;
  // Members of an even series accept each other in both directions, so 9.0.20 accepts 9.0.25. In
  // an odd series only the scalar decides, so 9.1.3 refuses 9.1.5.
  if (other.MajorVer == myversion.MajorVer && other.MinorVer == myversion.MinorVer &&
      myversion.MinorVer % 2 == 0) {
    return true;
  }
  return myversion.Scalar >= other.Scalar;
}

bool VersionStamp::isWellFormed(const char* version_string) const {
  if (version_string == nullptr) return myversion.MajorVer > 5;
  VersionData other;
  return parseVersion(version_string, other);
}

std::string VersionStamp::toVersionString() const {
  char buffer[64];
  // The name goes in through %s so that the format is not a second text beginning with the whole
  // prefix, which a file scan would take for the stamp. Even three 11-character numbers make only
  // 52 characters, which fit the buffer.
  std::snprintf(buffer, sizeof buffer, "$%s: %d.%d.%d ", "QuarloVersion", myversion.MajorVer,
                myversion.MinorVer, myversion.SubMinorVer);
  return std::string(buffer) + myversion.Rest + " $";
}

char* VersionStamp::toVersionCString() const { return strdup(toVersionString().c_str()); }

char* read_version_stamp_from_file(const char* path, char* buffer, int length) {
  return read_stamp_from_file(path, buffer, length, kVersionStamp, kVersionPrefixLength);
}

char* read_platform_stamp_from_file(const char* path, char* buffer, int length) {
  // The platform stamp's prefix up to and including its ':'.
  return read_stamp_from_file(path, buffer, length, kPlatformStamp, kPlatformPrefixLength - 1);
}

}  // namespace quarlo
